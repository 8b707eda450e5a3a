/*
 * Drives the runner window against a scripted engine: a test typically adds a machine to the
 * library, opens its window, and then works its toolbar actions, dialogs and close(). Results are
 * read from three sides: what the window shows, the state held by the runner's instance, and the
 * calls counted by the engine's test machine. Opening a window can start or resume a machine at
 * once, so a script that holds back a start or makes it fail must be set before that. State
 * changes reach the window through the event loop, which is why processEvents() stands between
 * many actions and their checks.
 */
#include "UITestFixture.h"
#include "library/VMError.h"
#include "ui/common/EmptyStateView.h"
#include "ui/display/VirtualMachineHostView.h"
#include "ui/display/VirtualMachineView.h"
#include "ui/runner/RunnerSettingsSummary.h"
#include "ui/runner/RunnerStatusOverlay.h"
#include "ui/runner/ShutdownNotice.h"
#include "ui/runner/VMRunnerContent.h"
#include "ui/runner/VMRunnerWindow.h"

#include <QAction>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolBar>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kPoweredOff = QStringLiteral("Powered Off");
// Belongs to the failed state, despite its wording: a machine that simply stopped shows
// kPoweredOff instead.
const QString kStopped = QStringLiteral("Virtual Machine Stopped");

}  // namespace

// Adds window handling to the base fixture, whose library, runner and engine the tests use
// directly. Windows are made on the heap without a parent: closing one deletes it, and TearDown
// deletes those still open.
class VMRunnerWindowTest : public UITestFixture {
protected:
    void TearDown() override {
        // A running machine's window refuses to close: take them down before the runner goes.
        QList<QPointer<VMRunnerWindow>> windows;
        // Collects first and deletes afterwards, because deleting a window changes the
        // application's set of top-level widgets. A QPointer turns null if its window goes in the
        // meantime, and deleting null does nothing.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<VMRunnerWindow*>(w)) windows << window;
        // Deleting skips the close question, which close() would raise for a machine that still
        // runs. It has to come before the base TearDown, since the windows were made with the
        // fixture's library and runner.
        qDeleteAll(windows);
        UITestFixture::TearDown();
    }

    /// Opens a window like the registry does (deleted when closed).
    VMRunnerWindow* open(std::optional<QUrl> url) {
        // An empty `url` opens a window that belongs to no machine. The plain pointer returned
        // dangles once the window closes, so tests that expect a close keep it in a QPointer.
        auto* window = new VMRunnerWindow(*library, *runner, std::move(url));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->resize(1280, 800);
        window->show();
        // Lets the start triggered by show() finish: with the default script the machine is
        // already running when open() returns.
        processEvents();
        return window;
    }
    VMRunnerWindow* open(const VMListing& listing) { return open(listing.bundle.url); }

    // Gives the texts in toolbar order, so comparing the list checks the order of the buttons as
    // well as their presence. Actions without text, such as separators, are left out.
    static QStringList visibleButtons(VMRunnerWindow* window) {
        QStringList names;
        for (QAction* action :
             window->findChild<QToolBar*>(QStringLiteral("runnerToolbar"))->actions())
            if (action->isVisible() && !action->text().isEmpty()) names << action->text();
        return names;
    }

    /// The overlay's title, or "" when no overlay shows.
    static QString overlayTitle(VMRunnerWindow* window) {
        auto* overlay = window->findChild<RunnerStatusOverlay*>(QStringLiteral("statusOverlay"));
        if (!overlay || !overlay->isVisible()) return {};
        if (auto* empty = overlay->findChild<EmptyStateView*>()) return empty->title();
        if (auto* label = overlay->findChild<QLabel*>(QStringLiteral("startingLabel")))
            return label->text();
        // An overlay that shows neither known child must not pass for a hidden one, so it gives a
        // title that no test expects.
        return QStringLiteral("?");
    }

    // Looks the instance up without making one, unlike runner->instance(), and gives null when
    // there is none. The key is the bundle's URL, so a listing taken before a settings edit still
    // finds it.
    std::shared_ptr<VMInstance> instanceOf(const VMListing& listing) const {
        return runner->instances().value(listing.bundle.url);
    }

