/*
 * Drives the detail pane as a user would, against a real library on disk and a scripted engine. A
 * test writes a bundle, shows a pane for it, triggers actions or buttons found by object name, and
 * then compares the pane's labels and dialogs with the runner, the engine machine and the files in
 * the bundle. Changes reach the pane through queued events, so checks usually follow
 * processEvents(). Where the script withholds a completion, the test supplies it through
 * engineMachine(), which lets it look at states that would otherwise pass too quickly.
 */
#include "UITestFixture.h"
#include "library/LocalChoices.h"

#include "ui/common/FormSection.h"
#include "ui/common/Palette.h"
#include "ui/common/SymbolLabel.h"
#include "ui/main/VMDetailView.h"
#include "ui/sheets/EditVMSheet.h"
#include "ui/sheets/GuestAccessWidgets.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace {

// Adds the pane's own helpers to the fixture. `selected` stays empty unless the pane writes
// through the selection binding, so a test can prove that the pane left the selection alone.
class VMDetailViewTest : public UITestFixture {
protected:
    // The pane is really shown, because isVisible() is false for every child of a hidden parent,
    // and it has a fixed size so that wrapped text is laid out at a known width. The caller owns
    // it; as a local it is gone before TearDown() releases the runner and library it uses.
    std::unique_ptr<VMDetailView> makePane(const VMListing& listing) {
        auto pane = std::make_unique<VMDetailView>(environment(), listing, selection());
        pane->resize(600, 700);
        pane->show();
        processEvents();
        return pane;
    }

    SelectionBinding selection() {
        return {[this](const std::optional<QUrl>& url) { selected = url; }};
    }

    // A label that does not exist gives "<missing>", so the comparison fails with a readable text
    // instead of a crash. A label that exists but is hidden still gives its text; rowVisible() is
    // the check for that.
    static QString value(VMDetailView& pane, const char* name) {
        auto* label = pane.findChild<QLabel*>(QLatin1String(name));
        return label ? label->text() : QStringLiteral("<missing>");
    }

    // Null when no action has that object name. The callers use the result unchecked, so a renamed
    // action has to be renamed in these tests too.
    static QAction* action(VMDetailView& pane, const char* name) {
        return pane.findChild<QAction*>(QLatin1String(name));
    }

    /// The visible buttons of the first toolbar group, in order.
    static QStringList firstGroup(VMDetailView& pane) {
        // The result follows the order of the names below and holds the actions' texts, not their
        // object names, so expected lists such as "Shut Down", "Suspend", "Force Stop" must be
        // written in this order.
        QStringList shown;
        for (const char* name : {"runAction", "shutDownAction", "suspendAction", "forceStopAction",
                                 "discardSavedStateAction"}) {
            if (action(pane, name)->isVisible()) shown << action(pane, name)->text();
        }
        return shown;
    }

    // False both when the label is missing and when the label or a parent of it is hidden, so it
    // also works for rows that are hidden as a whole.
    static bool rowVisible(VMDetailView& pane, const char* valueName) {
        auto* label = pane.findChild<QLabel*>(QLatin1String(valueName));
        return label && label->isVisible();
    }

    std::optional<QUrl> selected;
};

