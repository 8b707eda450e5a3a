#pragma once

#include "common/Environment.h"
#include "common/SelectionBinding.h"
#include "library/VMListing.h"
#include "runtime/VMActions.h"
#include "runtime/VMRunState.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class FormSection;
class QAction;
class QLabel;
class QMessageBox;
class QPushButton;
class QToolBar;
class SnapshotsSection;
class SymbolLabel;
class VMInstance;

/// The right-hand pane of the main window: one machine's settings, disk size, run state and
/// installer, with the actions that act on it. Holds no model data: it reads the listing it
/// was given, the library and the runner, and sends every change to them.
class VMDetailView : public QWidget {
    Q_OBJECT

public:
    VMDetailView(const Environment& environment, const VMListing& listing,
                 SelectionBinding selection, QWidget* parent = nullptr);

    const QUrl& bundleURL() const { return m_listing.bundle.url; }
    const VMListing& listing() const { return m_listing; }
    /// The same machine with newer settings (after a reload), or its folder under a new name;
    /// the pane keeps its state and any sheet it shows.
    void setListing(const VMListing& listing);

    /// The instance's state; stopped (or suspended) when the runner holds none. Creates nothing.
    VMRunState currentState() const;

    /// Starts the machine and opens its window.
    void run();

    /// The pane's commands, for a menu that follows them: visible and enabled exactly when the
    /// pane offers them.
    QAction* runAction() const { return m_runAction; }
    QAction* shutDownAction() const { return m_shutDownAction; }
    QAction* forceStopAction() const { return m_forceStopAction; }
    QAction* suspendAction() const { return m_suspendAction; }
    QAction* discardSavedStateAction() const { return m_discardAction; }
    QAction* editAction() const { return m_editAction; }
    QAction* duplicateAction() const { return m_duplicateAction; }
    QAction* deleteAction() const { return m_deleteAction; }
    /// The installer's button is shown and can be pressed.
    bool offersEject() const;
    bool offersReattach() const;
    /// What the installer's buttons do (eject asks first).
    void confirmEject();
    void reattach();

signals:
    /// After every change of what the pane shows or offers.
    void rendered();

private:
    /// What the machine's state and its bundle's saved state allow now.
    VMActions offeredActions() const;
    void render();
    void observeInstance();
    void shutDown();
    void suspend();
    void confirmDiscardSavedState();
    void confirmForceStop();
    void confirmDelete();
    void confirmPermanentDelete();
    void confirmResetFirmware();
    void resetFirmware();
    void eject();
    void presentEdit();
    void presentPortForwards();
    void allowForwards();
    void copyMountCommand();
    void presentDuplicate();
    void snapshotsChanged();
    std::shared_ptr<VMInstance> keptInstance() const;
    bool showsInstallerSection() const;
    void buildToolbar();
    void buildForm(QWidget* content);

    Environment m_environment;
    VMListing m_listing;
    SelectionBinding m_selection;
    QPointer<VMInstance> m_observedInstance;
    QMetaObject::Connection m_instanceConnection;
    QMetaObject::Connection m_elsewhereConnection;
    QMetaObject::Connection m_snapshotConnection;

    // Open dialogs and sheet; each pointer doubles as the "is presenting" flag.
    QPointer<QMessageBox> m_deleteDialog;
    QPointer<QMessageBox> m_permanentDeleteDialog;
    QPointer<QMessageBox> m_ejectDialog;
    QPointer<QMessageBox> m_forceStopDialog;
    QPointer<QMessageBox> m_discardDialog;
    QPointer<QMessageBox> m_editRefusal;
    QPointer<QMessageBox> m_resetFirmwareDialog;
    QPointer<QWidget> m_editSheet;
    QPointer<QWidget> m_forwardsDialog;
    QPointer<QWidget> m_duplicateSheet;

    QToolBar* m_toolbar = nullptr;
    QAction* m_runAction = nullptr;
    QAction* m_shutDownAction = nullptr;
    QAction* m_forceStopAction = nullptr;
    QAction* m_suspendAction = nullptr;
    QAction* m_discardAction = nullptr;
    QAction* m_editAction = nullptr;
    QAction* m_deleteAction = nullptr;
    QAction* m_duplicateAction = nullptr;

    QLabel* m_nameValue = nullptr;
    QLabel* m_guestOSValue = nullptr;
    QLabel* m_computeValue = nullptr;
    QLabel* m_memoryValue = nullptr;
    QLabel* m_storageValue = nullptr;
    QLabel* m_displayValue = nullptr;
    QLabel* m_resolutionValue = nullptr;
    FormSection* m_resourcesSection = nullptr;
    SymbolLabel* m_stateLabel = nullptr;
    QLabel* m_stateValue = nullptr;
    QPushButton* m_resetFirmwareButton = nullptr;
    FormSection* m_installerSection = nullptr;
    QLabel* m_mediaValue = nullptr;
    QPushButton* m_ejectButton = nullptr;
    QPushButton* m_reattachButton = nullptr;
    FormSection* m_sharingSection = nullptr;
    QLabel* m_sharedFolderValue = nullptr;
    QLabel* m_mountCommandValue = nullptr;
    QPushButton* m_copyMountButton = nullptr;
    QLabel* m_forwardsValue = nullptr;
    QPushButton* m_forwardsButton = nullptr;
    QPushButton* m_allowForwardsButton = nullptr;
    SnapshotsSection* m_snapshotsSection = nullptr;
};