    /// Allocates real blocks for the disk image, as an installation would.
    static void allocateDisk(const VMListing& listing, off_t bytes) {
        // Opened without O_CREAT, so the machine's disk image must already exist. A failing ASSERT
        // here leaves only this helper; the test that called it goes on.
        const int fd =
            ::open(QFile::encodeName(listing.bundle.filePath(VMBundle::diskFileName)), O_WRONLY);
        ASSERT_GE(fd, 0);
        // posix_fallocate() returns the error number itself rather than -1 with errno, hence the
        // comparison with 0. It reserves blocks, whereas merely setting the file's length could
        // leave it sparse and looking uninstalled.
        ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
        ::close(fd);
    }
};

TEST_F(VMRunnerWindowTest, MissingMachineShowsTheUnavailableView) {
    // Two ways to have no machine: a URL the library doesn't know, and no URL at all. Both must
    // end in the same view.
    for (std::optional<QUrl> url :
         {std::optional<QUrl>(QUrl::fromLocalFile(libraryPath + "/Gone.halvern")),
          std::optional<QUrl>()}) {
        VMRunnerWindow* window = open(url);
        ASSERT_NE(window->unavailableView(), nullptr);
        EXPECT_EQ(window->content(), nullptr);
        EXPECT_EQ(window->unavailableView()->title(),
                  QStringLiteral("Virtual Machine Unavailable"));
        EXPECT_EQ(window->unavailableView()->symbol(), QStringLiteral("exclamationmark.triangle"));
        EXPECT_EQ(window->unavailableView()->description(),
                  QStringLiteral("This virtual machine could no longer be found."));
        EXPECT_GE(window->width(), 640);
        EXPECT_GE(window->height(), 400);
        // Asks for less than the minimum: 100 by 100 must come out as at least 640 by 400.
        window->resize(100, 100);
        EXPECT_GE(window->width(), 640);
        EXPECT_GE(window->height(), 400);
        // Looking for a missing machine must not leave an instance behind in the runner.
        EXPECT_TRUE(runner->instances().isEmpty());
        window->close();
        processEvents();
    }
}

TEST_F(VMRunnerWindowTest, DeletedOrRenamedMachineTurnsTheWindowUnavailable) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    ASSERT_NE(window->content(), nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ubuntu"));
    const auto instance = instanceOf(ubuntu);
    ASSERT_TRUE(instance);

    // A new name, unlike the CPU count changed in the next test, costs the window its content: it
    // was opened for the URL the machine had under its old name.
    VMMetadata renamed = ubuntu.metadata;
    renamed.name = QStringLiteral("Debian");
    library->update(ubuntu, renamed);
    processEvents();
    EXPECT_EQ(window->content(), nullptr);
    ASSERT_NE(window->unavailableView(), nullptr);
    EXPECT_EQ(instanceOf(ubuntu), instance);  // the runner's instance is left alone
}

TEST_F(VMRunnerWindowTest, SettingsChangesReachTheOpenWindow) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    VMMetadata edited = ubuntu.metadata;
    edited.cpuCount = 4;
    // The machine is already running here. The edit must still reach both the window's listing and
    // the summary drawn from it, without the content being replaced by the unavailable view.
    library->update(ubuntu, edited);
    processEvents();
    ASSERT_NE(window->content(), nullptr);
    EXPECT_EQ(window->content()->listing().metadata.cpuCount, 4);
    auto* summary = window->findChild<RunnerSettingsSummary*>();
    EXPECT_EQ(summary->items().at(1).text, QStringLiteral("4 Cores"));
}

TEST_F(VMRunnerWindowTest, OpeningAStoppedMachineStartsIt) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    open(ubuntu);
    ASSERT_TRUE(instanceOf(ubuntu));
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::running());
    // The count of engine machines shows how often a start got as far as the engine: one opening,
    // one machine.
    EXPECT_EQ(engine.machines().size(), 1u);
}

TEST_F(VMRunnerWindowTest, OpeningAFailedOrStartingMachineDoesNotStartIt) {
    const VMListing failing = addMachine(QStringLiteral("Failing"));
    // Makes the start below fail before any window exists, so that the window meets a machine that
    // has already failed.
    engine.machineScript.startError = Error(QStringLiteral("test"), 1, QStringLiteral("No way."));
    runner->instance(failing)->start();
    processEvents();
    ASSERT_EQ(instanceOf(failing)->state().kind(), VMRunState::Kind::failed);
    VMRunnerWindow* window = open(failing);
    // Still the one machine from the failed start: showing the window did not try again, but left
    // that to the Start button.
    EXPECT_EQ(engine.machines().size(), 1u);
    EXPECT_EQ(overlayTitle(window), kStopped);
    EXPECT_EQ(
        window->findChild<RunnerStatusOverlay*>()->findChild<EmptyStateView*>()->description(),
        QStringLiteral("No way."));
    EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Start")});

    // Clears the scripted error, which would otherwise fail the second machine's start too. That
    // start is then held open so the window finds it in the starting state.
    engine.machineScript = {};
    engine.machineScript.completesStartAutomatically = false;
    const VMListing starting = addMachine(QStringLiteral("Starting"));
    runner->instance(starting)->start();  // as the sidebar does before opening the window
    open(starting);
    // One start, made by the runner above; the window joined it rather than issuing a second.
    EXPECT_EQ(engine.lastMachine()->startCount(), 1);
    EXPECT_EQ(instanceOf(starting)->state(), VMRunState::starting());
}