// Each row of the table becomes a machine in the same library, so the names must differ. Together
// the rows cover the singular "1 Core", rounding, the change of unit, a missing disk image and a
// macOS guest.
TEST_F(VMDetailViewTest, RowValues) {
    struct Case {
        const char* name;
        MachineOptions options;
        const char* compute;
        const char* memory;
        const char* storage;
        const char* display;
        const char* resolution;  // null: no Resolution row
    };
    MachineOptions one;
    one.cpuCount = 1;
    one.memorySizeInBytes = 4 * bytesPerGB;
    one.dynamicResolution = true;
    MachineOptions odd;
    odd.cpuCount = 4;
    // One and a half GB is expected to read "2 GB": the memory row shows whole gigabytes, rounded.
    odd.memorySizeInBytes = bytesPerGB + bytesPerGB / 2;
    odd.width = 1000;
    odd.height = 700;
    // 1024 GB is the point where the storage row is expected to change to "1 TB".
    odd.diskBytes = 1024 * bytesPerGB;
    MachineOptions noDisk;
    noDisk.cpuCount = 0;
    // Without a disk image there is no size to show, and the storage row is expected to hold a
    // dash rather than a zero.
    noDisk.diskBytes = std::nullopt;
    MachineOptions mac;
    mac.guestOS = GuestOS::macOS;
    // Switched on to show that the guest system decides: the Resolution row stays hidden for macOS
    // even with dynamic resolution set.
    mac.dynamicResolution = true;
    mac.installerFileName.clear();
    mac.width = 5120;
    mac.height = 2880;
    const Case cases[] = {
        {"One", one, "1 Core", "4 GB", "64 GB", "1920 × 1080", "Matches window"},
        {"Odd", odd, "4 Cores", "2 GB", "1 TB", "1000 × 700", "Fixed"},
        {"No Disk", noDisk, "0 Cores", "4 GB", "—", "1920 × 1080", "Fixed"},
        {"Mac", mac, "2 Cores", "4 GB", "64 GB", "5120 × 2880", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pane = makePane(addMachine(QString::fromUtf8(c.name), c.options));
        EXPECT_EQ(value(*pane, "nameValue"), QString::fromUtf8(c.name));
        EXPECT_EQ(value(*pane, "guestOSValue"), c.options.guestOS == GuestOS::linux
                                                    ? QStringLiteral("Linux")
                                                    : QStringLiteral("macOS"));
        EXPECT_EQ(value(*pane, "computeValue"), QString::fromUtf8(c.compute));
        EXPECT_EQ(value(*pane, "memoryValue"), QString::fromUtf8(c.memory));
        EXPECT_EQ(value(*pane, "storageValue"), QString::fromUtf8(c.storage));
        EXPECT_EQ(value(*pane, "displayValue"), QString::fromUtf8(c.display));
        EXPECT_EQ(rowVisible(*pane, "resolutionValue"), c.resolution != nullptr);
        if (c.resolution) {
            EXPECT_EQ(value(*pane, "resolutionValue"), QString::fromUtf8(c.resolution));
        }
        EXPECT_EQ(pane->window()->windowTitle(), QStringLiteral("Halvern"));
    }
}

// The notice comes from the engine, not from the machine: the same listing is shown twice, and
// only the engine's text changes between the two panes.
TEST_F(VMDetailViewTest, SaysOnceWhyMachinesAreSlowOnlyWhenTheEngineDoes) {
    const VMListing listing = addMachine(QStringLiteral("Debian"));
    {
        // This pane lives in its own block, so it is destroyed before the second one is made. The
        // label must not exist at all here, which is stricter than being hidden.
        auto pane = makePane(listing);
        EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("performanceNotice")), nullptr);
    }
    // As long as the advice gets: every line of it shows, none cut off.
    const QString notice =
        QStringLiteral("Slow: ") + QStringLiteral("the advice goes on. ").repeated(20);
    // "Slow: " and twenty repeats of a twenty-character sentence make 406 characters, far more
    // than one line of a pane 600 pixels wide can hold, so the label has to wrap.
    engine.scriptedPerformanceNotice = notice;
    auto pane = makePane(listing);
    const QList<QLabel*> notices = pane->findChildren<QLabel*>(QStringLiteral("performanceNotice"));
    // Asks for all labels of that name, since findChild() would stop at the first and miss a
    // repeated notice.
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices.front()->isVisible());
    EXPECT_EQ(notices.front()->text(), notice);
    QApplication::processEvents();
    // heightForWidth() is the height the wrapped text needs at the label's present width. A
    // smaller actual height would mean that the last lines are cut off.
    EXPECT_GE(notices.front()->height(), notices.front()->heightForWidth(notices.front()->width()));
}

// For a Linux guest with an installer path, needsInstall picks the button. While it is true, Eject
// is offered even if the file has gone; once it is false, Reattach is offered only if there is a
// file to attach. Without a path, or for a macOS guest, the section is hidden.
TEST_F(VMDetailViewTest, InstallerSectionFollowsGuestPathNeedsInstallAndFile) {
    struct Case {
        const char* name;
        GuestOS guestOS;
        bool hasPath;
        bool needsInstall;
        bool fileExists;
        const char* button;  // null: no section
        bool chosenHere = true;
    };
    const Case cases[] = {
        {"Installing", GuestOS::linux, true, true, true, "Eject Installer"},
        {"Downloaded", GuestOS::linux, true, true, true, "Eject Installer", false},
        {"Installing Gone", GuestOS::linux, true, true, false, "Eject Installer"},
        {"Installed", GuestOS::linux, true, false, true, "Reattach Installer"},
        {"Installed Gone", GuestOS::linux, true, false, false, nullptr},
        {"No Path", GuestOS::linux, false, true, false, nullptr},
        {"Mac", GuestOS::macOS, true, true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineOptions options;
        options.guestOS = c.guestOS;
        options.needsInstall = c.needsInstall;
        // An empty name makes addMachine() leave the installer path unset, which is how the "No
        // Path" case comes about.
        options.installerFileName = c.hasPath ? QString::fromUtf8(c.name) + ".iso" : QString();
        options.writeInstallerFile = c.fileExists;
        options.installerChosenHere = c.chosenHere;
        auto pane = makePane(addMachine(QString::fromUtf8(c.name), options));
        auto* section = pane->findChild<FormSection*>(QStringLiteral("installerSection"));
        EXPECT_EQ(section->isVisible(), c.button != nullptr);
        if (!c.button) continue;
        EXPECT_EQ(section->header(), QStringLiteral("Installer"));
        // A file that has gone says so; where it was is in the tooltip.
        const QString fileName = QString::fromUtf8(c.name) + ".iso";
        // The two remarks are independent of each other: "Installing Gone" gives "Installing
        // Gone.iso (missing)", while "Downloaded", whose file exists but was not chosen here,
        // gives its file name followed by the request to choose it in Edit.
        EXPECT_EQ(value(*pane, "mediaValue"),
                  (c.fileExists ? fileName : fileName + " (missing)") +
                      (c.chosenHere ? "" : " \u2014 not used until you choose it in Edit"));
        EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("mediaValue"))->toolTip(),
                  temp.filePath(fileName));
        auto* eject = pane->findChild<QPushButton*>(QStringLiteral("ejectInstallerButton"));
        auto* reattach = pane->findChild<QPushButton*>(QStringLiteral("reattachInstallerButton"));
        QPushButton* shown = eject->isVisible() ? eject : reattach;
        // Exactly one of the two buttons may show. This also makes the choice of `shown` above
        // sound, since that line takes Reattach whenever Eject is hidden.
        EXPECT_NE(eject->isVisible(), reattach->isVisible());
        EXPECT_EQ(shown->text(), QString::fromUtf8(c.button));
    }
}

