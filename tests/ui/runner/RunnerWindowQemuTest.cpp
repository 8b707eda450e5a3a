// The runner window with the real engine (QEMU under TCG here): slow, so few tests.
#include "GuestPictures.h"
#include "MenuGuestWindow.h"
#include "TestGuests.h"
#include "runtime/VMRunner.h"
#include "runtime/VMSnapshots.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/display/VirtualMachineHostView.h"
#include "ui/display/VirtualMachineView.h"
#include "ui/runner/VMRunnerContent.h"
#include "ui/runner/VMRunnerWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include <linux/input-event-codes.h>

namespace {

// Upper limits in milliseconds: a wait ends as soon as its condition holds, so the large values
// cost time only when something fails.
constexpr int kFirstFrameTimeout = 180'000;
constexpr int kStopTimeout = 60'000;
constexpr int kKeyTimeout = 60'000;

/// A key as X11 and Wayland deliver it: the native scan code is the evdev code + 8.
void sendKey(QWidget& widget, Qt::Key key, uint32_t evdev) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        // For example KEY_DOWN is evdev code 108, so the event carries 116. The guest's key is
        // meant to follow from this code, so it has to match the Qt key passed beside it.
        QKeyEvent event(type, key, Qt::NoModifier, evdev + 8, 0, 0);
        QApplication::sendEvent(&widget, &event);
    }
}

// Reads the highlight's position from the display as it is painted now. The value grows downwards,
// so a lower menu entry gives a larger number; it is empty while no highlight is found. The window
// must be showing a machine's display, because the host view is used without a null check.
std::optional<int> highlightOf(VMRunnerWindow& window) {
    VirtualMachineView* view = window.findChild<VirtualMachineHostView*>()->displayView();
    return guest_pictures::menuHighlightTop(view->grab().toImage());
}

/// The menu's highlight once the guest's menu is on screen; none when it never shows.
std::optional<int> shownHighlightOf(VMRunnerWindow& window) {
    // Assigned inside the predicate, so after the wait it holds the last reading: the position
    // found, or nothing after a timeout.
    std::optional<int> highlight;
    // The caller checks the value itself.
    (void)QTest::qWaitFor([&] { return (highlight = highlightOf(window)).has_value(); },
                          kFirstFrameTimeout);
    return highlight;
}

// Gives each test a menu guest of its own, with a fresh library and runtime folder, so a saved
// state or snapshot from one test cannot reach another.
class RunnerWindowQemuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so a body can use
        // the guest without checking that it was made.
        if (const auto reason = test_guests::unavailableReason())
            GTEST_SKIP() << reason->toStdString();
        guest.emplace();
    }

    // Optional because it may be made only after the availability check. It outlives the runners,
    // which are locals of the test bodies and use its engine and library.
    std::optional<MenuGuestWindow> guest;
};

}  // namespace

// Two runners share one bundle: the first suspends the machine through the close question, the
// second has to find the saved state on disk. The moved highlight tells a real resume from a fresh
// boot, which would start on the first entry.
TEST_F(RunnerWindowQemuTest, SuspendKeepsTheGuestsScreenAcrossAQuitAndResumeBringsItBack) {
    std::optional<int> first, moved;
    {
        VMRunner runner(guest->engine, &guest->library);
        QPointer<VMRunnerWindow> window;
        ASSERT_TRUE(guest->openUntilRunning(runner, window));
        const auto instance = runner.instances().value(guest->made.bundle.url);
        // The position before the key press is the baseline for the comparison below, so it has to
        // be read first.
        ASSERT_TRUE(QTest::qWaitFor([&] { return (first = highlightOf(*window)).has_value(); },
                                    kFirstFrameTimeout))
            << "the guest's menu is not on screen";
        // The highlight moves down: a state only this guest's memory knows.
        VirtualMachineView* view = window->findChild<VirtualMachineHostView*>()->displayView();
        view->setFocus();
        sendKey(*view, Qt::Key_Down, KEY_DOWN);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // A grab may find no highlight while the screen is being redrawn, so the value is
                // tested before it is compared.
                moved = highlightOf(*window);
                return moved && *moved > *first;
            },
            kKeyTimeout));
        // Noted while the machine runs, to check after the suspend that this very process has
        // ended. The cast to a reference throws if the machine is not QEMU's.
        const pid_t qemu =
            pid_t(dynamic_cast<QemuVirtualMachine&>(*instance->virtualMachine()).processId());

        // Closing the window offers Suspend first.
        EXPECT_FALSE(window->close());
        auto* dialog = window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation"));
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(dialog->defaultButton()->objectName(), QStringLiteral("suspendButton"));
        dialog->defaultButton()->click();
        // The window deletes itself on closing, which clears the QPointer. It stays open until the
        // state is saved, hence the long limit.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, kStopTimeout))
            << debugDescription(instance->state()).toStdString();
        EXPECT_EQ(instance->state(), VMRunState::suspended());
        // Signal 0 delivers nothing and only tests whether the process exists. One that has exited
        // but was not reaped would still be found, so this checks the reaping too.
        EXPECT_NE(::kill(qemu, 0), 0) << "QEMU is gone";
        EXPECT_TRUE(guest->made.bundle.hasSavedState());
    }

    // As after a restart of the program: a new runner, the window opened again, resumes.
    VMRunner runner(guest->engine, &guest->library);
    QPointer<VMRunnerWindow> window;
    ASSERT_TRUE(guest->openUntilRunning(runner, window));
    const auto instance = runner.instances().value(guest->made.bundle.url);
    // Resuming uses the saved state up, so a later start cannot go back to it.
    EXPECT_FALSE(guest->made.bundle.hasSavedState());
    const std::optional<int> resumed = shownHighlightOf(*window);
    EXPECT_TRUE(resumed.has_value());
    // The position must be equal, not just lower: the same memory paints the same screen.
    EXPECT_EQ(resumed, moved) << "the highlight is where it was, not back on the first entry";

    instance->forceStop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !instance->state().isActive(); }, kStopTimeout));
    // The QPointer does not own the window. It is deleted by hand before the runner it refers to
    // goes out of scope, and after the stop, as the machine is no longer needed.
    delete window;
}