TEST_F(VMRunnerWindowTest, AFileFailureShowsTheSystemsReason) {
    const VMListing broken = addMachine(QStringLiteral("Broken"));
    // The start now fails on a real missing file, so the text in parentheses below is the system's
    // own message for it.
    ASSERT_TRUE(QFile::remove(broken.bundle.filePath(VMBundle::diskFileName)));
    VMRunnerWindow* window = open(broken);
    EXPECT_EQ(overlayTitle(window), kStopped);
    EXPECT_EQ(
        window->findChild<RunnerStatusOverlay*>()->findChild<EmptyStateView*>()->description(),
        QStringLiteral(
            "The disk image “Disk.img” couldn't be opened. (No such file or directory)"));
}

TEST_F(VMRunnerWindowTest, ToolbarAndOverlayFollowTheState) {
    // Holds start and stop open so that each state in between can be looked at. Set before open(),
    // which starts the machine.
    engine.machineScript.completesStartAutomatically = false;
    engine.machineScript.completesStopAutomatically = false;
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    // Valid only after open(), because it is the start that makes the engine's machine.
    TestVirtualMachine* machine = engine.lastMachine();
    auto* overlay = window->findChild<RunnerStatusOverlay*>();

    // starting
    EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Force Stop")});
    EXPECT_EQ(overlayTitle(window), QStringLiteral("Starting…"));
    // The radius tells the two looks of the overlay apart: 12 while starting, 16 for the larger
    // panel shown once the machine has stopped.
    EXPECT_EQ(overlay->cornerRadius(), 12);
    // running
    machine->completeStart();
    processEvents();
    EXPECT_EQ(visibleButtons(window),
              (QStringList{QStringLiteral("Shut Down"), QStringLiteral("Suspend"),
                           QStringLiteral("Force Stop")}));
    EXPECT_EQ(overlayTitle(window), QString());
    // stopping
    window->findChild<QAction*>(QStringLiteral("shutDownAction"))->trigger();
    processEvents();
    // Shut Down only sends the guest a request; Force Stop is what raises stopCount(). The state
    // is stopping until the guest acts.
    EXPECT_EQ(machine->requestStopCount(), 1);
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::stopping());
    // The guest has not obeyed yet: it can be asked again.
    EXPECT_EQ(visibleButtons(window),
              (QStringList{QStringLiteral("Shut Down"), QStringLiteral("Force Stop")}));
    EXPECT_EQ(overlayTitle(window), QString());
    // stopped
    machine->guestStops();
    // Stands for the guest powering itself off, which is what ends a stop that was requested
    // rather than forced.
    processEvents();
    EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Start")});
    EXPECT_EQ(overlayTitle(window), kPoweredOff);
    EXPECT_EQ(overlay->cornerRadius(), 16);
    // The panel stands out from the black display around it, with its text on it.
    const QRect panel(overlay->mapTo(window, QPoint()), overlay->size());
    const QImage picture = window->grab().toImage();
    // Samples a point 8 pixels inside the panel's left edge at half its height. Black would give a
    // gray value of 0 out of 255, so anything above 96 is clearly the panel. The panel's position
    // was mapped to the window because the picture is of the whole window.
    EXPECT_GT(qGray(picture.pixel(panel.left() + 8, panel.center().y())), 96);
    // A panel lower than its content's size hint would cut off the title or the button.
    EXPECT_GE(panel.height(), overlay->findChild<EmptyStateView*>()->sizeHint().height());
    // failed
    engine.machineScript.completesStartAutomatically = true;
    // Start is tried again from the stopped window, this time failing, to reach the failed state
    // without opening a second window.
    engine.machineScript.startError = Error(QStringLiteral("test"), 1, QStringLiteral("Broken."));
    window->findChild<QAction*>(QStringLiteral("startAction"))->trigger();
    processEvents();
    EXPECT_EQ(overlayTitle(window), kStopped);
    EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Start")});
}