// The toolbar, the State row and what is enabled, through a machine's whole run.
TEST_F(VMDetailViewTest, ToolbarAndStateFollowTheRunState) {
    // Start requests now wait for completeStart(), which keeps the machine in "Starting…" long
    // enough to be checked.
    engine.machineScript.completesStartAutomatically = false;
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    auto pane = makePane(ubuntu);
    auto* stateLabel = pane->findChild<SymbolLabel*>(QStringLiteral("stateLabel"));
    auto* eject = pane->findChild<QPushButton*>(QStringLiteral("ejectInstallerButton"));

    struct Expected {
        const char* step;
        QStringList firstGroup;
        const char* state;
        const char* symbol;
        bool editable;
    };
    // Compares everything that depends on the run state in one go. Edit, Delete and Eject share
    // the one `editable` flag, as all three change the machine and must be refused while it is
    // active; Edit and Delete stay visible all the same.
    auto check = [&](const Expected& e) {
        SCOPED_TRACE(e.step);
        processEvents();
        EXPECT_EQ(firstGroup(*pane), e.firstGroup);
        EXPECT_EQ(value(*pane, "stateValue"), QString::fromUtf8(e.state));
        EXPECT_EQ(stateLabel->symbol(), QString::fromUtf8(e.symbol));
        EXPECT_EQ(stateLabel->text(), QStringLiteral("State"));
        EXPECT_EQ(action(*pane, "editAction")->isEnabled(), e.editable);
        EXPECT_EQ(action(*pane, "deleteAction")->isEnabled(), e.editable);
        EXPECT_EQ(eject->isEnabled(), e.editable);
        EXPECT_TRUE(action(*pane, "editAction")->isVisible());
        EXPECT_TRUE(action(*pane, "deleteAction")->isVisible());
        // Red only while it can be pressed: disabled, Delete must look disabled.
        auto* deleteButton = pane->findChild<QWidget*>(QStringLiteral("deleteActionButton"));
        // The palette is read from the colour group the button is drawn with. With `editable`
        // false the Disabled group is examined, and the comparison with the error colour must come
        // out false as well.
        const QPalette::ColorGroup group = e.editable ? QPalette::Active : QPalette::Disabled;
        EXPECT_EQ(
            deleteButton->palette().color(group, QPalette::ButtonText) == palette_roles::errorColor,
            e.editable);
    };

    check({"no instance", {"Run"}, "Stopped", "stop.circle", true});
    EXPECT_TRUE(runner->instances().isEmpty()) << "looking at the state must create nothing";

    action(*pane, "runAction")->trigger();
    check({"starting", {"Force Stop"}, "Starting…", "clock", false});
    // The runner window is asked for as soon as Run is pressed, while the start is still pending.
    EXPECT_EQ(openedRunnerWindows, QList<QUrl>{ubuntu.bundle.url});

    engineMachine(ubuntu.bundle.url)->completeStart();
    check({"running", {"Shut Down", "Suspend", "Force Stop"}, "Running", "play.circle", false});

    action(*pane, "shutDownAction")->trigger();
    // Shut Down only asks the guest. The machine stays in "Stopping…" until guestStops() plays the
    // guest's part, and a second press has to send a second request instead of being swallowed.
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->requestStopCount(), 1);
    // Until the guest obeys, Shut Down can be pressed again.
    check({"stopping", {"Shut Down", "Force Stop"}, "Stopping…", "clock", false});
    action(*pane, "shutDownAction")->trigger();
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->requestStopCount(), 2);

    engineMachine(ubuntu.bundle.url)->guestStops();
    check({"stopped", {"Run"}, "Stopped", "stop.circle", true});

    // The next start now fails by itself. A failed machine counts as stopped: Run is offered
    // again, and editing, deleting and ejecting are allowed.
    engine.machineScript.startError = Error(QStringLiteral("Test"), 1, QStringLiteral("No way."));
    engine.machineScript.completesStartAutomatically = true;
    action(*pane, "runAction")->trigger();
    check({"failed", {"Run"}, "Stopped (failed to start)", "exclamationmark.triangle", true});

    // Force Stop while starting ends the start instead of letting it boot on.
    engine.machineScript.startError.reset();
    // The start is withheld once more, so that Force Stop meets a machine that has not finished
    // booting.
    engine.machineScript.completesStartAutomatically = false;
    action(*pane, "runAction")->trigger();
    check({"starting again", {"Force Stop"}, "Starting…", "clock", false});
    action(*pane, "forceStopAction")->trigger();
    processEvents();
    clickButton(findWindow<QMessageBox>(QStringLiteral("confirmForceStopDialog")),
                QStringLiteral("confirmButton"));
    check({"force-stopped while starting", {"Run"}, "Stopped", "stop.circle", true});
    // Asks the engine's machine itself, because the pane could say "Stopped" while the start went
    // on behind it.
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->state(), VirtualMachine::State::stopped);
}