// The highlight goes through three positions: first, then moved, where the snapshot is taken, then
// later. Reverting must show moved again, which neither a fresh boot nor the guest's last screen
// would.
TEST_F(RunnerWindowQemuTest, ASnapshotWithMemoryLetsTheGuestRunOnAndRevertsToTheSameScreen) {
    std::optional<int> first, moved, later;
    {
        VMRunner runner(guest->engine, &guest->library);
        QPointer<VMRunnerWindow> window;
        ASSERT_TRUE(guest->openUntilRunning(runner, window));
        const auto instance = runner.instances().value(guest->made.bundle.url);
        ASSERT_TRUE(QTest::qWaitFor([&] { return (first = highlightOf(*window)).has_value(); },
                                    kFirstFrameTimeout))
            << "the guest's menu is not on screen";
        VirtualMachineView* view = window->findChild<VirtualMachineHostView*>()->displayView();
        view->setFocus();
        // Presses Down and waits until the highlight is below `from`, which must hold a value.
        // `to` is overwritten by each reading and keeps the last one; the result is false when the
        // key had no effect in time.
        const auto moveDown = [&](std::optional<int> from, std::optional<int>& to) {
            sendKey(*view, Qt::Key_Down, KEY_DOWN);
            return QTest::qWaitFor(
                [&] {
                    to = highlightOf(*window);
                    return to && *to > *from;
                },
                kKeyTimeout);
        };
        ASSERT_TRUE(moveDown(first, moved));

        // The outer optional says whether the callback has run, the inner one holds its error. An
        // outer value with nothing inside is therefore success, and the two cases cannot be mixed
        // up while waiting.
        std::optional<std::optional<QString>> outcome;
        instance->takeSnapshot("Second entry", true,
                               [&](const std::optional<QString>& error) { outcome = error; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, kStopTimeout));
        ASSERT_EQ(*outcome, std::nullopt);
        EXPECT_EQ(instance->state(), VMRunState::running());
        // The guest runs on and answers keys as before.
        ASSERT_TRUE(moveDown(moved, later)) << "the guest no longer answers after the snapshot";

        // The guest now stands on the entry after the snapshot's. Force stop keeps no state, so
        // what the next window shows comes from the revert.
        instance->forceStop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !instance->state().isActive(); }, kStopTimeout));
        delete window;
    }

    VMSnapshots snapshots(guest->made.bundle);
    const auto snapshot = snapshots.find("Second entry");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->includesMemory);
    // Done while the machine is stopped and before a window opens. It puts the snapshot's memory
    // back as the bundle's saved state, which makes the next opening resume instead of boot.
    snapshots.revert(snapshot->identifier);
    EXPECT_TRUE(guest->made.bundle.hasSavedState());

    VMRunner runner(guest->engine, &guest->library);
    QPointer<VMRunnerWindow> window;
    ASSERT_TRUE(guest->openUntilRunning(runner, window));
    const auto instance = runner.instances().value(guest->made.bundle.url);
    const std::optional<int> reverted = shownHighlightOf(*window);
    EXPECT_TRUE(reverted.has_value());
    EXPECT_EQ(reverted, moved) << "the highlight is where the snapshot was taken";

    instance->forceStop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !instance->state().isActive(); }, kStopTimeout));
    delete window;
}

// The forced way out with a real process: the window goes first, and the machine's stop is
// followed through the instance, which the test keeps hold of.
TEST_F(RunnerWindowQemuTest, ShowsTheGuestAndClosingItAsksThenForcesItOff) {
    VMRunner runner(guest->engine, &guest->library);
    QPointer<VMRunnerWindow> window;
    ASSERT_TRUE(guest->openUntilRunning(runner, window));
    const auto instance = runner.instances().value(guest->made.bundle.url);
    VirtualMachineView* view = window->findChild<VirtualMachineHostView*>()->displayView();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return guest_pictures::menuHighlightTop(view->grab().toImage()).has_value(); },
        kFirstFrameTimeout))
        << "the guest's menu is not on screen";

    EXPECT_FALSE(window->close());
    auto* dialog = window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation"));
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QAbstractButton*>(QStringLiteral("confirmButton"))->click();
    QApplication::processEvents();
    // The window has its own short limit because it does not wait for the guest; the stop itself
    // gets the longer one below.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000)) << "window stays open";
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return instance->state() == VMRunState::stopped(); }, kStopTimeout));
    // The instance's run state and the engine's machine state are kept separately, so both are
    // checked.
    EXPECT_EQ(instance->virtualMachine()->state(), VirtualMachine::State::stopped);
}