TEST_F(VMRunnerWindowTest, SummaryHidesBelowAThousandPointsOfDisplayWidth) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    auto* summary = window->findChild<RunnerSettingsSummary*>();
    auto* display = window->findChild<QWidget*>(QStringLiteral("displayArea"));
    struct Case {
        int width;
        bool shown;
    };
    // 999 and 1000 sit on either side of the limit. The order also takes the summary through both
    // changes: the window opens at 1280, hides it at 999, shows it at 1000 and hides it again at
    // 700.
    for (const Case& c : {Case{999, false}, Case{1000, true}, Case{1400, true}, Case{700, false}}) {
        window->resize(c.width, 900);
        processEvents();
        // The cases give window widths while the limit is about the display's. They are only the
        // same number as long as the display spans the whole window.
        ASSERT_EQ(display->width(), c.width);
        EXPECT_EQ(window->content()->contentWidth(), c.width);
        EXPECT_EQ(summary->isVisible(), c.shown) << c.width;
    }
}

TEST_F(VMRunnerWindowTest, ClosingARunningMachinesWindowAsksFirst) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    // A QPointer, because the confirmed close below deletes the window and the test then checks
    // that it is gone.
    QPointer<VMRunnerWindow> window = open(ubuntu);
    TestVirtualMachine* machine = engine.lastMachine();

    // The close is refused and the question opened in its place. The call returns at once instead
    // of waiting for an answer, so the test can go on to look at the dialog.
    EXPECT_FALSE(window->close());
    auto* dialog = window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(),
              QStringLiteral("Do you want to suspend “Ubuntu” before closing its window?"));
    EXPECT_EQ(
        dialog->informativeText(),
        QStringLiteral("Suspend saves the virtual machine’s whole state and closes this window; "
                       "Resume goes on where it was. Shut Down asks the guest to power off and "
                       "closes the window once it has. Force Stop powers it off — unsaved work "
                       "in the guest may be lost."));
    // Pressing Enter takes the default button, so it has to be the choice that loses no work.
    EXPECT_EQ(dialog->defaultButton()->objectName(), QStringLiteral("suspendButton"));
    EXPECT_TRUE(window->content()->isConfirmingClose());

    clickButton(dialog, QStringLiteral("cancelButton"));
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->content()->isConfirmingClose());
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::running());

    EXPECT_FALSE(window->close());  // asks again
    // Looked up anew, since the second close asks with its own question and the earlier pointer
    // may no longer be valid.
    dialog = window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation"));
    ASSERT_NE(dialog, nullptr);
    clickButton(dialog, QStringLiteral("confirmButton"));
    EXPECT_FALSE(window);  // closed (and deleted) at once
    // In this dialog the confirm button is Force Stop: the engine's stop was called, not a request
    // to the guest.
    EXPECT_EQ(machine->stopCount(), 1);
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::stopped());
}

TEST_F(VMRunnerWindowTest, SuspendFromTheCloseQuestionClosesOnceSavedAndReopeningResumes) {
    // Holds the save open, to look at the time between choosing Suspend and the state being on
    // disk.
    engine.machineScript.completesSaveAutomatically = false;
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    QPointer<VMRunnerWindow> window = open(ubuntu);
    EXPECT_FALSE(window->close());
    clickButton(window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation")),
                QStringLiteral("suspendButton"));
    processEvents();
    ASSERT_TRUE(window) << "open until the state is saved";
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::suspending());
    EXPECT_EQ(overlayTitle(window), QStringLiteral("Suspending…"));
    EXPECT_FALSE(window->close()) << "closing while saving waits for the save";
    // Suspending already leads to a close, so trying to close again neither closes early nor asks
    // a second time.
    EXPECT_EQ(window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation")), nullptr);

    engine.lastMachine()->completeSave();
    processEvents();
    EXPECT_FALSE(window);
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::suspended());

    window = open(ubuntu);
    // Proves that reopening resumed: a plain boot would also end in running, but without having
    // been restored from the bundle's saved state.
    EXPECT_EQ(engine.lastMachine()->restoredFrom(), ubuntu.bundle.savedStatePath());
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::running());
}