// Follows a machine through suspend, resume, suspend again and discard. The saved state in the
// bundle is what counts: it outlives the runner's instance, blocks changes to the hardware and the
// installer, and goes away only after a confirmed discard.
TEST_F(VMDetailViewTest, ASuspendedMachineResumesRefusesEditingAndDiscardsOnlyWhenConfirmed) {
    // Holds the save open, so that "Suspending…" can be seen before completeSave() ends it.
    engine.machineScript.completesSaveAutomatically = false;
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    auto pane = makePane(ubuntu);
    auto* eject = pane->findChild<QPushButton*>(QStringLiteral("ejectInstallerButton"));
    action(*pane, "runAction")->trigger();
    processEvents();

    action(*pane, "suspendAction")->trigger();
    processEvents();
    EXPECT_EQ(value(*pane, "stateValue"), QStringLiteral("Suspending…"));
    EXPECT_EQ(firstGroup(*pane), QStringList{"Force Stop"});
    engineMachine(ubuntu.bundle.url)->completeSave();
    processEvents();
    EXPECT_EQ(value(*pane, "stateValue"), QStringLiteral("Suspended"));
    EXPECT_EQ(pane->findChild<SymbolLabel*>(QStringLiteral("stateLabel"))->symbol(),
              QStringLiteral("pause.circle"));
    EXPECT_EQ(firstGroup(*pane), (QStringList{"Run", "Discard Saved State…"}));
    // Deleting is allowed because the saved state goes with the machine. Ejecting is not, as the
    // next check shows.
    EXPECT_TRUE(action(*pane, "deleteAction")->isEnabled());
    EXPECT_FALSE(eject->isEnabled()) << "the installer waits until the state is gone";
    EXPECT_TRUE(eject->toolTip().contains(QStringLiteral("suspended")));

    // A new pane, as after a restart, sees it from the bundle alone.
    runner->removeInstance(ubuntu.bundle.url);
    pane = makePane(ubuntu);
    // Assigning the new pane destroyed the old one and its children, so the earlier button pointer
    // must be looked up again before it is used.
    eject = pane->findChild<QPushButton*>(QStringLiteral("ejectInstallerButton"));
    EXPECT_EQ(value(*pane, "stateValue"), QStringLiteral("Suspended"));

    // trigger() does nothing on a disabled action, so the refusal below also shows that Edit stays
    // enabled for a suspended machine. The user gets an explanation instead of a dead button, and
    // no sheet is opened.
    action(*pane, "editAction")->trigger();
    processEvents();
    auto* refusal = pane->findChild<QMessageBox*>(QStringLiteral("editRefusedDialog"));
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(refusal->informativeText().contains(QStringLiteral("processors, memory")));
    EXPECT_EQ(pane->findChild<EditVMSheet*>(), nullptr);
    clickButton(refusal, QStringLiteral("okButton"));

    action(*pane, "runAction")->trigger();
    processEvents();
    // Shows that Run restored from the file in the bundle; a fresh boot would end in "Running"
    // just the same.
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->restoredFrom(), ubuntu.bundle.savedStatePath());
    EXPECT_EQ(value(*pane, "stateValue"), QStringLiteral("Running"));

    action(*pane, "suspendAction")->trigger();
    engineMachine(ubuntu.bundle.url)->completeSave();
    processEvents();
    action(*pane, "discardSavedStateAction")->trigger();
    // Looked up without draining events first: the question must exist by the time trigger()
    // returns.
    auto* question =
        pane->findChild<QMessageBox*>(QStringLiteral("confirmDiscardSavedStateDialog"));
    ASSERT_NE(question, nullptr);
    clickButton(question, QStringLiteral("cancelButton"));
    // Checked on the bundle rather than in the pane, since a cancelled discard must leave the
    // saved file where it is.
    EXPECT_TRUE(ubuntu.bundle.hasSavedState());
    action(*pane, "discardSavedStateAction")->trigger();
    clickButton(pane->findChild<QMessageBox*>(QStringLiteral("confirmDiscardSavedStateDialog")),
                QStringLiteral("confirmButton"));
    processEvents();
    EXPECT_FALSE(ubuntu.bundle.hasSavedState());
    EXPECT_EQ(value(*pane, "stateValue"), QStringLiteral("Stopped"));
    // With the state gone the installer can be ejected again, and the same pane has to notice this
    // without being rebuilt.
    EXPECT_TRUE(eject->isEnabled());
}

