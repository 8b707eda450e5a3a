/*
 * Checks the sheet that edits a machine's settings: which choices it offers, what Save writes, and
 * how it behaves when saving is impossible. Most tests follow one path: add a machine to the
 * fixture's library, open the sheet on its listing, change widgets found by object name, save, and
 * read the listing back. The sheet reports a changed bundle URL through a selection binding, which
 * the fixture records. Because a name change moves the bundle's folder, a listing taken before a
 * save may point to a place that no longer exists, and the tests fetch it again by name. Two tests
 * run the sheet inside the main window, where the pane and the selection must follow the move.
 */
#include "UITestFixture.h"

#include "library/LocalChoices.h"
#include "ui/main/ContentView.h"
#include "ui/main/VMDetailView.h"
#include "ui/sheets/EditVMSheet.h"
#include "ui/sheets/GuestAccessWidgets.h"
#include "ui/sheets/MachineFormWidgets.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>

using namespace machine_form;

namespace {

// Shows sheets without a parent window, against an engine with very small limits, and plays the
// part of the window that owns the selection.
class EditVMSheetTest : public UITestFixture {
protected:
    void SetUp() override {
        // The base class prepares the library and the engine first; the limits below are then put
        // on top of that.
        UITestFixture::SetUp();
        // One CPU and 16 GiB: small enough that the machines' own values fall outside.
        engine.scriptedLimits =
            ConfigurationLimits{1, 1, 128 * TestEngine::MiB, 16 * TestEngine::GiB};
    }

    // The result is a plain pointer to a sheet that may go away once it closes. A test that looks
    // at the sheet after a successful save holds it in a QPointer. The binding captures the
    // fixture, so the sheets of one test share the same two records.
    EditVMSheet* openSheet(const VMListing& listing) {
        SelectionBinding binding{[this](const std::optional<QUrl>& url) {
            selected = url;
            ++selectionChanges;
        }};
        auto* sheet = new EditVMSheet(environment(), listing, binding);
        sheet->show();
        processEvents();
        return sheet;
    }

    static IntegerPicker* picker(EditVMSheet* sheet, const char* name) {
        return sheet->findChild<IntegerPicker*>(QLatin1String(name));
    }

    // The visible texts from top to bottom, so that one comparison covers the content, the order
    // and the number of choices.
    static QStringList rows(QComboBox* box) {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
        return texts;
    }

    // Returns after the click has been handled and pending events have run. By then a sheet whose
    // save succeeded has closed, so the pointer passed in should no longer be trusted.
    static void save(EditVMSheet* sheet) {
        sheet->findChild<QAbstractButton*>(QStringLiteral("saveButton"))->click();
        processEvents();
    }