TEST_F(VMRunnerWindowTest, ASuspendedWindowOffersResumeAndAFailedSaveSaysWhy) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    window->findChild<QAction*>(QStringLiteral("suspendAction"))->trigger();
    processEvents();
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::suspended());
    EXPECT_EQ(visibleButtons(window),
              (QStringList{QStringLiteral("Resume"), QStringLiteral("Discard Saved State…")}));
    EXPECT_EQ(overlayTitle(window), QStringLiteral("Suspended"));

    // The same action serves for Start and Resume; only its text follows the state.
    window->findChild<QAction*>(QStringLiteral("startAction"))->trigger();
    processEvents();
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::running());
    // A resumed machine goes on changing its disk, so the old state no longer fits it and must not
    // be there for a later start.
    EXPECT_FALSE(ubuntu.bundle.hasSavedState());

    // Set on the machine itself, not on the engine's script, because this machine has already been
    // made and is the one that will save.
    engine.lastMachine()->script().saveError =
        Error(QStringLiteral("test"), 28, QStringLiteral("No space left on device."));
    window->findChild<QAction*>(QStringLiteral("suspendAction"))->trigger();
    processEvents();
    // A failed save must not cost the user the session: the machine goes back to running rather
    // than to failed or stopped.
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::running());
    auto* note = window->findChild<QMessageBox*>(QStringLiteral("suspendFailedDialog"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->informativeText(),
              QStringLiteral("No space left on device. The virtual machine is still running."));
}

TEST_F(VMRunnerWindowTest, ASavedStateFromElsewhereIsNotResumedAndIsDiscardedFromTheWindow) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    // Any content this program did not save will do. It makes hasSavedState() true, so opening the
    // window tries to resume instead of booting.
    ubuntu.bundle.writeFile(VMBundle::savedStateFileName, "from elsewhere");
    VMRunnerWindow* window = open(ubuntu);
    processEvents();
    EXPECT_EQ(instanceOf(ubuntu)->state(),
              VMRunState::failed(VMError::foreignSavedState().localizedDescription()));
    EXPECT_EQ(engine.lastMachine(), nullptr) << "the state reached no engine";
    EXPECT_EQ(overlayTitle(window), kStopped);
    // Resume stays on offer even though the machine failed, because the saved state is still in
    // the bundle. Discarding it is the way back to a plain Start.
    EXPECT_EQ(visibleButtons(window),
              (QStringList{QStringLiteral("Resume"), QStringLiteral("Discard Saved State…")}));

    window->findChild<QAction*>(QStringLiteral("discardSavedStateAction"))->trigger();
    clickButton(window->findChild<QMessageBox*>(QStringLiteral("confirmDiscardSavedStateDialog")),
                QStringLiteral("confirmButton"));
    processEvents();
    EXPECT_FALSE(ubuntu.bundle.hasSavedState());
    // Discarding also clears the failure, which was about that file alone. Nothing is started by
    // it.
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::stopped());
    EXPECT_EQ(visibleButtons(window), QStringList{QStringLiteral("Start")});
}

// The gentler way out: the guest is asked to shut down, and the window goes once it has.
TEST_F(VMRunnerWindowTest, TheCloseQuestionOffersShutDown) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    QPointer<VMRunnerWindow> window = open(ubuntu);
    TestVirtualMachine* machine = engine.lastMachine();
    EXPECT_FALSE(window->close());
    clickButton(window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation")),
                QStringLiteral("shutDownButton"));
    // A request to the guest and no forced stop: the two counters keep the gentle way apart from
    // the confirm button's.
    EXPECT_EQ(machine->requestStopCount(), 1);
    EXPECT_EQ(machine->stopCount(), 0);
    ASSERT_TRUE(window) << "the window waits for the guest";
    EXPECT_TRUE(window->isVisible());

    machine->guestStops();
    processEvents();
    EXPECT_FALSE(window);
}