// Covers all seven actions, hidden ones included, because an action such as Suspend appears only
// later in a run and needs its symbol and tooltip ready by then.
TEST_F(VMDetailViewTest, ToolbarButtonsHaveSymbolsAndTooltips) {
    auto pane = makePane(addMachine(QStringLiteral("Ubuntu")));
    for (const char* name : {"runAction", "shutDownAction", "suspendAction", "forceStopAction",
                             "discardSavedStateAction", "editAction", "deleteAction"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(action(*pane, name)->icon().isNull());
        EXPECT_FALSE(action(*pane, name)->toolTip().isEmpty());
        // Qt uses an action's text as its tooltip when none is set, so a tooltip that is merely
        // not empty proves nothing. Only a different text shows that one was written.
        EXPECT_NE(action(*pane, name)->toolTip(), action(*pane, name)->text());
    }
    EXPECT_EQ(action(*pane, "deleteAction")->shortcut(), QKeySequence(QKeySequence::Delete));
}

// The expected texts of one confirmation dialog. `title` is compared with the message box's main
// text and `message` with its informative text; the window title is not looked at.
struct DialogCase {
    const char* name;
    const char* objectName;
    const char* title;
    const char* message;
    const char* button;
};

// Opens each of the four dialogs, checks its texts, cancels it (nothing happens), opens it
// again and confirms it, then checks the effect.
TEST_F(VMDetailViewTest, ConfirmationDialogs) {
    // The three cases run in this order on one machine, each starting from the state the one
    // before left: force-stopped, then ejected, then moved to the Trash.
    const DialogCase forceStop{
        "force stop", "confirmForceStopDialog", "Do you want to force “Ubuntu” to power off?",
        "Unsaved work in the guest may be lost — this is like pulling the plug.", "Force Stop"};
    const DialogCase eject{
        "eject", "confirmEjectDialog", "Eject installer media?",
        "The VM will boot from its disk from now on. Your installer file is not deleted.",
        "Eject Installer"};
    const DialogCase trash{"trash", "confirmDeleteDialog", "Move “Ubuntu” to the Trash?",
                           "The virtual machine and its disk image move to the Trash. You can "
                           "restore them until you empty it.",
                           "Move to Trash"};

    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    auto pane = makePane(ubuntu);

    // Opens a dialog and returns it for clickButton(). If it did not appear the result is null,
    // which clickButton() reports as a failure, so the test does not crash on it.
    auto openAndCheck = [&](const DialogCase& c,
                            const std::function<void()>& open) -> QMessageBox* {
        open();
        processEvents();
        auto* box = findWindow<QMessageBox>(QLatin1String(c.objectName));
        EXPECT_NE(box, nullptr) << c.name;
        if (!box) return nullptr;
        EXPECT_EQ(box->text(), QString::fromUtf8(c.title)) << c.name;
        EXPECT_EQ(box->informativeText(), QString::fromUtf8(c.message)) << c.name;
        EXPECT_EQ(box->findChild<QAbstractButton*>(QStringLiteral("confirmButton"))->text(),
                  QString::fromUtf8(c.button))
            << c.name;
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        return box;
    };

    // Force Stop, on a running machine.
    action(*pane, "runAction")->trigger();
    processEvents();
    ASSERT_TRUE(runner->isRunning(ubuntu.bundle.url));
    // `name` has to be captured by value: it is a parameter of this outer lambda and is gone when
    // the inner one runs. The pane outlives both and can be captured by reference.
    auto trigger = [&](const char* name) { return [&, name] { action(*pane, name)->trigger(); }; };
    clickButton(openAndCheck(forceStop, trigger("forceStopAction")),
                QStringLiteral("cancelButton"));
    EXPECT_TRUE(runner->isRunning(ubuntu.bundle.url));
    clickButton(openAndCheck(forceStop, trigger("forceStopAction")),
                QStringLiteral("confirmButton"));
    // The dialog was opened twice but the engine was told to stop once, so the cancelled round
    // never reached it.
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->stopCount(), 1);
    EXPECT_EQ(runner->instances().value(ubuntu.bundle.url)->state(), VMRunState::stopped());

    // Eject: writes needsInstall false, keeps the path, drops the instance.
    auto clickEject = [&] {
        pane->findChild<QPushButton*>(QStringLiteral("ejectInstallerButton"))->click();
    };
    clickButton(openAndCheck(eject, clickEject), QStringLiteral("cancelButton"));
    EXPECT_TRUE(library->listing(ubuntu.bundle.url)->metadata.needsInstall);
    clickButton(openAndCheck(eject, clickEject), QStringLiteral("confirmButton"));
    // Read from the bundle on disk, so the check covers what was saved and not just the library's
    // copy in memory.
    const VMMetadata ejected = ubuntu.bundle.readMetadata();
    EXPECT_FALSE(ejected.needsInstall);
    EXPECT_EQ(ejected.installerMediaPath, ubuntu.metadata.installerMediaPath);
    // Ejecting changes a setting only; the user's installer file stays where it was, as the dialog
    // promises.
    EXPECT_TRUE(QFile::exists(*ubuntu.metadata.installerMediaPath));
    EXPECT_FALSE(runner->instances().contains(ubuntu.bundle.url));

    // Move to Trash.
    clickButton(openAndCheck(trash, trigger("deleteAction")), QStringLiteral("cancelButton"));
    EXPECT_TRUE(library->listing(ubuntu.bundle.url).has_value());
    clickButton(openAndCheck(trash, trigger("deleteAction")), QStringLiteral("confirmButton"));
    EXPECT_FALSE(library->listing(ubuntu.bundle.url).has_value());
    // The Trash lies below XDG_DATA_HOME, which SetUp() pointed into the temporary home. Finding
    // Config.json there shows that the bundle was moved whole and not deleted.
    EXPECT_TRUE(
        QFile::exists(temp.filePath("home/.local/share/Trash/files/Ubuntu.halvern/Config.json")));
    // Permanent deletion is offered only after the Trash has refused, so a successful move must
    // not lead to that question.
    EXPECT_EQ(findWindow<QMessageBox>(QStringLiteral("confirmPermanentDeleteDialog")), nullptr);
    EXPECT_EQ(selected, std::nullopt) << "the pane never changes the selection";
}

