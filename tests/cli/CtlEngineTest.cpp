// halvernctl's commands in this process, over the scripted engine: for what the host's engine
// decides and a test cannot arrange on the real one.
#include "TestEngine.h"
#include "TestMachines.h"
#include "cli/Ctl.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Output {
    int status = -1;
    QString out;
    QString err;
};

Output runCapturing(const QStringList& args, Engine& engine) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Output o;
    o.status = runCtl(args, engine);
    o.out = QString::fromStdString(testing::internal::GetCapturedStdout());
    o.err = QString::fromStdString(testing::internal::GetCapturedStderr());
    return o;
}

// A machine made on a bigger host keeps its CPUs and memory through an edit, as in the edit
// sheet; anything else beyond this host's limits is refused before it reaches the engine.
TEST(CtlEngine, EditAllowsTheHostsLimitsOrWhatTheMachineHasNow) {
    const QString cpusBig = "--cpus takes a whole number from 1 to 1, or 8 as “Big” has now.";
    const QString cpusHost = "--cpus takes a whole number from 1 to 1.";
    const QString memoryBig =
        "--memory takes a whole number of GB from 1 to 2, or 16 as “Big” has now.";
    const QString memoryHost = "--memory takes a whole number of GB from 1 to 2.";
    struct Case {
        QStringList args;
        QString refusal;  // empty: accepted
        int64_t bigCPUs = 8;
        int64_t bigGB = 16;
    };
    const QStringList create{"create", "--name", "New", "--iso", "ISO"};
    const Case cases[] = {
        {{"edit", "Big", "--cpus", "1"}, {}, 1, 16},
        {{"edit", "Big", "--memory", "2"}, {}, 8, 2},
        {{"edit", "Big", "--cpus", "8", "--memory", "16"}, {}},
        {{"edit", "Big", "--cpus", "2"}, cpusBig},
        {{"edit", "Big", "--cpus", "999"}, cpusBig},
        {{"edit", "Big", "--cpus", "0"}, cpusBig},
        {{"edit", "Big", "--memory", "3"}, memoryBig},
        // Its size in bytes would wrap around to a small number.
        {{"edit", "Big", "--memory", "17179869184"}, memoryBig},
        {{"edit", "Small", "--cpus", "2"}, cpusHost},
        {{"edit", "Small", "--memory", "zero"}, memoryHost},
        {create + QStringList{"--cpus", "2"}, cpusHost},
        {create + QStringList{"--memory", "17179869184"}, memoryHost},
    };
    TestEngine engine;
    engine.scriptedLimits = {1, 1, 128 * TestEngine::MiB, 2 * TestEngine::GiB + 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QTemporaryDir temp;
        ASSERT_TRUE(temp.isValid());
        VMMetadata big = test_machines::linuxMetadata(QStringLiteral("Big"));
        big.cpuCount = 8;
        big.memorySizeInBytes = 16 * TestEngine::GiB;
        test_machines::makeMachine(temp.path(), big);
        test_machines::makeMachine(temp.path(),
                                   test_machines::linuxMetadata(QStringLiteral("Small")));
        QFile iso(temp.filePath("installer.iso"));
        ASSERT_TRUE(iso.open(QIODevice::WriteOnly));
        QStringList args = QStringList{"--library", temp.path()} + c.args;
        args.replaceInStrings(QRegularExpression("^ISO$"), iso.fileName());

        const Output result = runCapturing(args, engine);
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(result.status, 0) << result.err.toStdString();
        } else {
            EXPECT_NE(result.status, 0);
            EXPECT_EQ(result.err.trimmed(), c.refusal);
        }
        const Output info =
            runCapturing({"--library", temp.path(), "info", "Big", "--json"}, engine);
        const QJsonObject saved = QJsonDocument::fromJson(info.out.toUtf8()).object();
        EXPECT_EQ(saved.value("cpuCount").toInteger(), c.bigCPUs);
        EXPECT_EQ(saved.value("memorySizeInBytes").toInteger(), qint64(c.bigGB * TestEngine::GiB));
    }
}

TEST(CtlEngine, InfoSaysOnceWhyMachinesAreSlowOnlyWhenTheEngineDoes) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    test_machines::makeMachine(temp.path(), test_machines::linuxMetadata(QStringLiteral("Debian")));
    const QString notice = QStringLiteral("Slow: join the kvm group.");
    TestEngine engine;

    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow" : "fast");
        engine.scriptedPerformanceNotice = slow ? std::optional(notice) : std::nullopt;
        const Output text = runCapturing({"--library", temp.path(), "info", "Debian"}, engine);
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.out.count(notice), slow ? 1 : 0) << text.out.toStdString();

        const Output json =
            runCapturing({"--library", temp.path(), "info", "Debian", "--json"}, engine);
        EXPECT_EQ(json.status, 0);
        const QJsonValue field =
            QJsonDocument::fromJson(json.out.toUtf8()).object().value("performanceNotice");
        EXPECT_EQ(field, slow ? QJsonValue(notice) : QJsonValue(QJsonValue::Null));
    }
}

}  // namespace
