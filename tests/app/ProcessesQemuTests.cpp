// Real QEMU under TCG, real halvernctl processes: a machine run by one Halvern process is seen,
// and stopped, from another; a killed process's leftovers go at the next start.
#include "AppTestSupport.h"
#include "TestGuests.h"
#include "TestMachines.h"
#include "app/HalvernApp.h"
#include "app/MainWindow.h"
#include "library/VMLibrary.h"
#include "runtime/MachineRecords.h"
#include "runtime/RuntimeDirectory.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/main/ContentView.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Drives one guest from two sides: a halvernctl child process and a HalvernApp inside the test
// process, each expected to report and change what the other runs. SetUp points the environment at
// temporary folders before any process starts, so both sides share one library and one runtime
// folder. Tests that use the `ctl` child gather its output in `ctlOutput` and wait for " running"
// before acting on the machine. Waits made with QTRY macros or ctlSaid keep this process's event
// loop turning, which the application needs to follow and answer the other process.
constexpr int bootPatienceMs = 180000;
// For steps after the boot, 30 s each; ctlRun allows four times that, 120 s, for a whole command.
constexpr int patienceMs = 30000;

class ProcessesQemuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and keeps the test body from running, so the environment
        // stays untouched and no machine is made.
        if (const auto reason = test_guests::unavailableReason())
            GTEST_SKIP() << reason->toStdString();
        QDir().mkpath(home.filePath("share"));
        // Children inherit these variables, so they must be set before the first halvernctl starts
        // and before HalvernApp is built.
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("share")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        libraryPath = home.filePath("HalvernVMs");
        test_machines::makeMachine(
            libraryPath,
            test_machines::linuxMetadata(QStringLiteral("Menu"), test_guests::menuISO()));
    }

    /// `halvernctl start Menu`, its output read as it comes.
    void startInHalvernctl() {
        // Keeps error text out of `ctlOutput`, so the checks on how the output ends see standard
        // output alone; errors go into the failure messages.
        ctl.setProcessChannelMode(QProcess::SeparateChannels);
        ctl.start(HALVERNCTL_PATH, {"--library", libraryPath, "start", "Menu"});
        ASSERT_TRUE(ctl.waitForStarted());
    }
    // Searches everything gathered so far, not just the newest chunk: a text arriving as " run"
    // and then "ning\n" is still found. Events are processed between tries, so the application
    // keeps working during the wait.
    bool ctlSaid(const QByteArray& text, int timeoutMs = bootPatienceMs) {
        return QTest::qWaitFor(
            [&] {
                // Reading empties the process's buffer, so each chunk has to be kept; dropping one
                // would lose a state line for good.
                ctlOutput += ctl.readAllStandardOutput();
                return ctlOutput.contains(text);
            },
            timeoutMs);
    }
    // Blocks until the command ends, without turning this process's event loop. That suits `list`
    // and `info`; a command that waits for the application to act has to be started and polled
    // instead, as the stop test does.
    QString ctlRun(const QStringList& args) {
        QProcess process;
        process.start(HALVERNCTL_PATH, QStringList{"--library", libraryPath} + args);
        EXPECT_TRUE(process.waitForFinished(patienceMs * 4));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    static QAction* action(QWidget* in, const char* name) {
        return in->findChild<QAction*>(QLatin1String(name));
    }
    // Call it after the trigger that opens the dialog. It relies on that trigger returning while
    // the box is still open, since the box is looked for and clicked from here.
    static void confirm(const char* dialogName) {
        QMessageBox* box = nullptr;
        const bool shown = QTest::qWaitFor(
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* b = qobject_cast<QMessageBox*>(w);
                        b && b->isVisible() && b->objectName() == dialogName)
                        box = b;
                return box != nullptr;
            },
            patienceMs);
        ASSERT_TRUE(shown) << dialogName;
        box->findChild<QAbstractButton*>(QStringLiteral("confirmButton"))->click();
    }

    QTemporaryDir home;
    QTemporaryDir runtime{QStringLiteral("/tmp/hv-pq-XXXXXX")};
    QString libraryPath;
    // Declared after the temporary folders, so it is destroyed first: QProcess kills a child still
    // running before the folders it uses are removed.
    QProcess ctl;
    QByteArray ctlOutput;
};