    // The last URL the sheet reported. It stays empty until a sheet reports one or the test fills
    // it in.
    std::optional<QUrl> selected;
    // Counted separately because the value alone cannot tell "reported the same URL" from
    // "reported nothing".
    int selectionChanges = 0;
};

TEST_F(EditVMSheetTest, ChoicesAreTheHostsUnitedWithTheMachinesOwnValues) {
    MachineOptions odd;
    // Three CPUs exceed the host's limit of one, so this value can be in the list only because the
    // machine has it.
    odd.cpuCount = 3;
    // 12 GB is within the host's 16 but is not one of the usual steps, so it too comes from the
    // machine.
    odd.memorySizeInBytes = 12 * bytesPerGB;
    odd.width = 1000;
    odd.height = 700;
    odd.pixelsPerInch = 96;
    EditVMSheet* sheet = openSheet(addMachine(QStringLiteral("Odd"), odd));

    auto* cpu = picker(sheet, "cpuPicker");
    auto* memory = picker(sheet, "memoryPicker");
    auto* display = sheet->findChild<ResolutionPicker*>(QStringLiteral("resolutionPicker"));
    EXPECT_EQ(rows(cpu), (QStringList{"1 Core", "3 Cores"}));
    EXPECT_EQ(cpu->currentText(), QStringLiteral("3 Cores"));
    // The machine's value is sorted in between 8 and 16, not added at the end.
    EXPECT_EQ(rows(memory), (QStringList{"1 GB", "2 GB", "4 GB", "8 GB", "12 GB", "16 GB"}));
    EXPECT_EQ(memory->currentText(), QStringLiteral("12 GB"));
    // Seven presets and the machine's own 1000 × 700, which unlike the memory value goes last, at
    // index 7.
    ASSERT_EQ(display->count(), 8);
    EXPECT_EQ(display->itemText(0), QString::fromUtf8("1280 × 720 — HD (720p)"));
    EXPECT_EQ(display->itemText(7), QString::fromUtf8("1000 × 700 — Custom"));
    EXPECT_EQ(display->currentIndex(), 7);

    // Once another value is picked, the machine's old one leaves the list.
    cpu->setCurrentIndex(0);
    // Looked up by text because the extra 12 GB row moves 16 GB from index 4 to index 5.
    memory->setCurrentIndex(memory->findText(QStringLiteral("16 GB")));
    display->setCurrentIndex(3);
    // The host allows a single core, so with the old value gone one row is left. The old value
    // cannot be picked again from this sheet.
    EXPECT_EQ(rows(cpu), QStringList{"1 Core"});
    EXPECT_EQ(rows(memory), (QStringList{"1 GB", "2 GB", "4 GB", "8 GB", "16 GB"}));
    EXPECT_EQ(display->count(), 7);
    EXPECT_EQ(display->currentText(), QString::fromUtf8("1920 × 1080 — Full HD (1080p)"));

    save(sheet);
    const VMMetadata saved = listing(QStringLiteral("Odd")).metadata;
    EXPECT_EQ(saved.cpuCount, 1);
    EXPECT_EQ(saved.memorySizeInBytes, 16 * bytesPerGB);
    EXPECT_EQ(saved.displayWidthInPixels, 1920);
    // The density belongs to the preset: choosing 1920 × 1080 replaces the machine's 96 with 80.
    EXPECT_EQ(saved.pixelsPerInch, 80);
}

// Opening the sheet and saving without a change is not always neutral: values that the pickers
// cannot express are written back as the nearest thing they show.
TEST_F(EditVMSheetTest, UnchangedSaveNormalisesMemoryAndResolution) {
    struct Case {
        const char* name;
        uint64_t memory;
        int64_t pixelsPerInch;
        int64_t shownGB;
        uint64_t savedMemory;
    };
    // The fraction is dropped, so 1.5 GB is shown and saved as 1. Half a gigabyte would drop to 0
    // and is raised to 1 instead. 4 GB passes through unchanged.
    const Case cases[] = {
        {"One And A Half", bytesPerGB + bytesPerGB / 2, 144, 1, bytesPerGB},
        {"Half", bytesPerGB / 2, 80, 1, bytesPerGB},
        {"Four", 4 * bytesPerGB, 80, 4, 4 * bytesPerGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineOptions options;
        options.memorySizeInBytes = c.memory;
        options.pixelsPerInch = c.pixelsPerInch;
        EditVMSheet* sheet = openSheet(addMachine(QString::fromUtf8(c.name), options));
        EXPECT_EQ(sheet->memoryGB(), c.shownGB);
        // 1920 × 1080 is a preset: selected whole, no "Custom" row.
        auto* display = sheet->findChild<ResolutionPicker*>(QStringLiteral("resolutionPicker"));
        EXPECT_EQ(display->count(), 7);
        // The preset is matched by width and height alone: the first case has a density of 144 and
        // still selects row 3. Saving then writes the preset's 80.
        EXPECT_EQ(display->currentIndex(), 3);
        save(sheet);
        const VMMetadata saved = listing(QString::fromUtf8(c.name)).metadata;
        EXPECT_EQ(saved.memorySizeInBytes, c.savedMemory);
        EXPECT_EQ(saved.pixelsPerInch, 80);
    }
}

TEST_F(EditVMSheetTest, SaveTrimsTheNameAndMovesTheBundleOnlyWhenItChanged) {
    struct Case {
        const char* typed;
        const char* saved;
        bool moves;
    };
    // A name of blanks counts as no name, so the old one is kept. The last case is trimmed before
    // it is stored and before the folder is named after it.
    const Case cases[] = {
        {"   ", "Ubuntu", false},
        {"Ubuntu", "Ubuntu", false},
        {"  Noble  ", "Noble", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Each round starts with a new machine called Ubuntu. The one from the round before is
        // deleted at the end, as otherwise the new folder would have to take another name.
        const VMListing before = addMachine(QStringLiteral("Ubuntu"));
        // Preset to the current URL, as the main window would have it. In the rounds without a
        // move nothing is reported, and the comparison below then holds because of this line.
        selected = before.bundle.url;
        selectionChanges = 0;
        EditVMSheet* sheet = openSheet(before);
        // The sheet may be deleted or just hidden once it closes; the guard lets the check accept
        // both without touching a dead object.
        QPointer<EditVMSheet> guard(sheet);
        sheet->findChild<NameField*>(QStringLiteral("nameField"))
            ->setText(QString::fromUtf8(c.typed));
        save(sheet);
        EXPECT_TRUE(guard.isNull() || !guard->isVisible()) << "the sheet closes after a save";

        const VMListing after = listing(QString::fromUtf8(c.saved));
        // One flag decides three things: whether the URL differs, whether the old folder is gone,
        // and whether the selection is reported, exactly once.
        EXPECT_EQ(after.bundle.url != before.bundle.url, c.moves);
        EXPECT_EQ(QDir(before.bundle.path()).exists(), !c.moves);
        EXPECT_EQ(selectionChanges, c.moves ? 1 : 0);
        EXPECT_EQ(selected, std::optional<QUrl>(after.bundle.url));
        library->deletePermanently(after);
    }
}

TEST_F(EditVMSheetTest, NameFieldCapsWhatTheUserTypesButNotTheStoredName) {
    // Five characters over the limit of 40 that the field applies to typing.
    const QString longName(45, QLatin1Char('n'));
    EditVMSheet* sheet = openSheet(addMachine(longName));
    auto* field = sheet->findChild<NameField*>(QStringLiteral("nameField"));
    EXPECT_EQ(field->text(), longName) << "shown whole until edited";
    EXPECT_EQ(field->placeholderText(), longName);
    save(sheet);
    // Had the cap been applied when the field was filled, a save without any edit would have cut
    // the name to 40 characters.
    EXPECT_EQ(library->machines().front().metadata.name, longName) << "saved whole when untouched";

    EditVMSheet* again = openSheet(library->machines().front());
    auto* typed = again->findChild<NameField*>(QStringLiteral("nameField"));
    typed->clear();
    // Fifty key presses, of which the last ten must leave no trace.
    QTest::keyClicks(typed, QString(50, QLatin1Char('x')));
    EXPECT_EQ(typed->text(), QString(40, QLatin1Char('x')));
    typed->clear();
    typed->insert(QString(50, QLatin1Char('y')));  // a paste
    // textEdited stands for a change by the user, while setText() emits only textChanged. Raising
    // it makes the insertion count as an edit, and 50 characters must then come out as 40.
    emit typed->textEdited(typed->text());
    EXPECT_EQ(typed->text(), QString(40, QLatin1Char('y')));
}

TEST_F(EditVMSheetTest, ToggleOnlyForLinuxAndMacKeepsItsDynamicResolution) {
    MachineOptions mac;
    mac.guestOS = GuestOS::macOS;
    mac.dynamicResolution = true;
    mac.installerFileName.clear();
    EditVMSheet* macSheet = openSheet(addMachine(QStringLiteral("Mac"), mac));
    // With no toggle in the sheet there is no widget to read the setting from. The save below must
    // therefore carry the stored true over and not write a default of false.
    EXPECT_EQ(macSheet->findChild<DynamicResolutionToggle*>(), nullptr);
    EXPECT_EQ(macSheet->findChild<QLabel*>(QStringLiteral("guestOSValue"))->text(),
              QStringLiteral("macOS"));
    save(macSheet);
    EXPECT_TRUE(listing(QStringLiteral("Mac")).metadata.dynamicResolution);

    EditVMSheet* linuxSheet = openSheet(addMachine(QStringLiteral("Linux")));
    auto* toggle = linuxSheet->findChild<DynamicResolutionToggle*>();
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->checkBox()->text(), QStringLiteral("Match Resolution to Window"));
    EXPECT_FALSE(toggle->isChecked());
    // The setting was off, so one click on the inner check box turns it on, and the save has to
    // store that.
    toggle->checkBox()->click();
    EXPECT_EQ(linuxSheet->findChild<QLabel*>(QStringLiteral("storageValue"))->text(),
              QStringLiteral("64 GB"));
    save(linuxSheet);
    EXPECT_TRUE(listing(QStringLiteral("Linux")).metadata.dynamicResolution);
}

// An ISO moved away before the installation ended is found again from the sheet, and the
// machine then starts from the new one.
TEST_F(EditVMSheetTest, AnotherInstallerCanBeChosenWhileTheMachineNeedsInstalling) {
    MachineOptions installed;
    installed.needsInstall = false;
    MachineOptions mac;
    mac.guestOS = GuestOS::macOS;
    // One machine for each reason to leave the section out: a Linux guest that is already
    // installed, and a macOS guest.
    for (const auto& [name, options] : {std::pair{"Installed", installed}, std::pair{"Mac", mac}}) {
        SCOPED_TRACE(name);
        EditVMSheet* sheet = openSheet(addMachine(QString::fromUtf8(name), options));
        EXPECT_EQ(sheet->findChild<QWidget*>(QStringLiteral("installerSection")), nullptr);
        sheet->reject();
    }

    MachineOptions gone;
    gone.installerFileName = QStringLiteral("moved away.iso");
    // The settings name an ISO that was never written to disk, which looks to the sheet just like
    // a file that was moved away.
    gone.writeInstallerFile = false;
    const VMListing debian = addMachine(QStringLiteral("Debian"), gone);
    EditVMSheet* sheet = openSheet(debian);
    auto* mediaName = sheet->findChild<QLabel*>(QStringLiteral("mediaName"));
    ASSERT_NE(mediaName, nullptr);
    EXPECT_EQ(mediaName->text(), QStringLiteral("moved away.iso (missing)"));
    // The label shows only the file name, so the tool tip has to give the whole path where the
    // file was expected.
    EXPECT_EQ(mediaName->toolTip(), temp.filePath("moved away.iso"));

    // An empty file will do, since choosing it requires just that it exists.
    QFile found(temp.filePath("found.iso"));
    ASSERT_TRUE(found.open(QIODevice::WriteOnly));
    found.close();
    sheet->findChild<QAbstractButton*>(QStringLiteral("chooseMediaButton"))->click();
    auto* dialog = sheet->findChild<QFileDialog*>(QStringLiteral("mediaFileDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->setDirectory(temp.path());
    dialog->selectFile(found.fileName());
    // accept() is protected in QFileDialog but public in QDialog. It is virtual, so the call
    // through the base class still runs the file dialog's own version, which takes over the
    // selected file.
    static_cast<QDialog*>(dialog)->accept();
    processEvents();
    EXPECT_EQ(mediaName->text(), QStringLiteral("found.iso"));

    save(sheet);
    const VMListing saved = listing(QStringLiteral("Debian"));
    EXPECT_EQ(saved.metadata.installerMediaPath, std::optional<QString>(found.fileName()));
    // Choosing another ISO changes the path only; the machine still counts as not installed, so
    // the next start uses it.
    EXPECT_TRUE(saved.metadata.needsInstall);
    const auto instance = runner->instance(saved);
    // Starting is the real proof: a path that was saved but not accepted as the user's own choice,
    // or still missing, would not bring the machine to running.
    instance->start();
    processEvents();
    EXPECT_EQ(instance->state(), VMRunState::running());
}

TEST_F(EditVMSheetTest, FailedSaveShowsItsMessageAndASecondSaveCloses) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    const QString config = ubuntu.bundle.configURL().toLocalFile();
    // The listing was read before the settings file is replaced by a folder, so the sheet can
    // still open from it and the failure comes at the save.
    ASSERT_TRUE(QFile::remove(config));
    ASSERT_TRUE(QDir().mkdir(config));  // a folder where Config.json belongs cannot be replaced
    EditVMSheet* sheet = openSheet(ubuntu);
    QPointer<EditVMSheet> guard(sheet);
    save(sheet);
    // A failed save must leave the sheet alive with its contents, as the same sheet is used for
    // the second attempt.
    ASSERT_FALSE(guard.isNull());
    EXPECT_TRUE(sheet->isVisible());
    auto* row = sheet->findChild<ErrorRow*>(QStringLiteral("errorRow"));
    EXPECT_TRUE(row->isVisible());
    // The sentence ends with the system's reason.
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^The file “Config.json” couldn't be saved.*\\. \\(.+\\)$"))
                    .match(sheet->errorMessage())
                    .hasMatch())
        << sheet->errorMessage().toStdString();
    auto* message = sheet->findChild<QLabel*>(QStringLiteral("errorMessage"));
    // Asks for a clearly red text without fixing the exact shade: much red, little green.
    EXPECT_GT(message->palette().color(QPalette::WindowText).red(), 150);
    EXPECT_LT(message->palette().color(QPalette::WindowText).green(), 100);

    ASSERT_TRUE(QDir().rmdir(config));
    save(sheet);
    EXPECT_TRUE(guard.isNull() || !guard->isVisible());
    // Nothing was edited, so the file written by the second save must hold the same values as the
    // one removed. This works because the machine's default values are ones that a save leaves as
    // they are.
    EXPECT_EQ(ubuntu.bundle.readMetadata(), ubuntu.metadata);
}

TEST_F(EditVMSheetTest, SaveIsRefusedWhileTheMachineRunsAndDropsTheInstanceOtherwise) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    runner->instance(ubuntu)->start();
    processEvents();
    ASSERT_TRUE(runner->isRunning(ubuntu.bundle.url));

    EditVMSheet* sheet = openSheet(ubuntu);
    sheet->findChild<NameField*>(QStringLiteral("nameField"))->setText(QStringLiteral("Renamed"));
    save(sheet);
    EXPECT_TRUE(sheet->isVisible());
    // The message uses the stored name, not the "Renamed" that stands in the field, because that
    // name has not been saved.
    EXPECT_EQ(sheet->errorMessage(),
              QString::fromUtf8("“Ubuntu” is running. Shut it down before changing its settings."));
    EXPECT_TRUE(QDir(ubuntu.bundle.path()).exists());
    // The refusal comes before anything is changed: the folder has not moved and the running
    // instance is still registered under its URL.
    EXPECT_TRUE(runner->instances().contains(ubuntu.bundle.url));

    engineMachine(ubuntu.bundle.url)->guestStops();
    processEvents();
    // The same sheet is saved again without typing anew, so the refused save must have kept the
    // new name in the field.
    save(sheet);
    // The stopped instance is filed under the old URL and was made from the old settings. Dropping
    // it means the next start builds one from what was saved.
    EXPECT_FALSE(runner->instances().contains(ubuntu.bundle.url));
    EXPECT_EQ(listing(QStringLiteral("Renamed")).metadata.name, QStringLiteral("Renamed"));
}

// Another program (halvernctl edit, a second Halvern) renames the folder while the sheet is
// open: the sheet must neither keep failing at the old place nor write into what is there.
TEST_F(EditVMSheetTest, AFolderMovedWhileTheSheetIsOpenIsFollowedAndSavedAgain) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    EditVMSheet* sheet = openSheet(ubuntu);
    QPointer<EditVMSheet> guard(sheet);
    sheet->findChild<NameField*>(QStringLiteral("nameField"))->setText(QStringLiteral("Noble"));
    {
        // A second library object on the same folder stands in for the other program. Updating the
        // name there renames the folder on disk, while the sheet still holds the old URL.
        VMLibrary other(QUrl::fromLocalFile(libraryPath));
        VMMetadata elsewhere = ubuntu.metadata;
        elsewhere.name = QStringLiteral("Elsewhere");
        other.update(*other.listing(ubuntu.bundle.url), elsewhere);
    }