// A guest that ignores the request: the window says so, and after a while suggests Force Stop.
TEST_F(VMRunnerWindowTest, AnUnheededShutDownIsShownThenForceStopIsSuggested) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    TestVirtualMachine* machine = engine.lastMachine();
    ShutdownNotice* notice = window->content()->shutdownNotice();
    // Shortens the wait for the suggestion. The 5000 ms further down is only an upper limit, as
    // qWaitFor() returns as soon as the condition holds.
    notice->setSuggestionDelay(std::chrono::milliseconds(50));
    EXPECT_FALSE(notice->isVisible());

    window->findChild<QAction*>(QStringLiteral("shutDownAction"))->trigger();
    processEvents();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("The guest was asked to shut down and has not yet."));
    // The notice comes in two steps: first it only reports the request, then after the delay it
    // offers Force Stop.
    EXPECT_FALSE(notice->suggestsForceStop());

    EXPECT_TRUE(QTest::qWaitFor([&] { return notice->suggestsForceStop(); }, 5000));
    EXPECT_TRUE(notice->text().contains(QStringLiteral("Force Stop")));
    // The notice's button is no shortcut past the question: it opens the same confirmation as the
    // toolbar's action.
    notice->findChild<QAbstractButton*>(QStringLiteral("shutdownNoticeForceStop"))->click();
    clickButton(window->findChild<QMessageBox*>(QStringLiteral("forceStopConfirmation")),
                QStringLiteral("confirmButton"));
    EXPECT_EQ(machine->stopCount(), 1);
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::stopped());
    EXPECT_FALSE(notice->isVisible());
}

TEST_F(VMRunnerWindowTest, ConfirmedCloseOrForceStopEndsAStartingMachine) {
    engine.machineScript.completesStartAutomatically = false;
    // Each name is used twice: as the object name of the dialog to expect and as the name of the
    // machine, which gives each pass a machine of its own.
    for (const char* way : {"closeConfirmation", "forceStopConfirmation"}) {
        SCOPED_TRACE(way);
        const VMListing ubuntu = addMachine(QString::fromLatin1(way));
        QPointer<VMRunnerWindow> window = open(ubuntu);
        TestVirtualMachine* machine = engine.lastMachine();
        ASSERT_EQ(instanceOf(ubuntu)->state(), VMRunState::starting());

        if (QLatin1String(way) == QLatin1String("closeConfirmation"))
            EXPECT_FALSE(window->close());
        else
            window->findChild<QAction*>(QStringLiteral("forceStopAction"))->trigger();
        auto* dialog = window->findChild<QMessageBox*>(QString::fromLatin1(way));
        ASSERT_NE(dialog, nullptr);
        clickButton(dialog, QStringLiteral("confirmButton"));
        processEvents();
        EXPECT_EQ(machine->stopCount(), 1);
        // Asks the engine's machine as well as the instance. An instance that merely reported
        // stopped could hide a start still going on underneath.
        EXPECT_EQ(machine->state(), VirtualMachine::State::stopped) << "nothing boots on";
        EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::stopped());
        // After Force Stop the window is still open and must go before the next pass. After the
        // confirmed close the QPointer is already null and this does nothing.
        delete window.data();
    }
}

TEST_F(VMRunnerWindowTest, AStoppingMachineCountsAsRunningWhenClosing) {
    engine.machineScript.completesStopAutomatically = false;
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    window->findChild<QAction*>(QStringLiteral("shutDownAction"))->trigger();
    processEvents();
    ASSERT_EQ(instanceOf(ubuntu)->state(), VMRunState::stopping());
    // The guest may never obey the request, so a stopping machine is still alive and its window
    // must ask as it does for a running one.
    EXPECT_FALSE(window->close());
    EXPECT_NE(window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation")), nullptr);
}

TEST_F(VMRunnerWindowTest, ClosingAStoppedMachinesWindowKeepsItsInstance) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    QPointer<VMRunnerWindow> window = open(ubuntu);
    engine.lastMachine()->guestStops();
    processEvents();
    EXPECT_TRUE(window->close());
    processEvents();
    EXPECT_FALSE(window);
    // The runner owns the instance, not the window, so it outlives the close.
    ASSERT_TRUE(instanceOf(ubuntu));

    open(ubuntu);  // reopening starts it again
    // The kept instance starts afresh: the engine makes a second machine instead of reusing the
    // one that stopped.
    EXPECT_EQ(engine.machines().size(), 2u);
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::running());
}

