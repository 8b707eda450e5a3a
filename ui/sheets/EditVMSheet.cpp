/*
 * Edits a machine's stored settings. The constructor copies them from the listing into members and
 * fields, render() refreshes the pickers and the installer row from those members, and save()
 * builds new metadata, checks it and hands it to the library. m_listing is the link to the bundle
 * on disk: followBundle() replaces it whenever the library's machines change, even while save() is
 * inside the library's update. The sharing widgets exist only for Linux guests and the installer
 * row only while such a guest still needs installing, so their pointers are tested before use.
 */
#include "EditVMSheet.h"

#include "GuestAccessWidgets.h"
#include "MachineFormWidgets.h"
#include "NewVMSheet.h"
#include "common/ConfirmationDialog.h"
#include "common/FormSection.h"
#include "common/Palette.h"
#include "library/LocalChoices.h"
#include "library/VMLibrary.h"
#include "runtime/PortForwarding.h"
#include "runtime/VMRunner.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace machine_form;

EditVMSheet::EditVMSheet(const Environment& environment, const VMListing& listing,
                         SelectionBinding selection, QWidget* parent)
    : QDialog(parent),
      m_environment(environment),
      m_listing(listing),
      m_selection(std::move(selection)),
      m_hostChoices(hostChoices(environment.runner.engine().limits())),
      m_cpuCount(listing.metadata.cpuCount),
      m_memoryGB(machine_form::memoryGB(listing.metadata.memorySizeInBytes)),
      m_resolution(DisplayResolution::matching(listing.metadata.displayWidthInPixels,
                                               listing.metadata.displayHeightInPixels,
                                               listing.metadata.pixelsPerInch)),
      m_dynamicResolution(listing.metadata.dynamicResolution),
      m_installerMediaPath(listing.metadata.installerMediaPath),
      m_nameField(new NameField),
      m_cpuPicker(new IntegerPicker(cpuCountLabel)),
      m_memoryPicker(new IntegerPicker(memoryLabel)),
      m_resolutionPicker(new ResolutionPicker),
      m_errorRow(new ErrorRow) {
    setObjectName(QStringLiteral("editVMSheet"));
    setWindowTitle(tr("Edit Virtual Machine"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumWidth(460);

    // Refers to the constructor's argument, so it is for use during construction only. Later code
    // reads m_listing, which can change while the sheet is open.
    const VMMetadata& m = listing.metadata;
    const bool isLinux = m.guestOS == GuestOS::linux;

    const SheetFrame frame =
        buildSheetFrame(this, QStringLiteral("square.and.pencil"), tr("Edit Virtual Machine"),
                        tr("Save"), QStringLiteral("saveButton"), false);
    QVBoxLayout* formLayout = frame.form;
    QWidget* form = formLayout->parentWidget();

    auto* general = new FormSection({}, form);
    auto* guestOS = new QLabel(guest_os::displayName(m.guestOS));
    guestOS->setObjectName(QStringLiteral("guestOSValue"));
    palette_roles::makeSecondary(guestOS);
    general->addRow(QStringLiteral("pc"), tr("Guest OS"), guestOS);
    m_nameField->setText(m.name);
    m_nameField->setPlaceholderText(m.name);
    m_nameField->setAccessibleName(tr("Name"));
    general->addRow(QStringLiteral("tag"), tr("Name"), m_nameField);
    formLayout->addWidget(general);

    auto* resources = new FormSection(tr("Resources"), form);
    resources->setObjectName(QStringLiteral("resourcesSection"));
    auto* storage = new QLabel(diskSizeText(listing));
    storage->setObjectName(QStringLiteral("storageValue"));
    palette_roles::makeSecondary(storage);
    addResourceRows(*resources, m_cpuPicker, m_memoryPicker, storage, m_resolutionPicker);
    // Without the toggle m_dynamicResolution keeps the value from the listing, and save() writes
    // it back unchanged for other guests.
    if (isLinux) {
        m_dynamicToggle = new DynamicResolutionToggle;
        m_dynamicToggle->setChecked(m_dynamicResolution);
        resources->addWideRow(m_dynamicToggle);
        connect(m_dynamicToggle, &DynamicResolutionToggle::toggled, this,
                [this](bool on) { m_dynamicResolution = on; });
    }
    formLayout->addWidget(resources);
    if (isLinux && m.needsInstall) buildInstallerSection(formLayout);
    // The folder field and the port editor are created together, which lets save() test only
    // m_sharedFolder before it uses both.
    if (isLinux) {
        auto* sharing = new FormSection(tr("Sharing"), form);
        sharing->setObjectName(QStringLiteral("sharingSection"));
        m_sharedFolder = new SharedFolderField;
        m_sharedFolder->setFolder(m.sharedFolder);
        sharing->addRow(QStringLiteral("folder"), tr("Folder"), m_sharedFolder);
        m_portForwards = new PortForwardsEditor;
        m_portForwards->setForwards(m.portForwards);
        sharing->addRow(QStringLiteral("network"), tr("Ports"), m_portForwards);
        formLayout->addWidget(sharing);
    }
    formLayout->addWidget(m_errorRow);

    connect(frame.cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(frame.confirmButton, &QPushButton::clicked, this, &EditVMSheet::save);
    // Connected for the whole life of the sheet, so the listing also follows changes that come
    // from elsewhere in the program.
    connect(&m_environment.library, &VMLibrary::machinesChanged, this, &EditVMSheet::followBundle);
    const auto rerender = [this] { render(); };
    bindPicker(m_cpuPicker, this, m_cpuCount, rerender);
    bindPicker(m_memoryPicker, this, m_memoryGB, rerender);
    bindPicker(m_resolutionPicker, this, m_resolution, rerender);

    // The pickers have no choices until this first render, so the size is adjusted after it.
    render();
    adjustSize();
}

void EditVMSheet::buildInstallerSection(QVBoxLayout* formLayout) {
    // An ISO that was moved or deleted before the installation ended can be found again here.
    QWidget* form = formLayout->parentWidget();
    auto* section = new FormSection(tr("Installer ISO"), form);
    section->setObjectName(QStringLiteral("installerSection"));
    auto* row = new QWidget(section);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    m_mediaName = new MiddleElidedLabel(row);
    m_mediaName->setObjectName(QStringLiteral("mediaName"));
    m_mediaName->setTextFormat(Qt::PlainText);
    auto* choose = new QPushButton(tr("Choose…"), row);
    choose->setObjectName(QStringLiteral("chooseMediaButton"));
    rowLayout->addWidget(m_mediaName, 1, Qt::AlignVCenter);
    rowLayout->addWidget(choose, 0, Qt::AlignVCenter);
    section->addWideRow(row);
    formLayout->addWidget(section);
    connect(choose, &QPushButton::clicked, this, &EditVMSheet::chooseInstallerMedia);
}

// Marks the path as chosen even when it equals the stored one, because save() records a choice
// only when m_installerChosen is set.
void EditVMSheet::setInstallerMediaPath(const QString& path) {
    m_installerMediaPath = path;
    m_installerChosen = true;
    render();
}

void EditVMSheet::chooseInstallerMedia() {
    openFileChooser(this, NewVMSheet::mediaNameFilters(GuestOS::linux),
                    m_installerMediaPath.value_or(QString()),
                    [this](const QString& path) { setInstallerMediaPath(path); });
}

// Can be called at any time: it reads the members and sets the widgets, and leaves the name,
// sharing fields and error row alone.
void EditVMSheet::render() {
    if (m_mediaName) {
        const bool present = m_installerMediaPath && QFileInfo::exists(*m_installerMediaPath);
        const QString fileName =
            m_installerMediaPath ? QFileInfo(*m_installerMediaPath).fileName() : QString();
        // With no path the row says "None selected". For /isos/setup.iso it says "setup.iso" while
        // the file exists and "setup.iso (missing)" once it is gone; the tooltip gives the full
        // path.
        m_mediaName->setText(!m_installerMediaPath ? tr("None selected")
                             : present             ? fileName
                                                   : tr("%1 (missing)").arg(fileName));
        m_mediaName->setToolTip(m_installerMediaPath.value_or(QString()));
        // Drops the error colour of an earlier render, which would otherwise stay after a present
        // file is picked.
        m_mediaName->setPalette(QPalette());
        if (m_installerMediaPath && !present) palette_roles::makeError(m_mediaName);
    }
    // The current value is passed along with the host's choices because a machine may have a value
    // the host does not offer, such as 12 CPUs where the choices end at 8. The same goes for
    // memory below.
    m_cpuPicker->setChoices(choicesIncluding(m_hostChoices.cpuCountChoices, m_cpuCount),
                            m_cpuCount);
    m_memoryPicker->setChoices(choicesIncluding(m_hostChoices.memoryGBChoices, m_memoryGB),
                               m_memoryGB);
    m_resolutionPicker->setChoices(resolutionChoices(m_resolution), m_resolution);
}

QString EditVMSheet::name() const { return m_nameField->text(); }

QString EditVMSheet::errorMessage() const { return m_errorRow->message(); }

void EditVMSheet::showError(const QString& message) {
    m_errorRow->setMessage(message);
    adjustSize();
}

// When the library no longer finds the machine, the last known listing stays in place.
void EditVMSheet::followBundle() {
    // Another program's save, or a part of a failed one of ours, may have moved the folder:
    // the next Save goes where the bundle is now. The fields keep what the user chose.
    if (const std::optional<VMListing> current = m_environment.library.currentListing(m_listing))
        m_listing = *current;
}

// Refusals come first and change nothing on disk; then the user's choices are recorded, the
// library updates the bundle, and the runner's instance is dropped. A failure leaves the sheet
// open with its fields as they were.
void EditVMSheet::save() {
    // A copy, not a reference: followBundle() may replace m_listing during the update, and the
    // code below compares the two to see whether the bundle moved.
    const QUrl oldURL = m_listing.bundle.url;
    // A running guest must keep the instance that owns and stops it, and that instance keeps
    // the settings it was started with: saving now would leave the two apart.
    if (m_environment.runner.isRunning(oldURL)) {
        showError(tr("%1 is running. Shut it down before changing its settings.")
                      .arg(confirmation::quoted(m_listing.metadata.name)));
        return;
    }

    // Starts from the stored metadata so that settings this sheet does not show are carried over.
    VMMetadata metadata = m_listing.metadata;
    // The current name is passed too; it is also the placeholder an empty field shows.
    metadata.name = effectiveName(m_nameField->text(), m_listing.metadata.name);
    metadata.cpuCount = m_cpuCount;
    // Widened before the multiplication, since a byte count for several gigabytes does not fit in
    // 32 bits.
    metadata.memorySizeInBytes = uint64_t(m_memoryGB) * bytesPerGB;
    metadata.displayWidthInPixels = m_resolution.widthInPixels;
    metadata.displayHeightInPixels = m_resolution.heightInPixels;
    metadata.pixelsPerInch = m_resolution.pixelsPerInch;
    metadata.dynamicResolution = m_dynamicResolution;
    metadata.installerMediaPath = m_installerMediaPath;
    if (m_sharedFolder) {
        metadata.sharedFolder = m_sharedFolder->folder();
        metadata.portForwards = m_portForwards->forwards();
        // Checked before anything is recorded or written, so a bad list costs the user only an
        // error message.
        if (const auto invalid = port_forwarding::checkList(metadata.portForwards)) {
            showError(invalid->localizedDescription());
            return;
        }
    }

    VMListing updated;
    try {
        // Picked in this sheet: the user's choice, even when the settings already named it.
        // What the sheet merely shows from the settings is saved without being allowed.
        if (m_sharedFolder && m_sharedFolder->wasChosen() && metadata.sharedFolder)
            local_choices::chooseSharedFolder(oldURL, *metadata.sharedFolder);
        if (m_installerChosen && metadata.installerMediaPath)
            local_choices::chooseInstaller(oldURL, *metadata.installerMediaPath);
        // Only the forwards added in this sheet are allowed; those that came with the settings are
        // saved without it. All three choices are recorded under the old URL, before the update
        // can move the bundle.
        if (m_portForwards) local_choices::allowForwards(oldURL, m_portForwards->addedHere());
        updated = m_environment.library.update(m_listing, metadata);
    } catch (const Error& error) {
        // The library has read the folder again and the sheet has followed its bundle; the
        // main window shows it where it is, and Save can be tried again.
        if (m_listing.bundle.url != oldURL && m_selection.set)
            m_selection.set(m_listing.bundle.url);
        showError(error.localizedDescription());
        return;
    }
    // Reached only after a successful update. The instance is dropped under the old URL, the one
    // it was looked up by above, because it still has the settings from before the save.
    m_environment.runner.removeInstance(oldURL);
    // A save that leaves the bundle in place needs no new selection, and the binding may have no
    // setter.
    if (updated.bundle.url != oldURL && m_selection.set) m_selection.set(updated.bundle.url);
    accept();
}
