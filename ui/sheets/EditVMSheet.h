#pragma once

#include "common/Environment.h"
#include "common/MachineFormText.h"
#include "common/SelectionBinding.h"
#include "library/DisplayResolution.h"
#include "library/VMListing.h"
#include "runtime/MachineFormRules.h"

#include <QDialog>

#include <optional>

class PortForwardsEditor;
class QLabel;
class QPushButton;
class QVBoxLayout;
class SharedFolderField;

namespace machine_form {
class DynamicResolutionToggle;
class ErrorRow;
class IntegerPicker;
class NameField;
class ResolutionPicker;
}  // namespace machine_form

/// The window-modal sheet that changes an existing machine's name, CPUs, memory, display and
/// (Linux) dynamic resolution, shared folder and port forwards. Nothing is written until Save;
/// a rename moves the bundle and the main window's selection follows it, as it does when the
/// folder moved while the sheet was open.
class EditVMSheet : public QDialog {
    Q_OBJECT

public:
    EditVMSheet(const Environment& environment, const VMListing& listing,
                SelectionBinding selection, QWidget* parent = nullptr);

    /// The sheet's state, as Save would write it.
    QString name() const;
    int64_t cpuCount() const { return m_cpuCount; }
    int64_t memoryGB() const { return m_memoryGB; }
    const DisplayResolution& resolution() const { return m_resolution; }
    bool dynamicResolution() const { return m_dynamicResolution; }
    QString errorMessage() const;
    /// Linux machines only; null otherwise.
    SharedFolderField* sharedFolderField() const { return m_sharedFolder; }
    PortForwardsEditor* portForwardsEditor() const { return m_portForwards; }
    /// The installer ISO Save writes; changeable while the machine still needs installing.
    const std::optional<QString>& installerMediaPath() const { return m_installerMediaPath; }
    void setInstallerMediaPath(const QString& path);
    /// The installer section's "Choose…": a file chooser for another ISO.
    void chooseInstallerMedia();

    void save();
    /// The bundle the next Save writes to.
    const QUrl& bundleURL() const { return m_listing.bundle.url; }

private:
    void render();
    void followBundle();
    void buildInstallerSection(QVBoxLayout* formLayout);
    void showError(const QString& message);

    Environment m_environment;
    VMListing m_listing;
    SelectionBinding m_selection;
    machine_form::HostChoices m_hostChoices;

    int64_t m_cpuCount;
    int64_t m_memoryGB;
    DisplayResolution m_resolution;
    bool m_dynamicResolution;
    std::optional<QString> m_installerMediaPath;
    /// Picked in this sheet, rather than read from the settings.
    bool m_installerChosen = false;

    machine_form::NameField* m_nameField;
    machine_form::IntegerPicker* m_cpuPicker;
    machine_form::IntegerPicker* m_memoryPicker;
    machine_form::ResolutionPicker* m_resolutionPicker;
    machine_form::DynamicResolutionToggle* m_dynamicToggle = nullptr;
    SharedFolderField* m_sharedFolder = nullptr;
    PortForwardsEditor* m_portForwards = nullptr;
    machine_form::ErrorRow* m_errorRow;
    QLabel* m_mediaName = nullptr;
};