TEST_F(VMRunnerWindowTest, ForceStopAsksThenStops) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    TestVirtualMachine* machine = engine.lastMachine();

    window->findChild<QAction*>(QStringLiteral("forceStopAction"))->trigger();
    auto* dialog = window->findChild<QMessageBox*>(QStringLiteral("forceStopConfirmation"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), QStringLiteral("Do you want to force “Ubuntu” to power off?"));
    EXPECT_EQ(dialog->informativeText(),
              QStringLiteral("Unsaved work in the guest may be lost — this is like pulling the "
                             "plug."));
    EXPECT_TRUE(window->content()->isConfirmingForceStop());
    clickButton(dialog, QStringLiteral("cancelButton"));
    // Cancel must leave the machine untouched, and also clear the flag so that the question can be
    // asked again.
    EXPECT_EQ(machine->stopCount(), 0);
    EXPECT_FALSE(window->content()->isConfirmingForceStop());

    window->findChild<QAction*>(QStringLiteral("forceStopAction"))->trigger();
    clickButton(window->findChild<QMessageBox*>(QStringLiteral("forceStopConfirmation")),
                QStringLiteral("confirmButton"));
    EXPECT_EQ(machine->stopCount(), 1);
    EXPECT_EQ(instanceOf(ubuntu)->state(), VMRunState::stopped());
    EXPECT_TRUE(window->isVisible());  // only the close dialog closes the window
}

TEST_F(VMRunnerWindowTest, InstalledMachineHasItsInstallerEjectedWhenItStops) {
    const VMListing installed = addMachine(QStringLiteral("Installed"));
    // 2 << 30 is 2,147,483,648 bytes, or 2 GiB, one more than a 32-bit int can hold; hence the
    // shift is done on an off_t.
    allocateDisk(installed, off_t{2} << 30);
    const VMListing fresh = addMachine(QStringLiteral("Fresh"));

    VMRunnerWindow* window = open(installed);
    open(fresh);
    // Holding the old instance keeps its memory in use, so the comparison after the restart cannot
    // be fooled by a new instance at the same address.
    const auto installedInstance = instanceOf(installed);
    const auto freshInstance = instanceOf(fresh);
    // The disk and the installer. After the eject the last check of this test finds one device.
    EXPECT_EQ(engine.machines().at(0)->configuration().storageDevices.size(), 2u);

    // The engine lists its machines in the order they were started: 0 is Installed, 1 is Fresh.
    // Both guests stop by themselves, which is what lets the installer go.
    engine.machines().at(0)->guestStops();
    engine.machines().at(1)->guestStops();
    processEvents();

    // At least 2 GiB allocated: marked installed, and the instance made with the installer
    // is dropped.
    EXPECT_FALSE(listing(QStringLiteral("Installed")).metadata.needsInstall);
    EXPECT_FALSE(instanceOf(installed));
    EXPECT_FALSE(window->content()->listing().metadata.needsInstall);
    // A sparse disk: still installing, same instance.
    EXPECT_TRUE(listing(QStringLiteral("Fresh")).metadata.needsInstall);
    EXPECT_EQ(instanceOf(fresh), freshInstance);

    // The next Start in the same window boots from the disk alone.
    window->findChild<QAction*>(QStringLiteral("startAction"))->trigger();
    processEvents();
    ASSERT_TRUE(instanceOf(installed));
    EXPECT_NE(instanceOf(installed), installedInstance);
    EXPECT_EQ(instanceOf(installed)->state(), VMRunState::running());
    EXPECT_EQ(engine.lastMachine()->configuration().storageDevices.size(), 1u);
}

// Closing the window forces the machine off, which may cut its installation short: the
// installer stays, also when that stop ends after the window has gone.
TEST_F(VMRunnerWindowTest, ClosingTheWindowOfAnInstallingMachineKeepsItsInstaller) {
    const VMListing installing = addMachine(QStringLiteral("Installing"));
    // Enough blocks to count as installed in the test above, so the forced stop is the only reason
    // left for keeping the installer.
    allocateDisk(installing, off_t{2} << 30);
    // Keeps the forced stop unfinished, so that it ends when no window is there to follow it.
    engine.machineScript.completesStopAutomatically = false;
    QPointer<VMRunnerWindow> window = open(installing);
    window->close();
    processEvents();
    clickButton(window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation")),
                QStringLiteral("confirmButton"));
    processEvents();
    // Unlike Shut Down and Suspend, a forced close does not wait for the machine to reach its end.
    ASSERT_FALSE(window);
    EXPECT_TRUE(listing(QStringLiteral("Installing")).metadata.needsInstall) << "still stopping";

    engine.lastMachine()->completeStop();
    processEvents();
    EXPECT_EQ(instanceOf(installing)->state(), VMRunState::stopped());
    EXPECT_TRUE(listing(QStringLiteral("Installing")).metadata.needsInstall);
}

