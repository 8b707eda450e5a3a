#pragma once

#include "common/Environment.h"
#include "common/SelectionBinding.h"
#include "install/MacInstaller.h"
#include "library/DisplayResolution.h"
#include "library/GuestOS.h"

#include <QDialog>
#include <QFileDialog>
#include <QLocale>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <vector>

class FormSection;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace machine_form {
class DynamicResolutionToggle;
class ErrorRow;
class IntegerPicker;
class NameField;
class ResolutionPicker;
}  // namespace machine_form

/// The window-modal sheet that creates a machine: a Linux machine is written at once from an
/// ISO; a macOS machine is installed from a restore image by the sheet's own MacInstaller,
/// with its progress shown. A failure shows in the sheet, which stays open for another try.
class NewVMSheet : public QDialog {
    Q_OBJECT

public:
    /// Fixed size of the sheet's content.
    static constexpr QSize contentSize{540, 575};

    /// selection is moved to the machine the sheet creates.
    explicit NewVMSheet(const Environment& environment, SelectionBinding selection = {},
                        QWidget* parent = nullptr);
    ~NewVMSheet() override;

    /// What ContentView's new-machine command presents.
    static QDialog* present(const Environment& environment, SelectionBinding selection,
                            QWidget* parent);

    // The sheet's state, as Create would use it.
    GuestOS guestOS() const { return m_guestOS; }
    void setGuestOS(GuestOS guestOS);
    QString name() const;
    int64_t cpuCount() const { return m_cpuCount; }
    int64_t memoryGB() const { return m_memoryGB; }
    int64_t diskGB() const { return m_diskGB; }
    const DisplayResolution& resolution() const { return m_resolution; }
    bool dynamicResolution() const { return m_dynamicResolution; }
    const std::optional<QUrl>& mediaURL() const { return m_mediaURL; }
    void setMediaURL(const QUrl& url);
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    const MacInstaller& installer() const { return m_installer; }
    /// The installer is preparing or installing: the controls are off.
    bool isBusy() const { return m_installer.phase().isBusy(); }

    /// The name used when the field is left empty.
    QString defaultName() const;

    /// The Create button: writes a Linux machine now, or starts the macOS installation.
    void create();
    /// The "Choose…" button: a window-modal file chooser for the current guest kind.
    void chooseMedia();
    /// The chooser while it is shown.
    QFileDialog* mediaDialog() const { return m_mediaDialog; }

    /// 32 GB to 1 TB; from 128 GB for macOS.
    static std::vector<int64_t> diskGBChoices(GuestOS guestOS);
    /// "64 GB"; from 1024 on in whole TB ("1 TB").
    static QString diskSizeLabel(int64_t gb);
    /// The chooser's filters: for Linux the ISO type, disk images and any file; for macOS
    /// restore images (*.ipsw) and any file.
    static QStringList mediaNameFilters(GuestOS guestOS);
    /// The progress bar's text: the fraction as a whole percentage in the locale.
    static QString percentText(double fraction, const QLocale& locale = QLocale());

public slots:
    /// Cancel and Escape: closes, unless an installation is running.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createLinux(uint64_t memoryBytes, uint64_t diskBytes);
    void createMacOS(uint64_t memoryBytes, uint64_t diskBytes);
    void installerPhaseChanged();
    void setErrorMessage(std::optional<QString> message);
    void render();

    Environment m_environment;
    SelectionBinding m_selection;
    MacInstaller m_installer;
    std::vector<int64_t> m_cpuChoices;
    std::vector<int64_t> m_memoryChoices;

    GuestOS m_guestOS = GuestOS::linux;
    int64_t m_cpuCount;
    int64_t m_memoryGB;
    int64_t m_diskGB;
    DisplayResolution m_resolution;
    bool m_dynamicResolution = false;
    std::optional<QUrl> m_mediaURL;
    std::optional<QString> m_errorMessage;
    /// A macOS creation waits for the installer's outcome.
    bool m_awaitingInstallation = false;

    QComboBox* m_guestPicker;
    QLabel* m_macOSNote;
    machine_form::NameField* m_nameField;
    machine_form::IntegerPicker* m_cpuPicker;
    machine_form::IntegerPicker* m_memoryPicker;
    machine_form::IntegerPicker* m_diskPicker;
    machine_form::ResolutionPicker* m_resolutionPicker;
    machine_form::DynamicResolutionToggle* m_dynamicToggle;
    FormSection* m_resources;
    FormSection* m_mediaSection;
    QLabel* m_mediaName;
    QPushButton* m_chooseButton;
    FormSection* m_progressSection;
    QWidget* m_installingRow;
    QProgressBar* m_installingBar;
    QWidget* m_preparingRow;
    machine_form::ErrorRow* m_errorRow;
    QPushButton* m_cancelButton;
    QPushButton* m_createButton;
    QPointer<QFileDialog> m_mediaDialog;
};