    save(sheet);
    ASSERT_FALSE(guard.isNull());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(
        sheet->errorMessage(),
        QString::fromUtf8(
            "“Ubuntu.halvern” was moved, renamed or removed meanwhile, so nothing was saved."));
    const VMListing moved = listing(QStringLiteral("Elsewhere"));
    // The refused save has a lasting effect: the sheet now points to the folder's new place, and
    // the selection was reported along with it, so a second save can succeed.
    EXPECT_EQ(sheet->bundleURL(), moved.bundle.url);
    EXPECT_EQ(selected, std::optional<QUrl>(moved.bundle.url));
    // Guards against a save that recreates the old folder in order to write its settings there.
    EXPECT_FALSE(QDir(ubuntu.bundle.path()).exists());

    save(sheet);
    EXPECT_TRUE(guard.isNull() || !guard->isVisible());
    // The second save moves the bundle from Elsewhere to Noble: the name typed before the refusal
    // wins over the one given by the other program.
    const VMListing saved = listing(QStringLiteral("Noble"));
    EXPECT_TRUE(saved.bundle.path().endsWith(QStringLiteral("/Noble.halvern")));
    EXPECT_TRUE(saved.bundle.diskLogicalSize().has_value());  // the disk went with it
    EXPECT_EQ(selected, std::optional<QUrl>(saved.bundle.url));
}

