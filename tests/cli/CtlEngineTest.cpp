// halvernctl's commands in this process, over the scripted engine: for what the host's engine
// decides and a test cannot arrange on the real one.
#include "TestEngine.h"
#include "TestMachines.h"
#include "cli/Ctl.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString runCapturingOutput(const QStringList& args, Engine& engine, int* status) {
    // Only standard output is captured; the exit status comes back through the pointer. Each
    // capture is ended by the matching get, so calls must not be nested.
    testing::internal::CaptureStdout();
    *status = runCtl(args, engine);
    return QString::fromStdString(testing::internal::GetCapturedStdout());
}

TEST(CtlEngine, InfoSaysOnceWhyMachinesAreSlowOnlyWhenTheEngineDoes) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    test_machines::makeMachine(temp.path(), test_machines::linuxMetadata(QStringLiteral("Debian")));
    const QString notice = QStringLiteral("Slow: join the kvm group.");
    TestEngine engine;

    // The fast pass comes first and the slow one second on the same engine, so each pass sets or
    // clears the notice itself.
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow" : "fast");
        engine.scriptedPerformanceNotice = slow ? std::optional(notice) : std::nullopt;
        int status = -1;
        const QString text =
            runCapturingOutput({"--library", temp.path(), "info", "Debian"}, engine, &status);
        EXPECT_EQ(status, 0);
        // Counting, rather than searching, also fails a notice that is printed twice.
        EXPECT_EQ(text.count(notice), slow ? 1 : 0) << text.toStdString();

        const QString json = runCapturingOutput(
            {"--library", temp.path(), "info", "Debian", "--json"}, engine, &status);
        EXPECT_EQ(status, 0);
        const QJsonValue field =
            QJsonDocument::fromJson(json.toUtf8()).object().value("performanceNotice");
        // A missing key reads as Undefined, which differs from Null, so the fast pass also
        // requires that the field is present.
        EXPECT_EQ(field, slow ? QJsonValue(notice) : QJsonValue(QJsonValue::Null));
    }
}

}  // namespace
