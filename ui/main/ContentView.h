#pragma once

#include "common/Environment.h"
#include "common/SelectionBinding.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class DamagedBundleView;
class EmptyStateView;
class QGridLayout;
class MachineListModel;
class QAction;
class QDialog;
class QListView;
class QStackedWidget;
class VMDetailView;

/// The main window's content: the machines in a sidebar list beside the selected machine's
/// detail pane, with the new-machine command and the empty states.
class ContentView : public QWidget {
    Q_OBJECT

public:
    /// Makes the sheet that creates a machine; the sheet is shown window-modal and deletes
    /// itself when it closes. It moves the selection to the machine it creates.
    using NewVMSheetFactory =
        std::function<QDialog*(const Environment&, SelectionBinding, QWidget* parent)>;

    explicit ContentView(const Environment& environment, QWidget* parent = nullptr);

    /// The bundle URL of the selected machine. It survives reloads; a URL that names no machine
    /// shows the placeholder.
    const std::optional<QUrl>& selection() const { return m_selection; }
    void setSelection(const std::optional<QUrl>& selection);

    /// Where the new-machine sheet plugs in. Without a factory the command is disabled.
    void setNewVMSheetFactory(NewVMSheetFactory factory);
    void presentNewVMSheet();
    bool isPresentingNewVM() const { return !m_newVMSheet.isNull(); }

    /// The double-click on a sidebar row: starts the machine unless it is already in use, then
    /// opens (or brings forward) its window. A row outside the list does nothing.
    void openMachine(int row);

    QAction* newMachineAction() const { return m_newMachineAction; }
    /// The current pane, or null while the placeholder shows.
    VMDetailView* detailView() const;
    /// The pane of a selected bundle whose settings can't be read, or null.
    DamagedBundleView* damagedView() const;

signals:
    void selectionChanged();
    /// A new pane replaced the old one, or the placeholder it.
    void detailViewChanged();

private:
    /// Rows follow every instance's run state (a machine suspended or resumed).
    void observeRunStates();
    void libraryChanged();
    void render();
    void renderSidebar();
    void renderDetail();
    void selectionChangedInList();
    QWidget* buildSidebar();
    // The empty states are made the first time they show: most starts show none of them, and
    // their pictures and wrapped text cost the first paint more than the rest of the sidebar.
    EmptyStateView* emptyLibraryView();
    EmptyStateView* noSelectionView();
    EmptyStateView* noMachinesView();

    Environment m_environment;
    std::optional<QUrl> m_selection;
    NewVMSheetFactory m_newVMSheetFactory;
    QPointer<QDialog> m_newVMSheet;
    bool m_updatingList = false;

    MachineListModel* m_model;
    QListView* m_list = nullptr;
    QGridLayout* m_listArea = nullptr;  // the list, with the empty library's view over it
    EmptyStateView* m_emptyLibrary = nullptr;
    QAction* m_newMachineAction = nullptr;
    QAction* m_openSelectedAction = nullptr;
    QStackedWidget* m_detailStack = nullptr;
    EmptyStateView* m_noSelection = nullptr;
    EmptyStateView* m_noMachines = nullptr;
    /// Blank until the library's first scan: neither empty state is true yet.
    QWidget* m_notScanned = nullptr;
    QPointer<VMDetailView> m_detailView;
    QPointer<DamagedBundleView> m_damagedView;
};
