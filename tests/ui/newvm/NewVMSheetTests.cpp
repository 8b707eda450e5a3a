/*
 * Drives the New VM sheet through its own widgets against a scripted engine and a library in a
 * temporary folder, then checks the widgets, the files written and the library's listing. Tests
 * script the engine first, open a sheet, look widgets up by object name, change them, and press
 * Create. A Linux machine is written during that click, while a macOS one goes through an
 * installer that the tests wait for. A sheet deletes itself when it closes, so code that outlives
 * a creation holds it through a guarded pointer.
 */
#include "UITestFixture.h"

#include "ui/common/FormSection.h"
#include "ui/common/Palette.h"
#include "ui/sheets/MachineFormWidgets.h"
#include "ui/sheets/NewVMSheet.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>

using namespace machine_form;

namespace {

// Keeps the scripted engine, the sheet's helpers and the last selection together. A test that
// needs other limits or installer behaviour changes the engine before calling openSheet, so that
// the sheet it checks has them from the start.
class NewVMSheetTest : public UITestFixture {
protected:
    void SetUp() override {
        UITestFixture::SetUp();
        // No more CPUs than this host has, so that the host's own cap does not interfere.
        engine.scriptedLimits = ConfigurationLimits{1, std::min(2, QThread::idealThreadCount()),
                                                    128 * TestEngine::MiB, 16 * TestEngine::GiB};
        // The requirements of 1 and one GB fit the limits above even on a host with a single
        // thread, where the CPU cap becomes min(2, 1) = 1. A macOS creation is therefore not
        // turned down for its size.
        engine.restoreImage = MacOSRestoreImage{
            {},
            MacOSConfigurationRequirements{MacHardwareModel(QStringLiteral("VirtualMac2,1")), 1,
                                           bytesPerGB}};
    }

    // The sheet has no parent and is not owned by the caller: closing it leads to its deletion,
    // and the returned pointer must not be used after that. Events are processed once so that the
    // sheet is laid out and shown before a test looks at it.
    NewVMSheet* openSheet() {
        auto* sheet = new NewVMSheet(
            environment(),
            SelectionBinding{[this](const std::optional<QUrl>& url) { selected = url; }});
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->show();
        processEvents();
        return sheet;
    }

    /// An installer file in the temporary folder.
    QUrl installerFile(const QString& fileName) {
        // Opening for writing truncates, so a test may ask for the same name repeatedly and get
        // the same path. The text reaches the disk when the local QFile is destroyed on return.
        QFile file(temp.filePath(fileName));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("installer");
        return QUrl::fromLocalFile(file.fileName());
    }

