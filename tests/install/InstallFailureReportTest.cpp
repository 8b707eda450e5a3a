/*
 * Pins down how an Error becomes a diagnostic report and a failure message. The first test feeds
 * errors through reportLines and failureMessage and compares complete texts; the second captures
 * what reportFailure prints to standard output. An underlying error is what makes the two outputs
 * differ in shape: it adds two lines to the report, while the message takes in its description in
 * parentheses.
 */
#include "install/InstallFailureReport.h"
#include "library/VMError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct ReportCase {
    const char* what;
    Error error;
    // The report split into lines, without line endings, as reportLines returns it.
    QStringList lines;
    QString message;
};

TEST(InstallFailureReport, LinesAndMessage) {
    // Has both user info and an underlying error, so its expected JSON also fixes the key order:
    // localizedDescription, stage, underlyingError. ENOSPC appears there as its number, 28.
    const Error withUnderlying(
        QStringLiteral("Halvern.Engine"), 10006, QStringLiteral("The installation failed."),
        {{QStringLiteral("stage"), QStringLiteral("restore")}},
        std::make_shared<const Error>(QStringLiteral("POSIX"), ENOSPC,
                                      QStringLiteral("No space left on device")));
    // The last two rows differ in where the cause is added. For withUnderlying the report keeps
    // the bare description and only the message gains "(No space left on device)".
    // Error::fileSystem already puts "(Not a directory)" into the description, so the message must
    // not add it a second time.
    const std::vector<ReportCase> cases{
        {"own error, no underlying",
         VMError::unsupportedHardwareModel(),
         {"macOS install failed — domain=Halvern.VMError code=5",
          "  userInfo: {\"localizedDescription\":\"This computer can't run the selected macOS "
          "configuration.\"}"},
         "This computer can't run the selected macOS configuration."},
        {"configuration invalid carries its reason",
         VMError::configurationInvalid("Too little memory."),
         {"macOS install failed — domain=Halvern.VMError code=2",
          "  userInfo: {\"localizedDescription\":\"The virtual machine configuration is invalid: "
          "Too little memory.\"}"},
         "The virtual machine configuration is invalid: Too little memory."},
        {"underlying error",
         withUnderlying,
         {"macOS install failed — domain=Halvern.Engine code=10006",
          "  userInfo: {\"localizedDescription\":\"The installation "
          "failed.\",\"stage\":\"restore\","
          "\"underlyingError\":\"domain=POSIX code=28\"}",
          "  underlying — domain=POSIX code=28",
          "  underlying userInfo: {\"localizedDescription\":\"No space left on device\"}"},
         "The installation failed. (No space left on device)"},
        {"file error from the library",
         Error::fileSystem("The folder “A.halvern” couldn't be created.", ENOTDIR),
         {"macOS install failed — domain=Halvern.FileError code=20",
          "  userInfo: {\"localizedDescription\":\"The folder “A.halvern” couldn't be created. "
          "(Not a directory)\","
          "\"underlyingError\":\"domain=POSIX code=20\"}",
          "  underlying — domain=POSIX code=20",
          "  underlying userInfo: {\"localizedDescription\":\"Not a directory\"}"},
         "The folder “A.halvern” couldn't be created. (Not a directory)"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Joining first gives one readable string per side, so a missing or extra line shows up in
        // the failure output.
        EXPECT_EQ(install_failure::reportLines(c.error).join('\n').toStdString(),
                  c.lines.join('\n').toStdString());
        EXPECT_EQ(install_failure::failureMessage(c.error).toStdString(), c.message.toStdString());
    }
}

TEST(InstallFailureReport, WrittenToStandardOutputLineByLine) {
    const Error error(QStringLiteral("Halvern.Engine"), 1, QStringLiteral("Failed."), {},
                      std::make_shared<const Error>(QStringLiteral("POSIX"), EIO,
                                                    QStringLiteral("Input/output error")));
    testing::internal::CaptureStdout();
    install_failure::reportFailure(error);
    const std::string out = testing::internal::GetCapturedStdout();

    // Exact equality also requires a newline after the last line and nothing else on standard
    // output.
    EXPECT_EQ(out,
              "macOS install failed — domain=Halvern.Engine code=1\n"
              "  userInfo: "
              "{\"localizedDescription\":\"Failed.\",\"underlyingError\":\"domain=POSIX code=5\"}\n"
              "  underlying — domain=POSIX code=5\n"
              "  underlying userInfo: {\"localizedDescription\":\"Input/output error\"}\n");
}

}  // namespace