// The window is shown and the machine selected without first waiting for the boot, so the open
// pane has to follow the state of a machine this process did not start.
TEST_F(ProcessesQemuTest, AMachineHalvernctlRunsShowsInTheApplicationAndIsStoppedFromIt) {
    startInHalvernctl();
    QemuEngine engine;
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    ASSERT_TRUE(showAndWaitForLibrary(app, patienceMs));
    app.mainWindow().contentView()->setSelection(app.library().machines().front().bundle.url);
    QWidget* pane = app.mainWindow().contentView();
    ASSERT_TRUE(ctlSaid(" running\n"))
        << ctlOutput.constData() << ctl.readAllStandardError().constData();

    auto* state = pane->findChild<QLabel*>(QStringLiteral("stateValue"));
    ASSERT_NE(state, nullptr);
    // Compares only the beginning, as the process number follows; the number itself is checked
    // against the `list` output below.
    QTRY_VERIFY_WITH_TIMEOUT(
        state->text().startsWith(QStringLiteral("Running — in halvernctl (process ")), patienceMs);
    // Edit and Delete are off while another process runs the machine; Edit must come back once it
    // has stopped.
    EXPECT_FALSE(action(pane, "editAction")->isEnabled());
    EXPECT_FALSE(action(pane, "deleteAction")->isEnabled());
    EXPECT_TRUE(action(pane, "shutDownAction")->isVisible());
    EXPECT_TRUE(action(pane, "forceStopAction")->isVisible());
    // A third process asks, and must name the process running the machine, not itself.
    EXPECT_TRUE(ctlRun({"list"}).contains(
        QStringLiteral("running in halvernctl (process %1)").arg(ctl.processId())));

    // Shut Down reaches the guest through the other process's machine (the menu guest
    // ignores it); both processes then say it is stopping.
    action(pane, "shutDownAction")->trigger();
    ASSERT_TRUE(ctlSaid(" stopping\n", patienceMs)) << ctlOutput.constData();
    QTRY_VERIFY_WITH_TIMEOUT(state->text().startsWith(QStringLiteral("Stopping")), patienceMs);

    action(pane, "forceStopAction")->trigger();
    confirm("confirmForceStopDialog");
    // The application's loop carries the request: wait without blocking it.
    QTRY_VERIFY_WITH_TIMEOUT(ctl.state() == QProcess::NotRunning, patienceMs);
    // Picks up what was printed after the last ctlSaid, so that the final line is there to
    // compare.
    ctlOutput += ctl.readAllStandardOutput();
    EXPECT_EQ(ctl.exitCode(), 0) << ctl.readAllStandardError().constData();
    EXPECT_TRUE(ctlOutput.endsWith(" stopped\n")) << ctlOutput.constData();
    // An exact match this time: no process may be named once the machine has stopped.
    QTRY_COMPARE_WITH_TIMEOUT(state->text(), QStringLiteral("Stopped"), patienceMs);
    EXPECT_TRUE(action(pane, "editAction")->isEnabled());
}

