/*
 * Checks how a quit request ends in one of two signals, readyToQuit or cancelled, with scripted
 * machines in place of real guests. requestQuit() asks in a message box when a machine is running,
 * and the answer leads to suspending, to a polite shutdown or back to work. stopAllThenQuit()
 * skips the question, and stopAllNow() forces the machines off. The tests play the guest with
 * guestStops() and completeStart(), and tell a request (requestStopCount) from a forced stop
 * (stopCount). Spies are made before the call they watch, since the signal can come before that
 * call returns.
 */
#include "UITestFixture.h"

#include "app/QuitController.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

class QuitControllerTest : public UITestFixture {
protected:
    /// Starts a machine and lets it reach running.
    VMListing runningMachine(const QString& name) {
        const VMListing listing = addMachine(name);
        runner->instance(listing)->start();
        processEvents();
        // EXPECT and not ASSERT, which can be used only in functions that return nothing.
        EXPECT_TRUE(runner->isRunning(listing.bundle.url));
        return listing;
    }
};

TEST_F(QuitControllerTest, NothingRunningQuitsAtOnceWithoutAsking) {
    const VMListing stopped = addMachine(QStringLiteral("Stopped"));
    // The runner now knows the machine though it never ran. The controller has to go by what is
    // running, not by which instances exist.
    runner->instance(stopped);  // kept, never started
    QuitController quit(*runner);
    QSignalSpy ready(&quit, &QuitController::readyToQuit);
    quit.requestQuit(nullptr);
    // Counted without processing events first: with nothing to wait for, the signal comes within
    // requestQuit() itself.
    EXPECT_EQ(ready.count(), 1);
    EXPECT_EQ(findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog")), nullptr);
}

TEST_F(QuitControllerTest, AsksFirstAndCancellingKeepsTheMachinesRunning) {
    const VMListing ubuntu = runningMachine(QStringLiteral("Ubuntu"));
    QuitController quit(*runner);
    QSignalSpy ready(&quit, &QuitController::readyToQuit);
    QSignalSpy cancelled(&quit, &QuitController::cancelled);

    quit.requestQuit(nullptr);
    auto* box = findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog"));
    ASSERT_NE(box, nullptr);
    // A single machine is named in the question. From two on they are counted, as the second half
    // of this test shows.
    EXPECT_EQ(box->text(), QString::fromUtf8("Quit while “Ubuntu” is running?"));
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("20 seconds")));
    clickButton(box, QStringLiteral("cancelButton"));
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_EQ(ready.count(), 0);
    EXPECT_TRUE(runner->isRunning(ubuntu.bundle.url));
    // Cancelling must leave the guest untouched, so not even a polite request may have reached it.
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->requestStopCount(), 0);

    runningMachine(QStringLiteral("Debian"));
    // Asks the same controller again, which shows that a cancelled quit leaves it ready for the
    // next one.
    quit.requestQuit(nullptr);
    box = findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Quit while 2 virtual machines are running?"));
}

TEST_F(QuitControllerTest, SuspendIsTheDefaultAnswerAndAFailedSaveCancelsTheQuit) {
    const VMListing ubuntu = runningMachine(QStringLiteral("Ubuntu"));
    const VMListing debian = runningMachine(QStringLiteral("Debian"));
    QuitController quit(*runner);
    QSignalSpy ready(&quit, &QuitController::readyToQuit);
    QSignalSpy cancelled(&quit, &QuitController::cancelled);

    // Debian's disk is full: its save fails, it runs on, and nothing quits.
    engineMachine(debian.bundle.url)->script().saveError =
        Error(QStringLiteral("Test"), 28, QStringLiteral("No space left on device."));
    quit.requestQuit(nullptr);
    auto* box = findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog"));
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->objectName(), QStringLiteral("suspendButton"));
    clickButton(box, QStringLiteral("suspendButton"));
    processEvents();
    // One failed save is enough to call off the quit, even though the other machine was saved.
    EXPECT_EQ(ready.count(), 0);
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_FALSE(quit.isQuitting());
    // The result is mixed and stays so: the machine that could not be saved runs on, and the one
    // already suspended is not resumed.
    EXPECT_EQ(runner->instances().value(debian.bundle.url)->state(), VMRunState::running());
    EXPECT_EQ(runner->instances().value(ubuntu.bundle.url)->state(), VMRunState::suspended());

    // With room again, the next quit suspends the rest and ends.
    engineMachine(debian.bundle.url)->script().saveError.reset();
    // Only Debian still runs, so this round has a single machine to save.
    quit.requestQuit(nullptr);
    clickButton(findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog")),
                QStringLiteral("suspendButton"));
    processEvents();
    // The spy has been counting since before the first attempt, so one signal in total means that
    // the failed round sent none.
    EXPECT_EQ(ready.count(), 1);
    EXPECT_EQ(runner->instances().value(debian.bundle.url)->state(), VMRunState::suspended());
    for (const auto& machine : engine.machines())
        EXPECT_EQ(machine->requestStopCount(), 0) << "no guest was asked to shut down";
}

TEST_F(QuitControllerTest, GuestsThatShutDownAreNotForced) {
    const VMListing ubuntu = runningMachine(QStringLiteral("Ubuntu"));
    QuitController quit(*runner);
    QSignalSpy ready(&quit, &QuitController::readyToQuit);
    quit.requestQuit(nullptr);
    clickButton(findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog")),
                QStringLiteral("confirmButton"));
    TestVirtualMachine* machine = engineMachine(ubuntu.bundle.url);
    EXPECT_EQ(machine->requestStopCount(), 1);
    // The guest has been asked but has not stopped yet, and the quit must not overtake it.
    EXPECT_EQ(ready.count(), 0) << "waits for the guest";

    machine->guestStops();
    processEvents();
    EXPECT_EQ(ready.count(), 1);
    // The guest went by itself in time, so no forced stop may have been sent after the request.
    EXPECT_EQ(machine->stopCount(), 0);
}