TEST_F(VMRunnerWindowTest, DisplayIsSizedToTheMachinesProportions) {
    MachineOptions options;
    options.width = 1280;
    options.height = 800;
    options.dynamicResolution = true;
    VMRunnerWindow* window = open(addMachine(QStringLiteral("Wide"), options));
    processEvents();
    auto* host = window->findChild<VirtualMachineHostView*>();
    const QSize display = host->size();
    // 1280 by 800 is a ratio of 1.6, so a display 760 high should be about 1216 wide. The small
    // tolerance leaves room for rounding to whole pixels.
    EXPECT_NEAR(double(display.width()) / display.height(), 1280.0 / 800.0, 0.01);
    EXPECT_TRUE(host->displayView()->automaticallyReconfiguresDisplay());
    EXPECT_EQ(host->displayView()->virtualMachine(), engine.lastMachine());
}

TEST_F(VMRunnerWindowTest, FullScreenKeyTogglesFullScreenAndStaysWithTheDesktop) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMRunnerWindow* window = open(ubuntu);
    auto* view = window->findChild<VirtualMachineView*>();
    ASSERT_NE(view, nullptr);
    // Some other shortcut of the window: the guest takes it only in full screen.
    int closes = 0;
    auto* closeAction = new QAction(window);
    closeAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(closeAction, &QAction::triggered, [&] { ++closes; });
    window->addAction(closeAction);
    // Shortcuts fire only in the active window, and the keys go to the view. Without activation
    // and focus, the count of closes would say nothing about who took Ctrl+W.
    QApplication::setActiveWindow(window);
    view->setFocus();
    processEvents();

    // In full screen the guest takes Ctrl+W; F11 still brings the window back.
    for (const auto& [fullScreen, closesAfter] : {std::pair{true, 0}, std::pair{false, 1}}) {
        // The first pass enters full screen, where Ctrl+W goes to the guest and `closes` stays 0.
        // The second leaves it, and the same key now triggers the window's action, giving 1. The
        // count is not reset between passes.
        QTest::keyClick(view, Qt::Key_F11);
        processEvents();
        EXPECT_EQ(window->isFullScreen(), fullScreen);
        EXPECT_EQ(view->capturesSystemKeys(), fullScreen);
        QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);
        EXPECT_EQ(closes, closesAfter);
    }
}

// In full screen the guest has the whole screen: the toolbar floats over it, shown while the
// pointer is at the top edge, and showing it does not resize the display.
TEST_F(VMRunnerWindowTest, FullScreenHidesTheToolbarUntilThePointerReachesTheTop) {
    VMRunnerWindow* window = open(addMachine(QStringLiteral("Ubuntu")));
    auto* toolbar = window->findChild<QToolBar*>(QStringLiteral("runnerToolbar"));
    auto* display = window->findChild<QWidget*>(QStringLiteral("displayArea"));
    auto* view = window->findChild<VirtualMachineView*>();
    // Sends the move straight to the view, so the test does not depend on where the real pointer
    // is. `y` counts from the view's own top edge, and no button is held.
    auto moveTo = [&](int y) {
        QMouseEvent move(QEvent::MouseMove, QPointF(100, y), view->mapToGlobal(QPointF(100, y)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
        processEvents();
    };
    ASSERT_TRUE(toolbar->isVisible());

    window->setWindowState(Qt::WindowFullScreen);
    processEvents();
    EXPECT_FALSE(toolbar->isVisible());
    // The display starts at the window's very corner and fills it, so the hidden toolbar leaves no
    // empty strip.
    EXPECT_EQ(display->mapTo(window, QPoint()), QPoint(0, 0));
    EXPECT_EQ(display->size(), window->size());
    const QSize fullSize = display->size();

    moveTo(0);
    EXPECT_TRUE(toolbar->isVisible());
    EXPECT_EQ(toolbar->geometry().top(), 0);
    EXPECT_EQ(display->size(), fullSize) << "the toolbar floats over the guest";
    moveTo(toolbar->height() / 2);  // still over the toolbar's strip
    EXPECT_TRUE(toolbar->isVisible());
    moveTo(300);
    // Hiding may come some time after the pointer has left, so this waits for it instead of
    // checking at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !toolbar->isVisible(); }, 3000));

    window->setWindowState(Qt::WindowNoState);
    processEvents();
    EXPECT_TRUE(toolbar->isVisible());
    // Back in a normal window the toolbar takes up room again: the display begins right below it
    // instead of underneath it.
    EXPECT_EQ(display->mapTo(window, QPoint()).y(), toolbar->height());
}