// Reattaching loses nothing, so it takes effect at once, without a question. The first half checks
// the change on disk, in the library and in the runner; the second half repeats the click with the
// installer file removed.
TEST_F(VMDetailViewTest, ReattachSetsNeedsInstallWithoutAsking) {
    MachineOptions installed;
    installed.needsInstall = false;
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"), installed);
    runner->instance(ubuntu);  // kept from an earlier run: it must not keep the old settings
    auto pane = makePane(ubuntu);
    pane->findChild<QPushButton*>(QStringLiteral("reattachInstallerButton"))->click();
    processEvents();
    EXPECT_TRUE(ubuntu.bundle.readMetadata().needsInstall);
    EXPECT_TRUE(library->listing(ubuntu.bundle.url)->metadata.needsInstall);
    EXPECT_FALSE(runner->instances().contains(ubuntu.bundle.url));
    // Message boxes are top-level widgets, so going through all of these catches a question or an
    // error under whatever object name.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible());

    // With the file gone the library refuses; the pane shows no message.
    VMMetadata m = ubuntu.bundle.readMetadata();
    // Puts the machine back to "installed" by writing the bundle directly. The library must reload
    // and the pane be given the new listing before the file is removed, so that Reattach is on
    // offer when it is clicked.
    m.needsInstall = false;
    ubuntu.bundle.writeMetadata(m);
    library->reload();
    pane->setListing(*library->listing(ubuntu.bundle.url));
    QFile::remove(*ubuntu.metadata.installerMediaPath);
    pane->findChild<QPushButton*>(QStringLiteral("reattachInstallerButton"))->click();
    processEvents();
    // The refusal must leave the saved setting untouched, not just go unreported.
    EXPECT_FALSE(ubuntu.bundle.readMetadata().needsInstall);
}