// In the main window the pane, and the sheet it shows, stay with a folder renamed elsewhere
// (the library notices such a change by itself; reload() stands in for that here).
TEST_F(EditVMSheetTest, TheMainWindowKeepsTheSheetOfAFolderRenamedElsewhere) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    ContentView view(environment());
    view.show();
    view.setSelection(ubuntu.bundle.url);
    processEvents();
    // Guarded, as the pane may be replaced when the selected bundle changes its URL, and that
    // replacement is what this test must rule out.
    QPointer<VMDetailView> pane(view.detailView());
    pane->findChild<QAction*>(QStringLiteral("editAction"))->trigger();
    processEvents();
    QPointer<EditVMSheet> sheet(findWindow<EditVMSheet>(QStringLiteral("editVMSheet")));
    ASSERT_FALSE(sheet.isNull());
    sheet->findChild<NameField*>(QStringLiteral("nameField"))->setText(QStringLiteral("Noble"));

    VMMetadata elsewhere = ubuntu.metadata;
    elsewhere.name = QStringLiteral("Elsewhere");
    // A temporary library makes the change and is gone by the end of the line; the view's own
    // library hears of it through the reload.
    VMLibrary(QUrl::fromLocalFile(libraryPath)).update(ubuntu, elsewhere);
    library->reload();
    processEvents();

    const VMListing moved = listing(QStringLiteral("Elsewhere"));
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->bundleURL(), moved.bundle.url);
    EXPECT_EQ(view.selection(), std::optional<QUrl>(moved.bundle.url));
    // It must be the same pane object, not one built anew for the new URL, since the open sheet
    // would not outlive its pane.
    EXPECT_EQ(view.detailView(), pane.data());
    EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("nameValue"))->text(),
              QStringLiteral("Elsewhere"));

    save(sheet);
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
    const VMListing saved = listing(QStringLiteral("Noble"));
    EXPECT_EQ(view.selection(), std::optional<QUrl>(saved.bundle.url));
    // Two renames, one from outside and one from the sheet, must still leave a single bundle and
    // no copy under an earlier name.
    EXPECT_EQ(library->machines().size(), 1);
}