    // Both the object name and the type must match, so a widget of another class counts as absent.
    // An absent widget records a failure but does not end the test, because a fatal assertion
    // can't be used in a function that returns a value; the caller then holds null.
    template <typename T = QWidget>
    static T* child(NewVMSheet* sheet, const char* name) {
        auto* widget = sheet->findChild<T*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // The URL most recently handed to the selection binding; empty until a sheet reports one.
    std::optional<QUrl> selected;

    static QStringList rows(QComboBox* box) {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
        return texts;
    }

    // Selects by the visible name, as a user would see it. Setting the index emits the combo box's
    // change signal only if the index differs, so picking the current guest again does nothing.
    static void pickGuest(NewVMSheet* sheet, GuestOS os) {
        auto* picker = child<QComboBox>(sheet, "guestOSPicker");
        picker->setCurrentIndex(picker->findText(guest_os::displayName(os)));
    }

    static QString mediaHeader(NewVMSheet* sheet) {
        return child<FormSection>(sheet, "mediaSection")->header();
    }

    // Asks for visibility relative to the sheet, so a row inside a hidden section counts as
    // hidden, while the answer doesn't depend on the sheet itself being on screen.
    static bool shown(NewVMSheet* sheet, const char* name) {
        QWidget* w = child(sheet, name);
        return w && w->isVisibleTo(sheet);
    }

    // If the file can't be read, the failure names the bundle and the result is an empty object,
    // whose fields read as empty strings, zeros and false.
    QJsonObject config(const QString& bundleName) const {
        QFile file(libraryPath + "/" + bundleName + "/Config.json");
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << bundleName.toStdString();
        return QJsonDocument::fromJson(file.readAll()).object();
    }
};

// No file has been chosen yet, which is why Create is the default button and still disabled. The
// name is empty with "Linux VM" as its placeholder, the same text a blank name is stored under
// later.
TEST_F(NewVMSheetTest, OpensWithTheDefaultsOfANewLinuxMachine) {
    NewVMSheet* sheet = openSheet();

    EXPECT_EQ(sheet->size(), NewVMSheet::contentSize);
    // Equal minimum and maximum sizes mean that the user can't resize the sheet.
    EXPECT_EQ(sheet->minimumSize(), sheet->maximumSize());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(child<SheetHeader>(sheet, "sheetHeader")->title(), "New Virtual Machine");

    EXPECT_EQ(child<QComboBox>(sheet, "guestOSPicker")->currentText(), "Linux");
    EXPECT_EQ(rows(child<QComboBox>(sheet, "guestOSPicker")), (QStringList{"Linux", "macOS"}));
    EXPECT_EQ(child<NameField>(sheet, "nameField")->text(), "");
    EXPECT_EQ(child<NameField>(sheet, "nameField")->placeholderText(), "Linux VM");
    EXPECT_EQ(child<IntegerPicker>(sheet, "diskPicker")->currentText(), "64 GB");
    EXPECT_EQ(child<ResolutionPicker>(sheet, "resolutionPicker")->currentText(),
              QString::fromUtf8("1920 × 1080 — Full HD (1080p)"));
    EXPECT_EQ(child<ResolutionPicker>(sheet, "resolutionPicker")->count(), 7);
    EXPECT_FALSE(child<QCheckBox>(sheet, "dynamicResolutionCheckBox")->isChecked());
    EXPECT_TRUE(shown(sheet, "dynamicResolutionToggle"));
    EXPECT_EQ(mediaHeader(sheet), "Installer ISO");
    EXPECT_EQ(child<QLabel>(sheet, "mediaName")->text(), "None selected");
    EXPECT_FALSE(shown(sheet, "progressSection"));
    EXPECT_FALSE(shown(sheet, "errorRow"));
    EXPECT_FALSE(child<QPushButton>(sheet, "createButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(sheet, "createButton")->isDefault());
    EXPECT_TRUE(child<QPushButton>(sheet, "cancelButton")->isEnabled());
}

// Typing goes into the name at once, and Tab walks the form from top to bottom, then the
// buttons (the rows joined the sheet after its buttons, which put Cancel right after Name).
TEST_F(NewVMSheetTest, FocusStartsInTheNameAndTabFollowsTheForm) {
    NewVMSheet* sheet = openSheet();
    sheet->activateWindow();
    processEvents();
    EXPECT_EQ(sheet->focusWidget(), child(sheet, "nameField"));

    sheet->setMediaURL(installerFile("debian.iso"));  // Create takes focus only when enabled
    QStringList order;
    QWidget* start = child(sheet, "guestOSPicker");
    // The focus chain is a ring, so the walk ends when the next widget is the starting one. The
    // limit of 20 counts widgets recorded, not steps taken.
    for (QWidget* w = start; order.size() < 20; w = w->nextInFocusChain()) {
        // The chain also holds widgets that Tab skips: hidden or disabled ones, those without a
        // Tab focus policy, and those belonging to another window. Leaving them out gives the
        // order a user meets.
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            w->window() == sheet)
            order << w->objectName();
        if (w->nextInFocusChain() == start) break;
    }
    EXPECT_EQ(order, (QStringList{"guestOSPicker", "nameField", "cpuPicker", "memoryPicker",
                                  "diskPicker", "resolutionPicker", "dynamicResolutionCheckBox",
                                  "chooseMediaButton", "cancelButton", "createButton"}));
}

// Memory rows double from 1 GB while they fit the maximum, and the start is the largest row up to
// 16 GB. A maximum of 3 GB offers 1 and 2 and starts at 2; one of 128 GB offers eight rows and
// starts at 16. The CPU count starts at the maximum in these cases.
TEST_F(NewVMSheetTest, ComputeAndMemoryStartFromTheHostLimits) {
    struct Case {
        int64_t maxCPUs;
        uint64_t maxMemory;
        int64_t cpuCount;
        QStringList memoryRows;
        int64_t memoryGB;
    };
    const std::vector<Case> cases{
        {1, 8 * TestEngine::GiB, 1, {"1 GB", "2 GB", "4 GB", "8 GB"}, 8},
        {2,
         128 * TestEngine::GiB,
         2,
         {"1 GB", "2 GB", "4 GB", "8 GB", "16 GB", "32 GB", "64 GB", "128 GB"},
         16},
        {2, 3 * TestEngine::GiB, 2, {"1 GB", "2 GB"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxMemory);
        engine.scriptedLimits.maximumCPUCount = c.maxCPUs;
        engine.scriptedLimits.maximumMemorySize = c.maxMemory;
        NewVMSheet* sheet = openSheet();
        EXPECT_EQ(sheet->cpuCount(), c.cpuCount);
        EXPECT_EQ(child<IntegerPicker>(sheet, "cpuPicker")->value(), c.cpuCount);
        EXPECT_EQ(rows(child<IntegerPicker>(sheet, "memoryPicker")), c.memoryRows);
        EXPECT_EQ(sheet->memoryGB(), c.memoryGB);
        EXPECT_EQ(child<IntegerPicker>(sheet, "memoryPicker")->value(), c.memoryGB);
        sheet->close();
    }
}

TEST_F(NewVMSheetTest, GuestKindDecidesDiskChoicesToggleHeaderAndFileTypes) {
    NewVMSheet* sheet = openSheet();
    auto* disk = child<IntegerPicker>(sheet, "diskPicker");
    // Ticked before the guest changes, so that the last part can show that the tick survives while
    // the toggle is hidden for macOS.
    child<QCheckBox>(sheet, "dynamicResolutionCheckBox")->setChecked(true);
    sheet->setMediaURL(installerFile("debian.iso"));

    EXPECT_EQ(rows(disk), (QStringList{"32 GB", "64 GB", "128 GB", "256 GB", "512 GB", "1 TB"}));
    EXPECT_FALSE(shown(sheet, "macOSNote"));
    const QStringList linuxFilters = NewVMSheet::mediaNameFilters(GuestOS::linux);
    // Fatal, because first() and last() need a non-empty list; two entries also make them
    // different filters.
    ASSERT_GE(linuxFilters.size(), 2);
    EXPECT_TRUE(linuxFilters.first().contains("*.iso")) << linuxFilters.first().toStdString();
    EXPECT_EQ(linuxFilters.last(), "All files (*)");

    pickGuest(sheet, GuestOS::macOS);
    // The same picker is refilled: 32 GB and 64 GB disappear because macOS starts at 128 GB.
    EXPECT_EQ(rows(disk), (QStringList{"128 GB", "256 GB", "512 GB", "1 TB"}));
    EXPECT_FALSE(shown(sheet, "dynamicResolutionToggle"));
    EXPECT_TRUE(shown(sheet, "macOSNote"));  // before anyone looks for a restore image
    EXPECT_TRUE(child<QLabel>(sheet, "macOSNote")->text().contains("Apple computer"));
    EXPECT_EQ(mediaHeader(sheet), "Restore Image (IPSW)");
    EXPECT_EQ(child<NameField>(sheet, "nameField")->placeholderText(), "macOS VM");
    EXPECT_EQ(NewVMSheet::mediaNameFilters(GuestOS::macOS),
              (QStringList{"macOS restore image (*.ipsw)", "All files (*)"}));
    // The file chosen for Linux stays, and Create with it.
    EXPECT_EQ(child<QLabel>(sheet, "mediaName")->text(), "debian.iso");
    EXPECT_TRUE(child<QPushButton>(sheet, "createButton")->isEnabled());

    pickGuest(sheet, GuestOS::linux);
    EXPECT_TRUE(shown(sheet, "dynamicResolutionToggle"));
    EXPECT_FALSE(shown(sheet, "macOSNote"));
    EXPECT_TRUE(child<QCheckBox>(sheet, "dynamicResolutionCheckBox")->isChecked());
    EXPECT_EQ(mediaHeader(sheet), "Installer ISO");
}

// Sizes below 128 GB rise to 128 and larger ones stay: 32 becomes 128, while 256 remains 256. The
// raise is one way, so a machine that began at 32 GB still has 128 after returning to Linux.
TEST_F(NewVMSheetTest, SwitchingToMacOSRaisesTheDiskToWhatMacOSNeeds) {
    struct Case {
        int64_t linuxGB;
        int64_t macOSGB;
    };
    for (const Case c :
         {Case{32, 128}, Case{64, 128}, Case{128, 128}, Case{256, 256}, Case{1024, 1024}}) {
        SCOPED_TRACE(c.linuxGB);
        NewVMSheet* sheet = openSheet();
        auto* disk = child<IntegerPicker>(sheet, "diskPicker");
        // Looks the row up by its number rather than its text, since 1024 is displayed as "1 TB".
        disk->setCurrentIndex(disk->findData(QVariant::fromValue<qlonglong>(c.linuxGB)));
        pickGuest(sheet, GuestOS::macOS);
        // The sheet's own value and the picker's are checked separately, so that neither can
        // change without the other.
        EXPECT_EQ(sheet->diskGB(), c.macOSGB);
        EXPECT_EQ(disk->value(), c.macOSGB);
        // Back to Linux changes no size.
        pickGuest(sheet, GuestOS::linux);
        EXPECT_EQ(disk->value(), c.macOSGB);
        sheet->close();
    }
    EXPECT_EQ(NewVMSheet::diskSizeLabel(1024), "1 TB");
    EXPECT_EQ(NewVMSheet::diskSizeLabel(2048), "2 TB");
    EXPECT_EQ(NewVMSheet::diskSizeLabel(512), "512 GB");
}

TEST_F(NewVMSheetTest, TypingStopsAtFortyCharacters) {
    NewVMSheet* sheet = openSheet();
    auto* field = child<NameField>(sheet, "nameField");
    // Sends 41 separate key presses, so the limit is met as in real typing: the last one is
    // dropped and 40 letters remain.
    QTest::keyClicks(field, QString(41, QLatin1Char('a')));
    EXPECT_EQ(sheet->name(), QString(40, QLatin1Char('a')));
}

TEST_F(NewVMSheetTest, LinuxCreationWritesTheMachineAndCloses) {
    struct Case {
        const char* typed;
        const char* storedName;
        const char* bundle;
    };
    // The order matters because the cases share one library folder. The blank name in the third
    // case meets the bundle left by the second, so its folder becomes "Linux VM 2.halvern" while
    // the stored name stays "Linux VM". Spaces around a typed name are trimmed.
    const Case cases[] = {
        {"  Debian 12  ", "Debian 12", "Debian 12.halvern"},
        {"", "Linux VM", "Linux VM.halvern"},
        {"   ", "Linux VM", "Linux VM 2.halvern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        NewVMSheet* sheet = openSheet();
        // Turns null once the sheet is destroyed, which makes the closing testable; the plain
        // pointer must not be touched after the click.
        QPointer<NewVMSheet> guard(sheet);
        child<NameField>(sheet, "nameField")->setText(QString::fromUtf8(c.typed));
        auto* memory = child<IntegerPicker>(sheet, "memoryPicker");
        memory->setCurrentIndex(memory->findText("2 GB"));
        auto* disk = child<IntegerPicker>(sheet, "diskPicker");
        disk->setCurrentIndex(disk->findText("32 GB"));
        child<QCheckBox>(sheet, "dynamicResolutionCheckBox")->setChecked(true);
        // The comma, space and quotes in the name must reach the stored path unchanged.
        const QUrl iso = installerFile("debian, \"netinst\".iso");
        sheet->setMediaURL(iso);

        clickButton(sheet, "createButton");

        EXPECT_TRUE(guard.isNull()) << "the sheet stayed open";
        const QJsonObject json = config(QString::fromUtf8(c.bundle));
        EXPECT_EQ(json["name"].toString(), QString::fromUtf8(c.storedName));
        EXPECT_EQ(json["guestOS"].toString(), "linux");
        // The CPU picker was left alone, so the stored count is the starting value, the maximum.
        EXPECT_EQ(json["cpuCount"].toInteger(), engine.scriptedLimits.maximumCPUCount);
        EXPECT_EQ(json["memorySizeInBytes"].toInteger(), 2 * qint64(bytesPerGB));
        EXPECT_EQ(json["displayWidthInPixels"].toInteger(), 1920);
        EXPECT_EQ(json["displayHeightInPixels"].toInteger(), 1080);
        EXPECT_EQ(json["pixelsPerInch"].toInteger(), 80);
        EXPECT_TRUE(json["needsInstall"].toBool());
        EXPECT_EQ(json["installerMediaPath"].toString(), iso.toLocalFile());
        EXPECT_TRUE(json["dynamicResolution"].toBool());
        // This is the length of the image, not the space it occupies on the disk.
        EXPECT_EQ(QFileInfo(libraryPath + "/" + c.bundle + "/Disk.img").size(),
                  qint64(32 * bytesPerGB));
        EXPECT_TRUE(
            library->listing(QUrl::fromLocalFile(libraryPath + "/" + c.bundle)).has_value());
        EXPECT_EQ(selected, std::optional<QUrl>(QUrl::fromLocalFile(libraryPath + "/" + c.bundle)));
    }
}

TEST_F(NewVMSheetTest, LinuxFailureShowsTheDescriptionInRedAndStaysOpen) {
    NewVMSheet* sheet = openSheet();
    sheet->setMediaURL(installerFile("debian.iso"));
    // The library folder replaced by a plain file: no bundle can be made in it.
    QDir(libraryPath).removeRecursively();
    // With a file at the library's path, creating a folder beneath it fails with "Not a
    // directory", the reason expected in the message.
    QFile blocker(libraryPath);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    clickButton(sheet, "createButton");

    ASSERT_TRUE(sheet->isVisible());
    EXPECT_TRUE(shown(sheet, "errorRow"));
    auto* message = child<QLabel>(sheet, "errorMessage");
    EXPECT_EQ(
        message->text(),
        QString::fromUtf8("The folder “Linux VM.halvern” couldn't be created. (Not a directory)"));
    // A plain label given the error role supplies the expected colour, so the test holds for
    // whatever colour the palette uses.
    QLabel red;
    palette_roles::makeError(&red);
    EXPECT_EQ(message->palette().color(QPalette::WindowText),
              red.palette().color(QPalette::WindowText));
    EXPECT_TRUE(child<QPushButton>(sheet, "createButton")->isEnabled());

    // Trying again with the folder back creates the machine, and the sheet closes itself.
    QFile::remove(libraryPath);
    // The test only removes the blocking file; the folder is made again without its help.
    QPointer<NewVMSheet> guard(sheet);
    clickButton(sheet, "createButton");
    EXPECT_TRUE(guard.isNull() || !guard->isVisible());
    EXPECT_EQ(library->machines().size(), 1);
}

TEST_F(NewVMSheetTest, MacOSInstallationShowsProgressWithControlsOffThenCloses) {
    // The installer now waits for the test to report progress and completion, so each phase can be
    // examined before the next begins.
    engine.installerScript.completesAutomatically = false;
    engine.installerScript.progress = {};
    NewVMSheet* sheet = openSheet();
    QPointer<NewVMSheet> guard(sheet);
    pickGuest(sheet, GuestOS::macOS);
    child<NameField>(sheet, "nameField")->setText("Sonoma");
    sheet->setMediaURL(installerFile("UniversalMac.ipsw"));

    // Clicked directly, with no events processed afterwards, so that the preparing phase can still
    // be seen.
    sheet->findChild<QPushButton*>("createButton")->click();

    // Preparing: the indicator, every control off but the name; nothing closes the sheet.
    EXPECT_EQ(sheet->installer().phase(), MacInstaller::Phase::preparing());
    EXPECT_TRUE(shown(sheet, "preparingRow"));
    EXPECT_FALSE(shown(sheet, "installingRow"));
    for (const char* name :
         {"guestOSPicker", "cpuPicker", "memoryPicker", "diskPicker", "resolutionPicker",
          "chooseMediaButton", "cancelButton", "createButton"})
        EXPECT_FALSE(child(sheet, name)->isEnabled()) << name;
    EXPECT_TRUE(child(sheet, "nameField")->isEnabled());
    // Escape and close() are tried separately because a dialog can be dismissed by either; while
    // busy, the sheet must refuse both.
    QTest::keyClick(sheet, Qt::Key_Escape);
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());

    // The engine's installer appears only after preparation, which needs the event loop to run,
    // hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.lastInstaller() != nullptr; }, 5000));
    engine.lastInstaller()->report(0.42);
    EXPECT_FALSE(shown(sheet, "preparingRow"));
    EXPECT_TRUE(shown(sheet, "installingRow"));
    auto* bar = child<QProgressBar>(sheet, "installingProgress");
    // The bar follows the sheet's locale, so its text is compared with the formatter's result; the
    // exact "42%" is checked in the C locale.
    EXPECT_EQ(bar->text(), NewVMSheet::percentText(0.42, sheet->locale()));
    EXPECT_EQ(NewVMSheet::percentText(0.42, QLocale::c()), "42%");
    EXPECT_FALSE(child(sheet, "createButton")->isEnabled());

    // The running installation keeps the name it started with.
    child<NameField>(sheet, "nameField")->setText("Renamed");
    engine.lastInstaller()->complete();
    processEvents();

    EXPECT_TRUE(guard.isNull()) << "the sheet stayed open";
    ASSERT_EQ(library->machines().size(), 1);
    EXPECT_EQ(library->machines().front().metadata.name, "Sonoma");
    EXPECT_EQ(library->machines().front().metadata.guestOS, GuestOS::macOS);
    // No disk size was chosen here: the starting 64 GB was raised to 128 when macOS was picked.
    EXPECT_EQ(QFileInfo(libraryPath + "/Sonoma.halvern/Disk.img").size(), qint64(128 * bytesPerGB));
}

TEST_F(NewVMSheetTest, MacOSFailureShowsTheInstallersMessageAndAllowsAnotherTry) {
    engine.macHardwareSupported = false;
    NewVMSheet* sheet = openSheet();
    pickGuest(sheet, GuestOS::macOS);
    sheet->setMediaURL(installerFile("UniversalMac.ipsw"));

    // Standard output is captured during the failing attempt and then discarded, which keeps it
    // out of the test log.
    testing::internal::CaptureStdout();
    clickButton(sheet, "createButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isBusy(); }, 5000));
    processEvents();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(child<QLabel>(sheet, "errorMessage")->text(),
              "This computer can't run the selected macOS configuration.");
    EXPECT_TRUE(shown(sheet, "errorRow"));
    EXPECT_FALSE(shown(sheet, "progressSection"));
    for (const char* name :
         {"guestOSPicker", "cpuPicker", "chooseMediaButton", "cancelButton", "createButton"})
        EXPECT_TRUE(child(sheet, name)->isEnabled()) << name;

    // Only the engine's answer changes. The same sheet retries with the file it already has, and
    // the empty name gives "macOS VM".
    engine.macHardwareSupported = true;
    clickButton(sheet, "createButton");
    // Waits on the library rather than the sheet, which may be deleted once the creation succeeds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->machines().size() == 1; }, 5000));
    EXPECT_EQ(library->machines().front().metadata.name, "macOS VM");
}

TEST_F(NewVMSheetTest, FileChooserSetsTheFileAndCancellingChangesNothing) {
    NewVMSheet* sheet = openSheet();
    const QUrl iso = installerFile("ubuntu-24.04-desktop-amd64.iso");

    // Returns while the dialog is still open, so the test can inspect it and answer it.
    sheet->chooseMedia();
    QFileDialog* dialog = sheet->mediaDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->nameFilters(), NewVMSheet::mediaNameFilters(GuestOS::linux));
    dialog->reject();
    processEvents();
    EXPECT_FALSE(sheet->mediaURL().has_value());

    sheet->chooseMedia();
    // Fetched again because the rejected dialog is finished with, and the earlier pointer must not
    // be reused.
    dialog = sheet->mediaDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(temp.path());
    dialog->selectFile(iso.toLocalFile());
    // accept() is protected in QFileDialog but public in QDialog. The call through the base is
    // virtual, so the file dialog's own handling still runs.
    static_cast<QDialog*>(dialog)->accept();
    processEvents();
    EXPECT_EQ(sheet->mediaURL(), iso);
    EXPECT_EQ(child<QLabel>(sheet, "mediaName")->text(), "ubuntu-24.04-desktop-amd64.iso");
    EXPECT_TRUE(child<QPushButton>(sheet, "createButton")->isEnabled());

    pickGuest(sheet, GuestOS::macOS);
    sheet->chooseMedia();
    ASSERT_NE(sheet->mediaDialog(), nullptr);
    EXPECT_EQ(sheet->mediaDialog()->nameFilters(), NewVMSheet::mediaNameFilters(GuestOS::macOS));
    sheet->mediaDialog()->reject();
    processEvents();
    // Neither the change of guest nor the cancelled dialog clears the file chosen before.
    EXPECT_EQ(sheet->mediaURL(), iso);
}

}  // namespace