TEST_F(VMDetailViewTest, TrashRefusalLeadsToThePermanentDeleteDialog) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    // A file where the Trash folder belongs: no Trash can be made there.
    QFile blocker(temp.filePath("home/.local/share/Trash"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // Closing keeps the empty file on disk, and a folder cannot be created at a path that a file
    // already holds.
    blocker.close();
    auto pane = makePane(ubuntu);

    // The cancelled round has to come first, since the confirmed one removes the machine. Both go
    // through the ordinary Trash question again and meet the same refusal.
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
        action(*pane, "deleteAction")->trigger();
        processEvents();
        clickButton(findWindow<QMessageBox>(QStringLiteral("confirmDeleteDialog")),
                    QStringLiteral("confirmButton"));
        // The first question must be closed before the second appears, so that the user never
        // faces two at once.
        EXPECT_EQ(findWindow<QMessageBox>(QStringLiteral("confirmDeleteDialog")), nullptr);
        auto* box = findWindow<QMessageBox>(QStringLiteral("confirmPermanentDeleteDialog"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QString::fromUtf8("“Ubuntu” can't be moved to the Trash."));
        EXPECT_EQ(box->informativeText(),
                  QStringLiteral("This volume doesn't support the Trash. Permanently deleting the "
                                 "virtual machine and its disk image can't be undone."));
        EXPECT_EQ(box->findChild<QAbstractButton*>(QStringLiteral("confirmButton"))->text(),
                  QStringLiteral("Delete Permanently"));
        clickButton(box,
                    confirm ? QStringLiteral("confirmButton") : QStringLiteral("cancelButton"));
        // Library and disk must agree: after Cancel the machine is still listed and its folder
        // exists, and after confirming both are gone.
        EXPECT_EQ(library->listing(ubuntu.bundle.url).has_value(), !confirm);
        EXPECT_EQ(QDir(ubuntu.bundle.path()).exists(), !confirm);
    }
}

// The name has 240 letters. With ".halvern" the folder name is 248 bytes, which fits the 255 that
// common Linux file systems allow, but adding ".trashinfo" makes 258, so the Trash cannot write
// its record although the machine itself is fine.
TEST_F(VMDetailViewTest, OtherTrashFailuresShowTheirReasonAndKeepTheMachine) {
    // The Trash works, but the .trashinfo record of a 250-byte folder name cannot be named.
    const VMListing machine = addMachine(QString(240, QLatin1Char('a')));
    auto pane = makePane(machine);
    action(*pane, "deleteAction")->trigger();
    processEvents();
    clickButton(findWindow<QMessageBox>(QStringLiteral("confirmDeleteDialog")),
                QStringLiteral("confirmButton"));
    // Permanent deletion is offered when there is no Trash to use. This failure has another cause,
    // so the machine is kept and the user is only told why.
    EXPECT_EQ(findWindow<QMessageBox>(QStringLiteral("confirmPermanentDeleteDialog")), nullptr);
    auto* box = findWindow<QMessageBox>(QStringLiteral("trashFailedDialog"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains(QStringLiteral("couldn't be moved to the Trash.")))
        << box->text().toStdString();
    EXPECT_EQ(box->informativeText(), QStringLiteral("The virtual machine was left where it is."));
    clickButton(box, QStringLiteral("okButton"));
    EXPECT_TRUE(library->listing(machine.bundle.url).has_value());
    EXPECT_TRUE(QDir(machine.bundle.path()).exists());
}

// The variable store is a file in the bundle, so the test plants recognisable bytes in it and sees
// whether they survive Cancel and are replaced after confirming.
TEST_F(VMDetailViewTest, ResetFirmwareSettingsAsksThenRebuildsTheVariableStore) {
    // Keeps the machine in its starting state after run() below, where the button already has to
    // be disabled.
    engine.machineScript.completesStartAutomatically = false;
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    const QString nvram = ubuntu.bundle.filePath(VMBundle::nvramFileName);
    // Opens the file anew at each call, because the reset may replace it. A file that cannot be
    // opened reads as empty.
    const auto nvramContents = [&] {
        QFile file(nvram);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    {
        // The block ends the file's life, which flushes and closes it, so the bytes are on disk
        // before the pane is made.
        QFile file(nvram);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("from another firmware");
    }
    auto pane = makePane(ubuntu);
    auto* button = pane->findChild<QPushButton*>(QStringLiteral("resetFirmwareButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Reset Firmware Settings…"));

    // Cancel goes first, as the planted bytes are gone once the reset has been confirmed.
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
        button->click();
        processEvents();
        auto* box = findWindow<QMessageBox>(QStringLiteral("confirmResetFirmwareDialog"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("Reset the firmware settings of “Ubuntu”?"));
        clickButton(box,
                    confirm ? QStringLiteral("confirmButton") : QStringLiteral("cancelButton"));
        EXPECT_EQ(nvramContents(), confirm ? TestEngine::variableStoreContents()
                                           : QByteArray("from another firmware"));
    }

    // Only while stopped, and only for a machine whose firmware this host provides.
    pane->run();
    processEvents();
    EXPECT_FALSE(button->isEnabled());
    // Just the guest system is named; the other options keep their defaults, so it alone explains
    // why the button is hidden.
    const VMListing mac =
        addMachine(QStringLiteral("Mac"), MachineOptions{.guestOS = GuestOS::macOS});
    auto macPane = makePane(mac);
    EXPECT_FALSE(
        macPane->findChild<QPushButton*>(QStringLiteral("resetFirmwareButton"))->isVisible());
}

// Starts with a stopped machine, where the sheet opens and blocks its window, then repeats the
// same trigger on an active one. There the trigger must have no effect.
TEST_F(VMDetailViewTest, EditOpensTheSheetOnlyWhileTheMachineIsNotActive) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    auto pane = makePane(ubuntu);
    action(*pane, "editAction")->trigger();
    processEvents();
    auto* sheet = findWindow<EditVMSheet>(QStringLiteral("editVMSheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    clickButton(sheet, QStringLiteral("cancelButton"));
    EXPECT_EQ(findWindow<EditVMSheet>(QStringLiteral("editVMSheet")), nullptr);

    // Calls the pane's own run() and so does not depend on the toolbar action.
    pane->run();
    processEvents();
    action(*pane, "editAction")->trigger();
    processEvents();
    EXPECT_EQ(findWindow<EditVMSheet>(QStringLiteral("editVMSheet")), nullptr);
}

// The failure comes before there is any engine machine. The runner window must open all the same,
// and the reason must be kept in the instance's state, where it can be read afterwards.
TEST_F(VMDetailViewTest, RunOfAMachineThatCannotBeBuiltOpensTheWindowAndShowsTheFailure) {
    MachineOptions gone;
    // The settings still name the installer, but no file is written. It is recorded as chosen here
    // by default, so the missing file is the only thing that can stop the start.
    gone.writeInstallerFile = false;
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"), gone);
    auto pane = makePane(ubuntu);
    action(*pane, "runAction")->trigger();
    processEvents();
    EXPECT_EQ(openedRunnerWindows, QList<QUrl>{ubuntu.bundle.url});
    EXPECT_EQ(value(*pane, "stateValue"), QStringLiteral("Stopped (failed to start)"));
    EXPECT_EQ(runner->instances().value(ubuntu.bundle.url)->state(),
              VMRunState::failed(QStringLiteral("The installer media “%1” could not be found.")
                                     .arg(*ubuntu.metadata.installerMediaPath)));
    // The missing file was found before the engine was asked to build anything, so no half-made
    // machine is left behind.
    EXPECT_TRUE(engine.machines().empty());
}

}  // namespace

namespace {

using SharingTest = VMDetailViewTest;

// Follows shared folders and port forwards through the pane, a running engine and Config.json. The
// rule behind the second half is that being named in Config.json is not enough: a folder or a port
// takes effect once it has been chosen or allowed on this computer.
TEST_F(SharingTest, PaneShowsTheShareItsMountCommandAndChangesForwardsWhileRunning) {
    const QString folder = temp.filePath("Shared");
    QDir().mkpath(folder);
    VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    VMMetadata metadata = ubuntu.metadata;
    // The second value makes the share read-only, which shows up twice below: as "(read-only)" in
    // the row and as "ro" in the mount options.
    metadata.sharedFolder = SharedFolder{folder, true};
    // Records the choice apart from the bundle. Without it the pane would show the folder as not
    // shared, as it does for the planted one further down.
    local_choices::chooseSharedFolder(ubuntu.bundle.url, *metadata.sharedFolder);
    ubuntu = library->update(ubuntu, metadata);
    auto pane = makePane(ubuntu);

    EXPECT_EQ(value(*pane, "sharedFolderValue"), folder + " (read-only)");
    const QString mount = QStringLiteral(
        "sudo mkdir -p /mnt/halvern && sudo mount -t 9p -o trans=virtio,version=9p2000.L,ro "
        "halvern /mnt/halvern");
    EXPECT_EQ(value(*pane, "mountCommandValue"), mount);
    pane->findChild<QPushButton*>(QStringLiteral("copyMountCommandButton"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), mount);
    EXPECT_EQ(value(*pane, "portForwardsValue"), "None");

    // The machine has to be running, so that saving the forwards changes the live engine machine
    // and not just the settings.
    pane->run();
    processEvents();
    pane->findChild<QPushButton*>(QStringLiteral("portForwardingButton"))->click();
    processEvents();
    auto* dialog = findWindow<PortForwardsDialog>(QStringLiteral("portForwardsDialog"));
    ASSERT_NE(dialog, nullptr);
    const PortForward ssh{PortForward::Protocol::tcp, 2222, 22};

    // The engine refuses the port: the dialog stays with the sentence, nothing is saved.
    engineMachine(ubuntu.bundle.url)->script().addPortForwardError =
        Error(QStringLiteral("Test"), 1, QStringLiteral("Port 2222 is in use."));
    // Added here (the row's ports are 2222 and 22 to begin with): allowed to open.
    clickButton(dialog->editor(), QStringLiteral("addForwardButton"));
    clickButton(dialog, QStringLiteral("saveForwardsButton"));
    // The engine's answer may take longer than a few passes of the event loop, so the test waits
    // for the message itself, for five seconds at most.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->errorMessage().isEmpty(); }, 5000));
    EXPECT_EQ(dialog->errorMessage(), "Port 2222 is in use.");
    EXPECT_TRUE(dialog->isVisible());
    // Saving comes after the engine has accepted the port, so a refused forward must not be left
    // in the settings.
    EXPECT_EQ(library->listing(ubuntu.bundle.url)->metadata.portForwards,
              std::vector<PortForward>{});

    // The scripted error is not cleared here, so the test relies on the first attempt having used
    // it up. The dialog still holds the row, and the same click now succeeds.
    clickButton(dialog, QStringLiteral("saveForwardsButton"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !findWindow<PortForwardsDialog>(QStringLiteral("portForwardsDialog")); },
        5000));
    // The running machine and the saved settings must name the same forwards, or the next start
    // would differ from this run.
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->portForwards(), std::vector{ssh});
    EXPECT_EQ(library->listing(ubuntu.bundle.url)->metadata.portForwards, std::vector{ssh});
    // The pane shows the listing it was given, so it needs the new one before its rows are read.
    pane->setListing(*library->listing(ubuntu.bundle.url));
    EXPECT_EQ(value(*pane, "portForwardsValue"), "TCP 127.0.0.1:2222 → guest 22");

    // Named in Config.json by hand: shown, but not shared.
    VMMetadata planted = library->listing(ubuntu.bundle.url)->metadata;
    // Changes the settings without recording a choice, just as an edit of Config.json from outside
    // would.
    planted.sharedFolder = SharedFolder{temp.filePath("home"), false};
    VMBundle(ubuntu.bundle).writeMetadata(planted);
    library->reload();
    pane->setListing(*library->listing(ubuntu.bundle.url));
    EXPECT_EQ(value(*pane, "sharedFolderValue"),
              temp.filePath("home") + " \u2014 not shared until you choose it in Edit");

    // A forward named in Config.json by hand: listed as closed until allowed, then opened.
    const PortForward web{PortForward::Protocol::tcp, 8080, 80};
    // `ssh` was allowed through the dialog and `web` was not, so the two must be treated
    // separately: one is shown as open, the other as waiting.
    planted.portForwards = {ssh, web};
    VMBundle(ubuntu.bundle).writeMetadata(planted);
    library->reload();
    pane->setListing(*library->listing(ubuntu.bundle.url));
    EXPECT_EQ(value(*pane, "portForwardsValue"),
              "TCP 127.0.0.1:2222 → guest 22\nTCP 127.0.0.1:8080 → guest 80 \u2014 not open until "
              "you allow it");
    auto* allow = pane->findChild<QPushButton*>(QStringLiteral("allowForwardsButton"));
    // isVisibleTo() asks whether the button would show when the pane does, so the answer depends
    // on the button and the parents between them, not on the pane's own window.
    ASSERT_TRUE(allow->isVisibleTo(pane.get()));
    allow->click();
    // The button goes away when no forward is left to allow, which makes it the sign that the
    // engine has finished.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !allow->isVisibleTo(pane.get()); }, 5000));
    // The new port was opened on the running machine, and the one already open was kept.
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->portForwards(), (std::vector{ssh, web}));
    EXPECT_EQ(value(*pane, "portForwardsValue"),
              "TCP 127.0.0.1:2222 → guest 22\nTCP 127.0.0.1:8080 → guest 80");
}

}  // namespace
