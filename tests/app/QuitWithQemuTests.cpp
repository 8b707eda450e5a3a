/*
 * Boots a guest through the app's own window and library, then quits and compares what the app
 * reports with what the operating system still runs. The machine is written to a temporary library
 * and opened from the main window. Its QEMU pid is read while it runs and probed again after the
 * quit has reported that it is ready.
 */
#include "TestGuests.h"
#include "TestMachines.h"
#include "app/HalvernApp.h"
#include "app/MainWindow.h"
#include "app/QuitController.h"
#include "library/VMLibrary.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/main/ContentView.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Signal 0 delivers nothing and only asks whether the pid exists. Zero and negative values address
// process groups, so they are ruled out first.
bool processAlive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

// Real QEMU under TCG: a guest that waits in its boot menu ignores the power button, so
// quitting has to force it off, and no QEMU process may outlive the quit.
TEST(QuitWithQemu, AGuestThatIgnoresShutDownIsForcedOffAndNoQemuRemains) {
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    QTemporaryDir home;
    QTemporaryDir runtime(QStringLiteral("/tmp/hv-app-XXXXXX"));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("share")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    QemuEngine engine;
    HalvernApp app(engine, QUrl::fromLocalFile(home.filePath("HalvernVMs")));
    test_machines::makeMachine(
        home.filePath("HalvernVMs"),
        test_machines::linuxMetadata(QStringLiteral("Menu"), test_guests::menuISO()));
    app.library().reload();
    app.showMainWindow();
    app.mainWindow().contentView()->openMachine(0);  // the double-click

    const QUrl url = app.library().machines().front().bundle.url;
    const auto instance = app.runner().instances().value(url);
    ASSERT_NE(instance, nullptr);
    // Waiting for the end of starting, not for running, lets a failed start fail on the next line
    // instead of using up two minutes.
    QTRY_VERIFY_WITH_TIMEOUT(instance->state() != VMRunState::starting(), 120000);
    ASSERT_EQ(instance->state(), VMRunState::running());
    auto* qemu = dynamic_cast<QemuVirtualMachine*>(instance->virtualMachine().get());
    ASSERT_NE(qemu, nullptr);
    const qint64 pid = qemu->processId();
    ASSERT_TRUE(processAlive(pid));
    EXPECT_EQ(app.runnerWindows().openURLs(), QList<QUrl>{url});

    QuitController& quit = app.quitController();
    quit.setShutdownTimeout(std::chrono::seconds(3));
    QSignalSpy ready(&quit, &QuitController::readyToQuit);
    quit.stopAllThenQuit();
    ASSERT_TRUE(ready.wait(60000));
    EXPECT_EQ(quit.liveMachineCount(), 0);
    EXPECT_EQ(instance->state(), VMRunState::stopped());
    // The process may linger briefly after readyToQuit, so it gets up to five seconds; qWait keeps
    // the event loop turning meanwhile.
    QDeadlineTimer reaped(5000);
    while (processAlive(pid) && !reaped.hasExpired()) QTest::qWait(50);
    EXPECT_FALSE(processAlive(pid)) << "QEMU " << pid << " outlived the quit";
}

}  // namespace