TEST_F(QuitControllerTest, GuestsThatIgnoreTheRequestAreForcedAfterTheTimeout) {
    // Set before the machines are started. Their starts then stay pending until completeStart(),
    // which makes it possible to have one machine running and the other still starting when the
    // quit begins.
    engine.machineScript.completesStartAutomatically = false;
    const VMListing ignoring = addMachine(QStringLiteral("Ignoring"));
    const VMListing starting = addMachine(QStringLiteral("Starting"));
    runner->instance(ignoring)->start();
    runner->instance(starting)->start();
    processEvents();
    engineMachine(ignoring.bundle.url)->completeStart();
    processEvents();

    QuitController quit(*runner);
    // Fifty milliseconds in place of the real grace period keeps the test short.
    quit.setShutdownTimeout(std::chrono::milliseconds(50));
    QSignalSpy ready(&quit, &QuitController::readyToQuit);
    quit.stopAllThenQuit();
    // Only the machine that already runs is asked at this point.
    EXPECT_EQ(engineMachine(ignoring.bundle.url)->requestStopCount(), 1);

    // The starting machine is stopped once it runs, and everything is forced at the timeout.
    engineMachine(starting.bundle.url)->completeStart();
    // Runs the event loop until the signal comes, for two seconds at most. That is forty times the
    // timeout set above, so a slow computer does not fail the test.
    EXPECT_TRUE(ready.wait(2000));
    EXPECT_EQ(engineMachine(ignoring.bundle.url)->stopCount(), 1);
    // The request and the timeout race for this machine: it may be asked first or be forced
    // straight away. Either is right, so the sum is checked and not one of the counts.
    EXPECT_GE(engineMachine(starting.bundle.url)->requestStopCount() +
                  engineMachine(starting.bundle.url)->stopCount(),
              1);
    EXPECT_EQ(quit.liveMachineCount(), 0);
    for (const auto& machine : engine.machines())
        EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
}

// Quitting can take the whole grace period: a window says which machines it waits for and lets
// the user force them off at once.
TEST_F(QuitControllerTest, WhileWaitingAWindowSaysForWhatAndCanForceAtOnce) {
    const VMListing alpha = runningMachine(QStringLiteral("Alpha"));
    const VMListing beta = runningMachine(QStringLiteral("Beta"));
    QuitController quit(*runner);
    QSignalSpy ready(&quit, &QuitController::readyToQuit);
    quit.stopAllThenQuit();
    processEvents();

    // Becomes null if the window is deleted when the waiting ends, so the last check of this test
    // can tell a deleted window from a hidden one without touching freed memory.
    QPointer<QDialog> window = quit.waitingWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    // Looks the label up at each call, so it returns the present text after a machine has gone.
    auto text = [&](const char* name) {
        return window->findChild<QLabel*>(QLatin1String(name))->text();
    };
    EXPECT_EQ(text("waitingTitle"), QStringLiteral("Waiting for 2 virtual machines to shut down…"));
    EXPECT_TRUE(text("waitingMachines").contains(QStringLiteral("“Alpha” — asked to shut down")));
    EXPECT_TRUE(text("waitingMachines").contains(QStringLiteral("“Beta” — asked to shut down")));

    engineMachine(alpha.bundle.url)->guestStops();
    processEvents();
    // With one machine left the title changes from a count to its name, and the finished one
    // leaves the list.
    EXPECT_EQ(text("waitingTitle"), QStringLiteral("Waiting for “Beta” to shut down…"));
    EXPECT_FALSE(text("waitingMachines").contains(QStringLiteral("Alpha")));

    clickButton(window, QStringLiteral("forceStopNowButton"));
    // Alpha has stopped by itself, so Beta is the only one left to force, and the quit is complete
    // without waiting for the rest of the grace period.
    EXPECT_EQ(engineMachine(beta.bundle.url)->stopCount(), 1);
    EXPECT_EQ(ready.count(), 1);
    EXPECT_FALSE(window && window->isVisible());
}

TEST_F(QuitControllerTest, StopAllNowForcesEverythingOff) {
    const VMListing ubuntu = runningMachine(QStringLiteral("Ubuntu"));
    QuitController quit(*runner);
    quit.stopAllNow(std::chrono::seconds(5));
    // No events are processed in between: stopAllNow() has to bring the machines to a stop before
    // it returns.
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->state(), VirtualMachine::State::stopped);
    EXPECT_EQ(quit.liveMachineCount(), 0);
}

}  // namespace

namespace {

TEST_F(QuitControllerTest, MachinesAlreadyStoppingAreWaitedForWithoutAsking) {
    const VMListing ubuntu = runningMachine(QStringLiteral("Ubuntu"));
    // Puts the machine in the stopping state before the controller exists, so the controller has
    // to find this out from the runner and not from a signal.
    runner->instances().value(ubuntu.bundle.url)->requestStop();  // "Shut Down" pressed
    QuitController quit(*runner);
    QSignalSpy ready(&quit, &QuitController::readyToQuit);
    quit.requestQuit(nullptr);
    // The user has already decided to shut this machine down, so there is nothing to ask. The quit
    // is under way all the same and ends only when the guest has stopped.
    EXPECT_EQ(findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog")), nullptr);
    EXPECT_TRUE(quit.isQuitting());
    EXPECT_EQ(ready.count(), 0);
    engineMachine(ubuntu.bundle.url)->guestStops();
    processEvents();
    EXPECT_EQ(ready.count(), 1);
}

}  // namespace