// The whole road in the main window: select, Edit, rename, Save; the pane follows.
TEST_F(EditVMSheetTest, TheMainWindowFollowsARename) {
    addMachine(QStringLiteral("Ubuntu"));
    ContentView view(environment());
    view.show();
    view.setSelection(listing(QStringLiteral("Ubuntu")).bundle.url);
    processEvents();
    view.detailView()->findChild<QAction*>(QStringLiteral("editAction"))->trigger();
    processEvents();
    auto* sheet = findWindow<EditVMSheet>(QStringLiteral("editVMSheet"));
    ASSERT_NE(sheet, nullptr);
    sheet->findChild<NameField*>(QStringLiteral("nameField"))->setText(QStringLiteral("Noble"));
    save(sheet);

    const VMListing renamed = listing(QStringLiteral("Noble"));
    EXPECT_TRUE(renamed.bundle.url.toLocalFile().endsWith(QStringLiteral("/Noble.halvern")));
    EXPECT_EQ(view.selection(), std::optional<QUrl>(renamed.bundle.url));
    ASSERT_NE(view.detailView(), nullptr);
    // The pane is fetched from the view again and not remembered from before the save, so the test
    // does not depend on whether a rename keeps the pane or replaces it.
    EXPECT_EQ(view.detailView()->bundleURL(), renamed.bundle.url);
    EXPECT_EQ(view.detailView()->findChild<QLabel*>(QStringLiteral("nameValue"))->text(),
              QStringLiteral("Noble"));
}

}  // namespace

