/*
 * Builds a sidebar list beside a stack that holds one detail pane or a placeholder. The selection
 * lives in m_selection as a bundle URL, not in the list view, so it outlasts model reloads. A
 * click, a sheet's binding or a library change ends in render(), which loads the library's
 * listings into the model, restores the highlighted row and then picks the pane. The list reports
 * user clicks back through setSelection, and m_updatingList keeps render's own changes out of that
 * path. Run states bypass render and go from the instances' signals straight to the model.
 */
#include "ContentView.h"

#include "DamagedBundleView.h"
#include "MachineListModel.h"
#include "MachineRowDelegate.h"
#include "VMDetailView.h"
#include "common/EmptyStateView.h"
#include "common/Palette.h"
#include "common/Symbols.h"
#include "library/VMLibrary.h"
#include "runtime/VMInstance.h"
#include "runtime/VMRunner.h"

#include <QAction>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

ContentView::ContentView(const Environment& environment, QWidget* parent)
    : QWidget(parent), m_environment(environment), m_model(new MachineListModel(this)) {
    setObjectName(QStringLiteral("contentView"));

    // The sidebar is built before m_detailStack exists, so nothing in buildSidebar may trigger a
    // render.
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("splitView"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(buildSidebar());

    m_detailStack = new QStackedWidget(splitter);
    m_detailStack->setObjectName(QStringLiteral("detailColumn"));
    m_notScanned = new QWidget(m_detailStack);
    m_notScanned->setObjectName(QStringLiteral("notScannedView"));
    m_detailStack->addWidget(m_notScanned);
    splitter->addWidget(m_detailStack);
    // Extra width goes to the detail column: widening the window by 200 takes the columns from
    // about 260 and 560 to 260 and 760.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({260, 560});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    // Return runs the selected machine the way a double-click does.
    m_openSelectedAction = new QAction(tr("Open"), this);
    m_openSelectedAction->setObjectName(QStringLiteral("openSelectedAction"));
    m_openSelectedAction->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    m_openSelectedAction->setShortcutContext(Qt::WindowShortcut);
    addAction(m_openSelectedAction);
    // A selection without a row gives a negative number, which openMachine ignores.
    connect(m_openSelectedAction, &QAction::triggered, this, [this] {
        if (m_selection) openMachine(m_model->row(*m_selection));
    });

    connect(&m_environment.library, &VMLibrary::machinesChanged, this,
            &ContentView::libraryChanged);
    // New instances need their own stateChanged connection, so each change to the set runs the
    // whole hookup again.
    connect(&m_environment.runner, &VMRunner::instancesChanged, this,
            &ContentView::observeRunStates);
    // Instances that already exist won't be announced again, so they are picked up by hand before
    // the first render.
    observeRunStates();
    render();
}

// Walks all current instances on each call. Qt::UniqueConnection drops the repeats, and it works
// only with a member function as the slot; a lambda here would fail to connect uniquely.
// Connections of destroyed instances go away by themselves.
void ContentView::observeRunStates() {
    for (const auto& instance : m_environment.runner.instances())
        connect(instance.get(), &VMInstance::stateChanged, m_model,
                &MachineListModel::refreshRunStates, Qt::UniqueConnection);
    // The set itself may have changed without any instance changing state, so the rows are
    // refreshed right away as well.
    m_model->refreshRunStates();
}

// Returns a widget without a parent; the constructor's splitter takes ownership when it is added.
QWidget* ContentView::buildSidebar() {
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(220);

    auto* toolbar = new QToolBar(sidebar);
    toolbar->setObjectName(QStringLiteral("sidebarToolbar"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newMachineAction =
        toolbar->addAction(symbols::icon(QStringLiteral("plus")), tr("New Virtual Machine"));
    m_newMachineAction->setObjectName(QStringLiteral("newMachineAction"));
    m_newMachineAction->setShortcut(QKeySequence::New);
    m_newMachineAction->setToolTip(
        tr("Create a new virtual machine (%1)")
            .arg(QKeySequence(QKeySequence::New).toString(QKeySequence::NativeText)));
    // Stays disabled until setNewVMSheetFactory supplies something to open.
    m_newMachineAction->setEnabled(false);
    connect(m_newMachineAction, &QAction::triggered, this, &ContentView::presentNewVMSheet);

    auto* title = new QLabel(tr("Virtual Machines"), sidebar);
    title->setObjectName(QStringLiteral("sidebarTitle"));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    palette_roles::makeSecondary(title);
    title->setContentsMargins(10, 6, 10, 2);

    m_list = new QListView(sidebar);
    m_list->setObjectName(QStringLiteral("machineList"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new MachineRowDelegate(m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The view measures one row and uses that height for the others, so the delegate must give
    // every row the same height.
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // setModel installs a new selection model, so this connection has to come after it and would
    // have to be made again if the model were ever replaced.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ContentView::selectionChangedInList);
    // A double-click below the last row hits no index and emits nothing.
    connect(m_list, &QListView::doubleClicked, this,
            [this](const QModelIndex& index) { openMachine(index.row()); });

    auto* listArea = new QWidget(sidebar);
    m_listArea = new QGridLayout(listArea);
    m_listArea->setContentsMargins(0, 0, 0, 0);
    m_listArea->addWidget(m_list, 0, 0);

    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(title);
    layout->addWidget(listArea, 1);
    return sidebar;
}

// Made on the first call and kept. The caller shows it, since renderSidebar switches its
// visibility on each pass.
EmptyStateView* ContentView::emptyLibraryView() {
    if (!m_emptyLibrary) {
        m_emptyLibrary =
            new EmptyStateView(tr("No Virtual Machines"), QStringLiteral("desktopcomputer"),
                               tr("Create a VM to get started."));
        m_emptyLibrary->setObjectName(QStringLiteral("emptyLibraryView"));
        // Shares cell (0, 0) with the list, so the two overlap instead of splitting the space; the
        // layout also gives the view its parent.
        m_listArea->addWidget(m_emptyLibrary, 0, 0);
    }
    return m_emptyLibrary;
}

// Once made it stays a page of the stack, so renderDetail can switch back to it without building
// it again.
EmptyStateView* ContentView::noSelectionView() {
    if (!m_noSelection) {
        m_noSelection =
            new EmptyStateView(tr("Select a Virtual Machine"), QStringLiteral("sidebar.left"),
                               tr("Choose a VM from the list, or create a new one."));
        m_noSelection->setObjectName(QStringLiteral("noSelectionView"));
        m_detailStack->addWidget(m_noSelection);
    }
    return m_noSelection;
}

EmptyStateView* ContentView::noMachinesView() {
    // With nothing in the list there is nothing to choose: say how to make the first machine.
    if (!m_noMachines) {
        m_noMachines = new EmptyStateView(
            tr("Create a Virtual Machine"), QStringLiteral("desktopcomputer"),
            tr("Click New Virtual Machine (%1) and choose the installer ISO of the system to "
               "install.")
                .arg(QKeySequence(QKeySequence::New).toString(QKeySequence::NativeText)));
        m_noMachines->setObjectName(QStringLiteral("noMachinesView"));
        m_detailStack->addWidget(m_noMachines);
    }
    return m_noMachines;
}

VMDetailView* ContentView::detailView() const { return m_detailView.data(); }

DamagedBundleView* ContentView::damagedView() const { return m_damagedView.data(); }

// The early return for an equal value stops needless rebuilds when the list reports what is
// already selected. Rendering comes before the signal, so listeners that ask for detailView() get
// the pane that belongs to the new selection.
void ContentView::setSelection(const std::optional<QUrl>& selection) {
    if (selection == m_selection) return;
    m_selection = selection;
    render();
    emit selectionChanged();
}

// Passing an empty factory disables the command again.
void ContentView::setNewVMSheetFactory(NewVMSheetFactory factory) {
    m_newVMSheetFactory = std::move(factory);
    m_newMachineAction->setEnabled(static_cast<bool>(m_newVMSheetFactory));
}

// Callable directly as well as from the action, so it checks the factory itself rather than rely
// on the action being disabled. A second call while a sheet is open does nothing, and a factory
// that returns null leaves the way free for another try.
void ContentView::presentNewVMSheet() {
    if (!m_newVMSheetFactory || m_newVMSheet) return;
    SelectionBinding binding{[this](const std::optional<QUrl>& url) { setSelection(url); }};
    QDialog* sheet = m_newVMSheetFactory(m_environment, binding, this);
    if (!sheet) return;
    m_newVMSheet = sheet;
    sheet->setWindowModality(Qt::WindowModal);
    // Deletion on close also clears the QPointer m_newVMSheet, which is what allows the next sheet
    // to open.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

// The row comes from the model but indexes the library's machines(), so the model must list those
// first and in the same order. Rows beyond them, such as those of damaged bundles, fail the range
// check.
void ContentView::openMachine(int row) {
    const QList<VMListing>& machines = m_environment.library.machines();
    if (row < 0 || row >= machines.size()) return;
    // A copy, so the listing stays valid if starting the machine makes the library replace its
    // list.
    const VMListing listing = machines[row];
    if (!m_environment.runner.isRunning(listing.bundle.url))
        m_environment.runner.instance(listing)->start();
    if (m_environment.openRunnerWindow) m_environment.openRunnerWindow(listing.bundle.url);
}

void ContentView::selectionChangedInList() {
    // Changes made by renderSidebar must not come back as user choices.
    if (m_updatingList) return;
    const QModelIndexList selected = m_list->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return;  // the list can lose its selection on a reset; ours stays
    setSelection(selected.first().data(MachineListModel::BundleURLRole).toUrl());
}

void ContentView::libraryChanged() {
    // A selected machine whose folder was renamed (a save here or in another program) stays
    // selected, and its pane stays, with any sheet it shows.
    bool followed = false;
    if (m_selection && m_detailView && !m_environment.library.listing(*m_selection)) {
        // The pane's last listing serves to find the machine again: if the selected URL is gone
        // but the library still knows that machine under another one, the selection moves there.
        // It is set directly, before render(), so that a single pass finds the new URL and keeps
        // the pane.
        if (const auto moved = m_environment.library.currentListing(m_detailView->listing())) {
            m_selection = moved->bundle.url;
            followed = true;
        }
    }
    render();
    if (followed) emit selectionChanged();
}

void ContentView::render() {
    renderSidebar();
    renderDetail();
}

void ContentView::renderSidebar() {
    // Held until the model and the highlight agree again. An early return before the reset below
    // would leave the list deaf to clicks.
    m_updatingList = true;
    m_model->setListings(m_environment.library.machines(), m_environment.library.damagedBundles());
    const int row = m_selection ? m_model->row(*m_selection) : -1;
    QItemSelectionModel* selectionModel = m_list->selectionModel();
    if (row >= 0) {
        const QModelIndex index = m_model->index(row);
        // An already selected row is left alone, so an ordinary reload doesn't move the current
        // item.
        if (!selectionModel->isSelected(index))
            selectionModel->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        // Clears only the highlight. m_selection keeps its URL, so the row is highlighted again if
        // the bundle reappears.
        selectionModel->clearSelection();
    }
    m_updatingList = false;
    // Not before the first scan: a library that is still being read is not empty.
    if (m_environment.library.hasScanned() && m_model->rowCount() == 0)
        emptyLibraryView()->show();
    else if (m_emptyLibrary)
        m_emptyLibrary->hide();
}

// Updates the shown pane in place when it still fits the selection; otherwise drops it and shows a
// new pane or a placeholder.
void ContentView::renderDetail() {
    window()->setWindowTitle(QStringLiteral("Halvern"));
    const std::optional<VMListing> listing =
        m_selection ? m_environment.library.listing(*m_selection) : std::nullopt;

    // The same machine is recognized by URL or, after a rename, by its folder's identity. Unknown
    // identities are excluded because two of them would say nothing about being the same folder.
    const auto isShown = [this](const VMListing& listing) {
        return m_detailView->bundleURL() == listing.bundle.url ||
               (listing.folder.isKnown() && m_detailView->listing().folder == listing.folder);
    };
    if (listing && m_detailView && isShown(*listing)) {
        m_detailView->setListing(*listing);
        return;
    }
    const std::optional<DamagedBundle> damaged =
        m_selection && !listing ? m_environment.library.damagedBundle(*m_selection) : std::nullopt;
    if (damaged && m_damagedView && m_damagedView->bundleURL() == damaged->bundle.url) {
        m_damagedView->setDamaged(*damaged);
        return;
    }
    // Must be read before the pointers are cleared below. It covers machine panes coming or going;
    // a switch between a placeholder and a damaged bundle's pane leaves it false.
    const bool paneChanges = m_detailView || listing;
    // A different machine gets a fresh pane. The old one may be in the middle of the action
    // that led here (a move to the Trash, a rename), so it goes once that action has returned.
    for (QWidget* pane :
         {static_cast<QWidget*>(m_detailView), static_cast<QWidget*>(m_damagedView)}) {
        if (!pane) continue;
        m_detailStack->removeWidget(pane);
        pane->hide();
        pane->deleteLater();
    }
    // deleteLater leaves the QPointers set until the event loop runs, so they are cleared here;
    // otherwise another render before then would reuse a pane about to be deleted.
    m_detailView = nullptr;
    m_damagedView = nullptr;
    if (damaged) {
        m_damagedView = new DamagedBundleView(m_environment, *damaged, m_detailStack);
        m_detailStack->addWidget(m_damagedView);
        m_detailStack->setCurrentWidget(m_damagedView);
    } else if (listing) {
        SelectionBinding binding{[this](const std::optional<QUrl>& url) { setSelection(url); }};
        m_detailView = new VMDetailView(m_environment, *listing, binding, m_detailStack);
        m_detailStack->addWidget(m_detailView);
        m_detailStack->setCurrentWidget(m_detailView);
    } else {
        const VMLibrary& library = m_environment.library;
        // Damaged bundles count as listed: with no machines and one damaged bundle the user is
        // asked to select, not to create.
        const bool nothingListed =
            library.machines().isEmpty() && library.damagedBundles().isEmpty();
        m_detailStack->setCurrentWidget(!library.hasScanned() ? m_notScanned
                                        : nothingListed       ? noMachinesView()
                                                              : noSelectionView());
    }
    // Comes last, when the stack and both pane pointers are already up to date for listeners.
    if (paneChanges) emit detailViewChanged();
}
