/*
 * Runs the sheet that creates a virtual machine from an installer ISO (Linux) or a restore image
 * (macOS). User input and setters change member state first, and render() then copies that state
 * into the widgets. A Linux machine is created within the click on Create, and the sheet closes or
 * shows the error straight away. A macOS installation goes on in m_installer, whose phaseChanged
 * signal drives the progress rows and finally closes the sheet or shows the failure. While
 * isBusy() holds, neither Cancel, Escape nor the window's close button ends the sheet.
 */
#include "NewVMSheet.h"

#include "MachineFormWidgets.h"
#include "common/FormSection.h"
#include "common/MachineFormText.h"
#include "common/Palette.h"
#include "library/LinuxMachineCreation.h"
#include "library/VMLibrary.h"
#include "runtime/MachineFormRules.h"
#include "runtime/VMRunner.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace machine_form;

namespace {

/// A labelled progress bar; determinate when range is 0…1000, indeterminate when 0…0.
QWidget* makeProgressRow(const QString& title, QProgressBar* bar, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(new QLabel(title, row));
    // The bars are created without a parent; adding one to the layout makes the row its owner.
    layout->addWidget(bar);
    return row;
}

}  // namespace

// The widgets start without parents and are adopted as they are added to sections and layouts. The
// pickers stay empty until the closing render() call fills them from the starting values set here.
NewVMSheet::NewVMSheet(const Environment& environment, SelectionBinding selection, QWidget* parent)
    : QDialog(parent),
      m_environment(environment),
      m_selection(std::move(selection)),
      m_installer(environment.runner.engine()),
      m_diskGB(machine_defaults::diskGB),
      m_resolution(machine_defaults::resolution()),
      m_guestPicker(new QComboBox),
      m_nameField(new NameField),
      m_cpuPicker(new IntegerPicker(cpuCountLabel)),
      m_memoryPicker(new IntegerPicker(memoryLabel)),
      m_diskPicker(new IntegerPicker(diskSizeLabel)),
      m_resolutionPicker(new ResolutionPicker),
      m_dynamicToggle(new DynamicResolutionToggle),
      m_mediaName(new MiddleElidedLabel),
      m_chooseButton(new QPushButton(tr("Choose…"))),
      m_installingBar(new QProgressBar),
      m_errorRow(new ErrorRow) {
    // The engine's limits decide which CPU counts and memory sizes are offered. The default memory
    // size is picked from m_memoryChoices, so that list has to be filled before it.
    const ConfigurationLimits limits = environment.runner.engine().limits();
    const HostChoices choices = hostChoices(limits);
    m_cpuChoices = choices.cpuCountChoices;
    m_memoryChoices = choices.memoryGBChoices;
    m_cpuCount = machine_defaults::cpuCount(limits.maximumCPUCount);
    m_memoryGB = machine_defaults::memoryGB(m_memoryChoices);

    setObjectName(QStringLiteral("newVMSheet"));
    setWindowTitle(tr("New Virtual Machine"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(contentSize);

    const SheetFrame frame =
        buildSheetFrame(this, QStringLiteral("desktopcomputer"), tr("New Virtual Machine"),
                        tr("Create"), QStringLiteral("createButton"), true);
    m_cancelButton = frame.cancelButton;
    m_createButton = frame.confirmButton;
    QVBoxLayout* formLayout = frame.form;
    QWidget* form = formLayout->parentWidget();

    auto* general = new FormSection({}, form);
    m_guestPicker->setObjectName(QStringLiteral("guestOSPicker"));
    // Rows are added in the order of allCases, because the index handler further down uses the row
    // number as an index into it. The handler is not connected yet, so filling the list does not
    // trigger it.
    for (GuestOS os : guest_os::allCases)
        m_guestPicker->addItem(guest_os::displayName(os), guest_os::rawValue(os));
    general->addRow(QStringLiteral("pc"), tr("Guest OS"), m_guestPicker);
    // Said before anyone goes looking for a restore image.
    m_macOSNote =
        new QLabel(tr("macOS guests need an Apple computer as their host: this "
                      "computer can't install or run them."));
    m_macOSNote->setObjectName(QStringLiteral("macOSNote"));
    m_macOSNote->setWordWrap(true);
    palette_roles::makeCaption(m_macOSNote);
    palette_roles::makeSecondary(m_macOSNote);
    general->addWideRow(m_macOSNote);
    m_nameField->setAccessibleName(tr("Name"));
    general->addRow(QStringLiteral("tag"), tr("Name"), m_nameField);
    formLayout->addWidget(general);

    m_resources = new FormSection(tr("Resources"), form);
    m_resources->setObjectName(QStringLiteral("resourcesSection"));
    m_diskPicker->setObjectName(QStringLiteral("diskPicker"));
    addResourceRows(*m_resources, m_cpuPicker, m_memoryPicker, m_diskPicker, m_resolutionPicker);
    m_resources->addWideRow(m_dynamicToggle);
    formLayout->addWidget(m_resources);

    m_mediaSection = new FormSection(tr("Installer ISO"), form);
    m_mediaSection->setObjectName(QStringLiteral("mediaSection"));
    auto* mediaRow = new QWidget(m_mediaSection);
    auto* mediaLayout = new QHBoxLayout(mediaRow);
    mediaLayout->setContentsMargins(0, 0, 0, 0);
    m_mediaName->setObjectName(QStringLiteral("mediaName"));
    m_mediaName->setTextFormat(Qt::PlainText);
    m_chooseButton->setObjectName(QStringLiteral("chooseMediaButton"));
    mediaLayout->addWidget(m_mediaName, 1, Qt::AlignVCenter);
    mediaLayout->addWidget(m_chooseButton, 0, Qt::AlignVCenter);
    m_mediaSection->addWideRow(mediaRow);
    formLayout->addWidget(m_mediaSection);

    auto* progress = m_progressSection = new FormSection({}, form);
    progress->setObjectName(QStringLiteral("progressSection"));
    m_installingBar->setObjectName(QStringLiteral("installingProgress"));
    // Thousandths rather than percent let the bar move in steps of 0.1 %.
    m_installingBar->setRange(0, 1000);
    m_installingRow = makeProgressRow(tr("Installing macOS…"), m_installingBar, progress);
    m_installingRow->setObjectName(QStringLiteral("installingRow"));
    auto* preparingBar = new QProgressBar;
    preparingBar->setObjectName(QStringLiteral("preparingProgress"));
    preparingBar->setRange(0, 0);
    preparingBar->setTextVisible(false);
    m_preparingRow = makeProgressRow(tr("Preparing…"), preparingBar, progress);
    m_preparingRow->setObjectName(QStringLiteral("preparingRow"));
    progress->addWideRow(m_installingRow);
    progress->addWideRow(m_preparingRow);
    formLayout->addWidget(progress);

    formLayout->addWidget(m_errorRow);
    formLayout->addStretch(1);

    connect(m_cancelButton, &QPushButton::clicked, this, &NewVMSheet::reject);
    connect(m_createButton, &QPushButton::clicked, this, &NewVMSheet::create);
    connect(m_chooseButton, &QPushButton::clicked, this, &NewVMSheet::chooseMedia);
    connect(m_guestPicker, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The row number maps straight to allCases; -1, for no selection, is skipped because it
        // would be out of bounds.
        if (index >= 0) setGuestOS(guest_os::allCases[size_t(index)]);
    });
    // The four bound values are members of this sheet, which is also the connection's context, so
    // the references that bindPicker keeps stay valid as long as the connections.
    const auto rerender = [this] { render(); };
    bindPicker(m_cpuPicker, this, m_cpuCount, rerender);
    bindPicker(m_memoryPicker, this, m_memoryGB, rerender);
    bindPicker(m_diskPicker, this, m_diskGB, rerender);
    bindPicker(m_resolutionPicker, this, m_resolution, rerender);
    connect(m_dynamicToggle, &DynamicResolutionToggle::toggled, this, [this](bool on) {
        m_dynamicResolution = on;
        render();
    });
    connect(&m_installer, &MacInstaller::phaseChanged, this, &NewVMSheet::installerPhaseChanged);

    // The rows were made before the buttons but joined the sheet after them: without this, Tab
    // would go from the name to Cancel. Typing goes to the name at once.
    orderFocus({m_guestPicker, m_nameField, m_cpuPicker, m_memoryPicker, m_diskPicker,
                m_resolutionPicker, m_dynamicToggle->checkBox(), m_chooseButton, m_cancelButton,
                m_createButton});
    m_nameField->setFocus(Qt::OtherFocusReason);

    // The first render fills the pickers and sets visibility and enabled state. It comes last
    // because it touches nearly every widget and section made above.
    render();
}

NewVMSheet::~NewVMSheet() = default;

// The sheet is returned without being shown; opening it is left to the caller.
QDialog* NewVMSheet::present(const Environment& environment, SelectionBinding selection,
                             QWidget* parent) {
    return new NewVMSheet(environment, std::move(selection), parent);
}

QString NewVMSheet::name() const { return m_nameField->text(); }

QString NewVMSheet::defaultName() const { return machine_defaults::name(m_guestOS); }

void NewVMSheet::setGuestOS(GuestOS guestOS) {
    // Picking the system that is already set changes nothing, so a repeated call costs no render.
    if (m_guestOS == guestOS) return;
    m_guestOS = guestOS;
    // A macOS guest needs a larger disk; going back to Linux keeps whatever was chosen.
    if (guestOS == GuestOS::macOS)
        m_diskGB = std::max(m_diskGB, machine_defaults::minimumMacOSDiskGB);
    render();
}

void NewVMSheet::setMediaURL(const QUrl& url) {
    m_mediaURL = url;
    render();
}

// Passing nullopt clears the message and hides the error row. The message is kept in state, so it
// survives later renders until it is replaced or cleared.
void NewVMSheet::setErrorMessage(std::optional<QString> message) {
    m_errorMessage = std::move(message);
    render();
}

// Filters one fixed, ascending list: Linux gets all six sizes, macOS only those from its minimum
// upwards.
std::vector<int64_t> NewVMSheet::diskGBChoices(GuestOS guestOS) {
    std::vector<int64_t> choices;
    for (int64_t gb : {32, 64, 128, 256, 512, 1024}) {
        if (guestOS != GuestOS::macOS || gb >= machine_defaults::minimumMacOSDiskGB)
            choices.push_back(gb);
    }
    return choices;
}

QString NewVMSheet::diskSizeLabel(int64_t gb) {
    return machine_form::diskSizeText(uint64_t(gb) * bytesPerGB);
}

// Builds the filters from the system's MIME database, so they carry the patterns and names
// registered there. The specific type comes first, because the dialog preselects the first filter,
// and "All files" is the way out for images with an unusual extension.
QStringList NewVMSheet::mediaNameFilters(GuestOS guestOS) {
    const QMimeDatabase db;
    const QMimeType anyFile = db.mimeTypeForName(QStringLiteral("application/octet-stream"));
    const auto typeFor = [&](const QString& extension) -> std::optional<QMimeType> {
        // MatchExtension looks at the name alone, so "file.iso" does not have to exist. An unknown
        // extension gives the default type, which would match anything and is therefore turned
        // into nullopt.
        const QMimeType type =
            db.mimeTypeForFile(QStringLiteral("file.") + extension, QMimeDatabase::MatchExtension);
        if (type.isDefault() || !type.isValid()) return std::nullopt;
        return type;
    };
    const QString anyFileFilter = tr("All files (*)");

    if (guestOS == GuestOS::linux) {
        const QMimeType diskImage =
            db.mimeTypeForName(QStringLiteral("application/x-raw-disk-image"));
        // If the extension is not registered, the raw disk image type takes its place. The
        // comparison below then keeps the same filter from being listed twice.
        const QMimeType iso = typeFor(QStringLiteral("iso")).value_or(diskImage);
        QStringList filters{iso.filterString()};
        if (diskImage.isValid() && diskImage != iso) filters << diskImage.filterString();
        filters << anyFileFilter;
        // An invalid type yields an empty filter string, which would otherwise show up as a blank
        // entry in the dialog.
        filters.removeAll(QString());
        return filters;
    }
    // No desktop registers a type for restore images; the pattern stands in for one.
    const std::optional<QMimeType> ipsw = typeFor(QStringLiteral("ipsw"));
    const QString ipswFilter = ipsw ? ipsw->filterString() : tr("macOS restore image (*.ipsw)");
    return {ipswFilter, anyFileFilter};
}

// Clamps before rounding, so 0.456 gives 46, -0.2 gives 0 and 1.7 gives 100. The locale supplies
// both the digits and the percent sign.
QString NewVMSheet::percentText(double fraction, const QLocale& locale) {
    const int percent = int(std::lround(std::clamp(fraction, 0.0, 1.0) * 100.0));
    return locale.toString(percent) + locale.percent();
}

void NewVMSheet::chooseMedia() {
    // While a chooser is open, another click does not open a second one.
    if (isBusy() || m_mediaDialog) return;
    m_mediaDialog = openFileChooser(
        this, mediaNameFilters(m_guestOS), m_mediaURL ? m_mediaURL->toLocalFile() : QString(),
        [this](const QString& path) { setMediaURL(QUrl::fromLocalFile(path)); });
}

// Both guards repeat what render() expresses by disabling the button, so a direct call without a
// medium or during an installation does nothing. The medium has to be set here because both
// creation paths dereference it unchecked.
void NewVMSheet::create() {
    if (!m_mediaURL || isBusy()) return;
    // Removes the message of an earlier attempt, so that a shown error belongs to the current one.
    setErrorMessage(std::nullopt);
    const uint64_t memoryBytes = uint64_t(m_memoryGB) * bytesPerGB;
    const uint64_t diskBytes = uint64_t(m_diskGB) * bytesPerGB;
    if (m_guestOS == GuestOS::macOS)
        createMacOS(memoryBytes, diskBytes);
    else
        createLinux(memoryBytes, diskBytes);
}

// Works synchronously. On an Error the sheet stays open with its values intact, so the user can
// correct them and try again; on success the new machine is selected and the sheet closes.
void NewVMSheet::createLinux(uint64_t memoryBytes, uint64_t diskBytes) {
    LinuxMachineRequest request;
    request.name = effectiveName(name(), defaultName());
    request.cpuCount = m_cpuCount;
    request.memorySizeInBytes = memoryBytes;
    request.diskSizeInBytes = diskBytes;
    request.resolution = m_resolution;
    request.dynamicResolution = m_dynamicResolution;
    request.installerMediaPath = m_mediaURL->toLocalFile();
    VMListing created;
    try {
        created = createLinuxMachine(m_environment.library, request);
    } catch (const Error& error) {
        setErrorMessage(error.localizedDescription());
        return;
    }
    // The setter is optional, and calling an empty std::function would throw.
    if (m_selection.set) m_selection.set(created.bundle.url);
    accept();
}

void NewVMSheet::createMacOS(uint64_t memoryBytes, uint64_t diskBytes) {
    // The installation takes the sheet's values as they are now; later edits of the name
    // (which stays editable) do not reach it.
    MacInstaller::Request request;
    request.name = effectiveName(name(), defaultName());
    request.cpuCount = m_cpuCount;
    request.memoryBytes = memoryBytes;
    request.diskBytes = diskBytes;
    request.displayWidth = m_resolution.widthInPixels;
    request.displayHeight = m_resolution.heightInPixels;
    request.displayPixelsPerInch = m_resolution.pixelsPerInch;
    request.dynamicResolution = m_dynamicResolution;
    request.ipswURL = *m_mediaURL;
    // Set before install() so that a phase change reported from within that call already counts
    // towards this installation.
    m_awaitingInstallation = true;
    m_installer.install(request, m_environment.library);
}

// Each phase change arrives here. Busy phases only refresh the progress rows; the first phase that
// is not busy after create() ends the wait. Finished closes the sheet, failed leaves it open with
// the installer's message, and other outcomes fall through to a plain render.
void NewVMSheet::installerPhaseChanged() {
    const MacInstaller::Phase& phase = m_installer.phase();
    if (m_awaitingInstallation && !phase.isBusy()) {
        // Cleared before the outcome is handled, so one installation cannot close the sheet or
        // report its failure twice.
        m_awaitingInstallation = false;
        if (phase.kind == MacInstaller::Phase::Kind::finished) {
            render();
            accept();
            return;
        }
        if (phase.kind == MacInstaller::Phase::Kind::failed) {
            // setErrorMessage renders by itself, which is why this branch returns without another
            // render().
            setErrorMessage(phase.message);
            return;
        }
    }
    render();
}

// Cancel is connected here, and QDialog also sends Escape this way, so one check covers both.
void NewVMSheet::reject() {
    // Nothing may close the sheet while an installation runs: it is where its outcome shows.
    if (isBusy()) return;
    QDialog::reject();
}

void NewVMSheet::closeEvent(QCloseEvent* event) {
    if (isBusy()) {
        // Ignoring the event is what keeps the window open; merely returning would leave it
        // accepted and the window would close.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Copies the whole state into the widgets and never reads user input back, so it can run after any
// change and as often as needed. Widgets whose change signals lead back to the sheet are updated
// with signals blocked; otherwise a render would look like user input and start another.
void NewVMSheet::render() {
    const bool busy = isBusy();
    const bool isLinux = m_guestOS == GuestOS::linux;

    {
        const QSignalBlocker blocker(m_guestPicker);
        // The row is looked up by the raw value stored with it, so this line does not depend on
        // the order of the rows.
        m_guestPicker->setCurrentIndex(m_guestPicker->findData(guest_os::rawValue(m_guestOS)));
    }
    m_nameField->setPlaceholderText(defaultName());
    m_macOSNote->setVisible(!isLinux);
    // Offered values come from the host; the starting value stays selectable even where the
    // host's list lacks it.
    m_cpuPicker->setChoices(choicesIncluding(m_cpuChoices, m_cpuCount), m_cpuCount);
    m_memoryPicker->setChoices(choicesIncluding(m_memoryChoices, m_memoryGB), m_memoryGB);
    // Unlike CPU count and memory, the disk size is not added to the list when absent. m_diskGB
    // therefore has to be one of the offered sizes, or the picker shows no selection.
    m_diskPicker->setChoices(diskGBChoices(m_guestOS), m_diskGB);
    m_resolutionPicker->setChoices(DisplayResolution::presets(), m_resolution);
    {
        // Blocking the toggle itself is enough: its inner check box still signals, but the toggled
        // signal that the sheet listens to is not passed on.
        const QSignalBlocker blocker(m_dynamicToggle);
        m_dynamicToggle->setChecked(m_dynamicResolution);
    }
    m_resources->setRowVisible(m_dynamicToggle, isLinux);

    m_mediaSection->setHeader(isLinux ? tr("Installer ISO") : tr("Restore Image (IPSW)"));
    if (m_mediaURL) {
        m_mediaName->setText(QFileInfo(m_mediaURL->toLocalFile()).fileName());
        // Resets the secondary colour that an earlier "None selected" left on the label.
        m_mediaName->setPalette(QPalette());
    } else {
        m_mediaName->setText(tr("None selected"));
        m_mediaName->setPalette(QPalette());
        palette_roles::makeSecondary(m_mediaName);
    }

    const MacInstaller::Phase& phase = m_installer.phase();
    const bool installing = phase.kind == MacInstaller::Phase::Kind::installing;
    m_progressSection->setVisible(busy);
    m_installingRow->setVisible(installing);
    m_preparingRow->setVisible(phase.kind == MacInstaller::Phase::Kind::preparing);
    if (installing) {
        // The fraction is scaled to the bar's range: 0.456 becomes 456 of 1000, while the text
        // beside it reads 46 percent.
        m_installingBar->setValue(int(std::lround(std::clamp(phase.fraction, 0.0, 1.0) * 1000)));
        m_installingBar->setFormat(percentText(phase.fraction, locale()));
    }
    m_errorRow->setMessage(m_errorMessage.value_or(QString()));

    // Locks the inputs whose values the running installation has already taken, as well as Cancel.
    // The name field is left out and stays editable.
    for (QWidget* control : std::initializer_list<QWidget*>{
             m_guestPicker, m_cpuPicker, m_memoryPicker, m_diskPicker, m_resolutionPicker,
             m_dynamicToggle, m_chooseButton, m_cancelButton})
        control->setEnabled(!busy);
    // Create needs a chosen medium in addition to an idle sheet, so it is set apart from the loop.
    m_createButton->setEnabled(m_mediaURL.has_value() && !busy);
}