TEST_F(EditVMSheetTest, SharingIsSavedAndAFolderChosenHereIsAllowed) {
    // The space, comma and equals sign are there on purpose: the path has to come back from the
    // settings unaltered.
    const QString folder = temp.filePath("Shared, with=odd");
    QDir().mkpath(folder);
    VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    // A folder the settings name without anyone having chosen it here.
    VMMetadata planted = ubuntu.metadata;
    // Written directly into the bundle, so the folder is in the settings although no one picked it
    // in a sheet. The same goes for the installer path below.
    planted.sharedFolder = SharedFolder{folder, false};
    planted.needsInstall = true;
    planted.installerMediaPath = temp.filePath("home/.ssh/id_ed25519");
    VMBundle(ubuntu.bundle).writeMetadata(planted);
    library->reload();
    ubuntu = listing(QStringLiteral("Ubuntu"));

    EditVMSheet* sheet = openSheet(ubuntu);
    ASSERT_NE(sheet->sharedFolderField(), nullptr);
    // The sheet does show the folder it found in the settings. Showing it is not the same as
    // allowing it, as the checks after the save make plain.
    EXPECT_EQ(sheet->sharedFolderField()->folder(), planted.sharedFolder);
    save(sheet);
    EXPECT_FALSE(local_choices::allowsSharedFolder(ubuntu.bundle.url, *planted.sharedFolder))
        << "saving other settings allows nothing";
    EXPECT_FALSE(local_choices::allowsInstaller(ubuntu.bundle.url, *planted.installerMediaPath));

    sheet = openSheet(ubuntu);
    // The path is the one already shown; what differs is that it is now chosen through the field,
    // and that is what makes the save allow it.
    sheet->sharedFolderField()->choose(folder);
    sheet->findChild<QCheckBox*>(QStringLiteral("sharedFolderReadOnly"))->setChecked(true);
    sheet->findChild<QSpinBox*>(QStringLiteral("forwardHostPort"))->setValue(8080);
    sheet->findChild<QSpinBox*>(QStringLiteral("forwardGuestPort"))->setValue(80);
    // The two port numbers are only a draft until this button adds them to the list; a save
    // without the click would store no forward.
    sheet->findChild<QAbstractButton*>(QStringLiteral("addForwardButton"))->click();
    save(sheet);
    const VMMetadata saved = listing(QStringLiteral("Ubuntu")).metadata;
    EXPECT_EQ(saved.sharedFolder, (SharedFolder{folder, true}));
    EXPECT_EQ(saved.portForwards,
              (std::vector<PortForward>{{PortForward::Protocol::tcp, 8080, 80}}));
    // The permission is checked for the folder as saved, with read-only now set, and not for the
    // writable form planted at the start.
    EXPECT_TRUE(local_choices::allowsSharedFolder(ubuntu.bundle.url, *saved.sharedFolder));
    EXPECT_TRUE(local_choices::allowsForward(ubuntu.bundle.url, saved.portForwards.front()))
        << "added here";

    sheet = openSheet(listing(QStringLiteral("Ubuntu")));
    sheet->findChild<QAbstractButton*>(QStringLiteral("removeSharedFolderButton"))->click();
    auto* list = sheet->findChild<QListWidget*>(QStringLiteral("portForwardsList"));
    // The remove button works on the current row, so one has to be selected first.
    list->setCurrentRow(0);
    sheet->findChild<QAbstractButton*>(QStringLiteral("removeForwardButton"))->click();
    save(sheet);
    // Removing the folder must clear the setting altogether and not leave an entry with an empty
    // path.
    EXPECT_EQ(listing(QStringLiteral("Ubuntu")).metadata.sharedFolder, std::nullopt);
    EXPECT_TRUE(listing(QStringLiteral("Ubuntu")).metadata.portForwards.empty());

    MachineOptions mac;
    mac.guestOS = GuestOS::macOS;
    mac.installerFileName.clear();
    EXPECT_EQ(openSheet(addMachine(QStringLiteral("Mac"), mac))->sharedFolderField(), nullptr);
}