TEST_F(ProcessesQemuTest, TheApplicationSuspendsAMachineHalvernctlRunsThroughThatProgram) {
    startInHalvernctl();
    QemuEngine engine;
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    ASSERT_TRUE(showAndWaitForLibrary(app, patienceMs));
    // A copy, so the bundle can still be asked about its saved state after the library has
    // changed.
    const VMListing menu = app.library().machines().front();
    app.mainWindow().contentView()->setSelection(menu.bundle.url);
    QWidget* pane = app.mainWindow().contentView();
    ASSERT_TRUE(ctlSaid(" running\n"))
        << ctlOutput.constData() << ctl.readAllStandardError().constData();
    auto* state = pane->findChild<QLabel*>(QStringLiteral("stateValue"));
    ASSERT_NE(state, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(state->text().startsWith(QStringLiteral("Running — in halvernctl")),
                             patienceMs);
    ASSERT_TRUE(action(pane, "suspendAction")->isVisible());

    // Only halvernctl drives that QEMU: it saves the state and ends, and this pane follows.
    action(pane, "suspendAction")->trigger();
    // Gets the boot's 180 s rather than 30 s, because the process ends only after the state is
    // saved.
    QTRY_VERIFY_WITH_TIMEOUT(ctl.state() == QProcess::NotRunning, bootPatienceMs);
    ctlOutput += ctl.readAllStandardOutput();
    EXPECT_EQ(ctl.exitCode(), 0) << ctl.readAllStandardError().constData();
    EXPECT_TRUE(ctlOutput.endsWith(" suspended\n")) << ctlOutput.constData();
    QTRY_COMPARE_WITH_TIMEOUT(state->text(), QStringLiteral("Suspended"), patienceMs);
    EXPECT_TRUE(menu.bundle.hasSavedState());
    EXPECT_TRUE(action(pane, "discardSavedStateAction")->isVisible());
    EXPECT_TRUE(ctlRun({"list"}).contains(QStringLiteral(" suspended\n")));
}

TEST_F(ProcessesQemuTest, HalvernctlStopsAMachineTheApplicationRuns) {
    QemuEngine engine;
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    app.library().reload();  // what the main window's first paint would start
    const QUrl url = app.library().machines().front().bundle.url;
    const auto instance = app.runner().instance(app.library().machines().front());
    instance->start();
    // Waits for the start to end either way, so a failed start is reported by the next line at
    // once instead of after the full timeout.
    QTRY_VERIFY_WITH_TIMEOUT(instance->state() != VMRunState::starting(), bootPatienceMs);
    ASSERT_EQ(instance->state(), VMRunState::running());
    EXPECT_TRUE(ctlRun({"info", "Menu"}).contains(QStringLiteral("running in Halvern (process")));

    // halvernctl waits for the stop, so the application's loop must run meanwhile.
    QProcess stop;
    stop.start(HALVERNCTL_PATH, {"--library", libraryPath, "stop", "Menu", "--force"});
    QTRY_VERIFY_WITH_TIMEOUT(stop.state() == QProcess::NotRunning, patienceMs);
    EXPECT_EQ(stop.exitCode(), 0) << stop.readAllStandardError().constData();
    EXPECT_EQ(instance->state(), VMRunState::stopped()) << "a stop from elsewhere is no failure";
    EXPECT_FALSE(app.runner().isRunning(url));
}

TEST_F(ProcessesQemuTest, AKilledProcessLeavesARuntimeFolderTheNextStartRemoves) {
    startInHalvernctl();
    ASSERT_TRUE(ctlSaid(" running\n")) << ctlOutput.constData();
    const QString base = RuntimeDirectory::basePath();
    // The runtime folder is new for each test, so the one match must belong to the machine just
    // started.
    const QStringList folders = QDir(base).entryList({"vm-*"}, QDir::Dirs);
    ASSERT_EQ(folders.size(), 1);
    ::kill(pid_t(ctl.processId()), SIGKILL);
    // Also reaps the child: until then a killed process keeps its number as a zombie and could
    // pass for a living one.
    ASSERT_TRUE(ctl.waitForFinished(patienceMs));
    EXPECT_TRUE(QFileInfo::exists(base + '/' + folders.front()))
        << "nobody cleaned up after the kill";
    // The record outlives the kill too, and still describes a machine nobody runs.
    EXPECT_FALSE(QDir(MachineRecords::folderPath()).entryList(QDir::Files).isEmpty());

    // This is the next start: one `list` must both report the machine as stopped despite the old
    // record and remove the folder and the record.
    const QString listed = ctlRun({"list"});
    EXPECT_TRUE(listed.contains(QStringLiteral("stopped"))) << listed.toStdString();
    EXPECT_FALSE(QFileInfo::exists(base + '/' + folders.front()));
    EXPECT_TRUE(QDir(MachineRecords::folderPath()).entryList(QDir::Files).isEmpty());
}

}  // namespace
