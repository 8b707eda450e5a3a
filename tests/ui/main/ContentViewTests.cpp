/*
 * Drives the main window with mouse and key events and then checks the list model, the detail
 * column and the runner. The rows come from the fixture's library, so a test adds, edits or
 * deletes machines there and calls processEvents() before it looks at the view again. Running a
 * machine shows up in two places: runner->instances() holds what was started, and
 * openedRunnerWindows records which windows were asked for. Rows are addressed by number, so the
 * tests depend on the library's sort order and not on the order of creation.
 */
#include "UITestFixture.h"

#include "ui/common/EmptyStateView.h"
#include "ui/main/ContentView.h"
#include "ui/main/DamagedBundleView.h"
#include "ui/main/MachineListModel.h"
#include "ui/main/VMDetailView.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QTest>

namespace {

/// Takes the place of the file manager: what would have been opened.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // In the order of the calls, with repeats kept, so comparing the whole list also shows that
    // nothing was opened twice.
    QList<QUrl> urls;

public slots:
    // QDesktopServices calls this by its name through the meta-object system. It therefore has to
    // stay a slot named "open" that takes a QUrl; renaming it compiles but breaks the handler.
    void open(const QUrl& url) { urls.append(url); }
};

class ContentViewTest : public UITestFixture {
protected:
    // The view is sized, shown and given a turn of the event loop before it is returned. Until
    // then isVisible() is false for its children and the rows have no dependable geometry to click
    // on.
    std::unique_ptr<ContentView> makeView() {
        auto view = std::make_unique<ContentView>(environment());
        view->resize(820, 700);
        view->show();
        processEvents();
        return view;
    }

    // Found by object name. The callers use the result without a null check, so renaming the list
    // in the view crashes these tests instead of failing them.
    static QListView* list(ContentView& view) {
        return view.findChild<QListView*>(QStringLiteral("machineList"));
    }

    /// What a real double-click delivers: a click, then the double-click event.
    static void doubleClick(ContentView& view, QPoint position) {
        // The events go to the viewport because item views take their mouse input there. The
        // position must be in viewport coordinates, which is what visualRect() returns.
        QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, position);
        QTest::mouseDClick(list(view)->viewport(), Qt::LeftButton, {}, position);
        processEvents();
    }

    // Aims at the middle of the row's rectangle. The row must exist and be scrolled into sight,
    // since nothing here scrolls to it.
    static void doubleClickRow(ContentView& view, int row) {
        QListView* l = list(view);
        doubleClick(view, l->visualRect(l->model()->index(row, 0)).center());
    }

    static void clickRow(ContentView& view, int row) {
        QListView* l = list(view);
        QTest::mouseClick(l->viewport(), Qt::LeftButton, {},
                          l->visualRect(l->model()->index(row, 0)).center());
        processEvents();
    }

    // Gives an empty string when there is no machine pane, which is also the case while a damaged
    // bundle is selected.
    static QString nameShown(ContentView& view) {
        auto* pane = view.detailView();
        return pane ? pane->findChild<QLabel*>(QStringLiteral("nameValue"))->text() : QString();
    }
};

TEST_F(ContentViewTest, EmptyLibraryShowsBothEmptyStates) {
    auto view = makeView();
    auto* emptyLibrary = view->findChild<EmptyStateView*>(QStringLiteral("emptyLibraryView"));
    ASSERT_NE(emptyLibrary, nullptr);

    EXPECT_TRUE(emptyLibrary->isVisible());
    EXPECT_EQ(emptyLibrary->title(), QStringLiteral("No Virtual Machines"));
    EXPECT_EQ(emptyLibrary->symbol(), QStringLiteral("desktopcomputer"));
    EXPECT_EQ(emptyLibrary->description(), QStringLiteral("Create a VM to get started."));

    // Nothing to choose from: the detail column says how to make a machine instead.
    auto* noMachines = view->findChild<EmptyStateView*>(QStringLiteral("noMachinesView"));
    ASSERT_NE(noMachines, nullptr);
    EXPECT_TRUE(noMachines->isVisible());
    EXPECT_EQ(noMachines->title(), QStringLiteral("Create a Virtual Machine"));
    EXPECT_TRUE(noMachines->description().contains(QStringLiteral("New Virtual Machine (Ctrl+N)")));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Halvern"));
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("sidebarTitle"))->text(),
              QStringLiteral("Virtual Machines"));

    // The first machine takes the empty states away; with no selection the pane asks for one.
    addMachine(QStringLiteral("Ubuntu"));
    // The view learns of the new machine without being told by the test; this turn of the event
    // loop lets that change arrive.
    processEvents();
    // The pointers found earlier are used again here, which relies on the view hiding its empty
    // states and not destroying them.
    EXPECT_FALSE(emptyLibrary->isVisible());
    EXPECT_FALSE(noMachines->isVisible());
    auto* noSelection = view->findChild<EmptyStateView*>(QStringLiteral("noSelectionView"));
    ASSERT_NE(noSelection, nullptr);
    EXPECT_TRUE(noSelection->isVisible());
    EXPECT_EQ(noSelection->title(), QStringLiteral("Select a Virtual Machine"));
    EXPECT_EQ(noSelection->symbol(), QStringLiteral("sidebar.left"));
    EXPECT_EQ(noSelection->description(),
              QStringLiteral("Choose a VM from the list, or create a new one."));
}

// The machines are added as beta, Alpha, zeta and expected as Alpha, beta, zeta, so creation order
// must not show. The third name holds slashes and dots, which cannot stand in a folder name as
// they are, and must still be displayed exactly as stored.
TEST_F(ContentViewTest, RowsShowNameGuestAndSymbolInLibraryOrder) {
    MachineOptions mac;
    mac.guestOS = GuestOS::macOS;
    mac.installerFileName.clear();
    addMachine(QStringLiteral("beta"));
    addMachine(QStringLiteral("Alpha"), mac);
    addMachine(QStringLiteral("zeta/../x"));
    auto view = makeView();

    QAbstractItemModel* model = list(*view)->model();
    ASSERT_EQ(model->rowCount(), 3);
    struct Row {
        const char* name;
        const char* caption;
        const char* symbol;
    };
    const Row rows[] = {{"Alpha", "macOS", "apple.logo"},
                        {"beta", "Linux", "shippingbox"},
                        {"zeta/../x", "Linux", "shippingbox"}};
    for (int i = 0; i < 3; ++i) {
        const QModelIndex index = model->index(i, 0);
        EXPECT_EQ(index.data(Qt::DisplayRole).toString(), QString::fromUtf8(rows[i].name));
        EXPECT_EQ(index.data(MachineListModel::CaptionRole).toString(),
                  QString::fromUtf8(rows[i].caption));
        EXPECT_EQ(index.data(MachineListModel::SymbolRole).toString(),
                  QString::fromUtf8(rows[i].symbol));
        EXPECT_FALSE(index.data(Qt::DecorationRole).value<QIcon>().isNull());
    }
}

// Two machines of the same name look alike; their folders tell them apart.
TEST_F(ContentViewTest, RepeatedNamesShowTheirFolderNames) {
    // The second machine cannot have the folder Debian.halvern, so it gets "Debian 2.halvern".
    // Rows 0 and 1 then need the folder in their captions, while Fedora, being unique, shows the
    // guest alone.
    addMachine(QStringLiteral("Debian"));
    addMachine(QStringLiteral("Debian"));
    addMachine(QStringLiteral("Fedora"));
    auto view = makeView();

    QAbstractItemModel* model = list(*view)->model();
    ASSERT_EQ(model->rowCount(), 3);
    const char* const captions[] = {"Linux · Debian.halvern", "Linux · Debian 2.halvern", "Linux"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model->index(i, 0).data(MachineListModel::CaptionRole).toString(),
                  QString::fromUtf8(captions[i]));
    }
    EXPECT_EQ(model->index(1, 0).data(Qt::ToolTipRole).toString(),
              libraryPath + QStringLiteral("/Debian 2.halvern"));

    // Once the name is no longer shared, the caption is the guest's alone.
    library->deletePermanently(library->machines().at(1));
    // Row 0 has to change its caption although its own machine did not change: removing row 1 is
    // what makes the name unique again.
    processEvents();
    EXPECT_EQ(model->index(0, 0).data(MachineListModel::CaptionRole).toString(),
              QStringLiteral("Linux"));
}

TEST_F(ContentViewTest, SelectingARowShowsItsPaneAndTheSelectionSurvivesReloads) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    addMachine(QStringLiteral("Debian"));
    auto view = makeView();
    EXPECT_EQ(view->detailView(), nullptr);

    clickRow(*view, 1);  // Debian, Ubuntu
    ASSERT_TRUE(view->selection().has_value());
    EXPECT_EQ(*view->selection(), ubuntu.bundle.url);
    EXPECT_EQ(nameShown(*view), QStringLiteral("Ubuntu"));
    VMDetailView* pane = view->detailView();

    // A reload that changes the machine keeps the pane and shows the new values.
    VMMetadata changed = ubuntu.metadata;
    // One CPU also exercises the singular: the label must read "1 Core".
    changed.cpuCount = 1;
    // Writes straight to the bundle, past the library object, so the library still holds the old
    // values until the reload below.
    ubuntu.bundle.writeMetadata(changed);
    library->reload();
    processEvents();
    // Compares addresses: a pane rebuilt with the same contents would fail here. Keeping it
    // matters because a sheet opened from the pane would otherwise be lost on a reload.
    EXPECT_EQ(view->detailView(), pane);
    EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("computeValue"))->text(),
              QStringLiteral("1 Core"));
    // The list's highlight has to survive as well as the view's stored selection. Ubuntu is still
    // row 1, after Debian.
    EXPECT_TRUE(list(*view)->selectionModel()->isRowSelected(1, {}));

    // Another machine gets a fresh pane.
    clickRow(*view, 0);
    EXPECT_EQ(nameShown(*view), QStringLiteral("Debian"));
}

TEST_F(ContentViewTest, DeletedSelectionShowsThePlaceholderUntilAnotherIsChosen) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    addMachine(QStringLiteral("Debian"));
    auto view = makeView();
    view->setSelection(ubuntu.bundle.url);
    processEvents();
    ASSERT_NE(view->detailView(), nullptr);

    library->deletePermanently(ubuntu);
    processEvents();
    EXPECT_EQ(view->detailView(), nullptr);
    // The stored selection is not cleared when its machine goes. The placeholder appears because
    // the URL no longer matches a machine, so code that reads selection() must expect a URL
    // without a listing.
    EXPECT_EQ(view->selection(), std::optional<QUrl>(ubuntu.bundle.url));
    EXPECT_TRUE(view->findChild<EmptyStateView*>(QStringLiteral("noSelectionView"))->isVisible());

    clickRow(*view, 0);
    EXPECT_EQ(nameShown(*view), QStringLiteral("Debian"));
}

// A bundle whose settings are refused keeps a row of its own, with the reason in its pane and
// nothing offered but opening its folder and deleting it.
TEST_F(ContentViewTest, ABundleWithRefusedSettingsIsListedAsDamaged) {
    addMachine(QStringLiteral("Ubuntu"));
    const QString damaged = libraryPath + QStringLiteral("/Broken.halvern");
    QDir().mkpath(damaged);
    {
        QFile settings(damaged + QStringLiteral("/Config.json"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        // The text is valid JSON, so it is the content that gets refused and not the syntax. The
        // block around the file closes it, and so flushes it, before the library reads it.
        settings.write(R"({"guestOS": "linux", "memorySizeInBytes": -1})");
    }
    library->reload();
    UrlRecorder opener;
    // The handler is registered for the whole process. It keeps a pointer to the local opener, so
    // it is removed again further down, before the test ends.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    auto view = makeView();

    QAbstractItemModel* model = list(*view)->model();
    ASSERT_EQ(model->rowCount(), 2);
    // Broken comes after Ubuntu although B sorts before U: damaged bundles are listed behind the
    // readable machines.
    const QModelIndex row = model->index(1, 0);
    // No name could be read from the settings, so the folder's name stands in for it, extension
    // included.
    EXPECT_EQ(row.data(Qt::DisplayRole).toString(), QStringLiteral("Broken.halvern"));
    EXPECT_EQ(row.data(MachineListModel::SymbolRole).toString(),
              QStringLiteral("exclamationmark.triangle"));
    EXPECT_TRUE(row.data(MachineListModel::DamagedRole).toBool());
    EXPECT_FALSE(model->index(0, 0).data(MachineListModel::DamagedRole).toBool());

    // A double-click runs nothing.
    doubleClickRow(*view, 1);
    EXPECT_TRUE(runner->instances().empty());
    EXPECT_TRUE(openedRunnerWindows.isEmpty());

    clickRow(*view, 1);
    // The two kinds of pane exclude each other: with a damaged bundle selected detailView() is
    // null and damagedView() is set.
    EXPECT_EQ(view->detailView(), nullptr);
    DamagedBundleView* pane = view->damagedView();
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->isVisible());
    EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("damagedTitle"))->text(),
              QStringLiteral("Broken.halvern"));
    EXPECT_TRUE(pane->findChild<QLabel*>(QStringLiteral("damagedSummary"))
                    ->text()
                    .startsWith(QStringLiteral("This machine’s settings can’t be read.")));
    EXPECT_TRUE(pane->findChild<QLabel*>(QStringLiteral("damagedReason"))
                    ->text()
                    .contains(QStringLiteral("isn't in the correct format")));
    QStringList offered;
    for (QAction* action : pane->findChildren<QAction*>()) {
        // Actions without an object name are passed over, so the list holds just the commands the
        // pane names itself. It is sorted below because the order in which children are found is
        // not what is being tested.
        if (!action->objectName().isEmpty()) offered << action->objectName();
    }
    offered.sort();
    EXPECT_EQ(offered, (QStringList{"deleteAction", "showInFilesAction"}));

    pane->showInFilesAction()->trigger();
    EXPECT_EQ(opener.urls, QList<QUrl>{QUrl::fromLocalFile(damaged)});
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    pane->deleteAction()->trigger();
    processEvents();
    // Triggering the action only asks. The bundle is still in place until the confirm button is
    // clicked.
    clickButton(findWindow<QMessageBox>(QStringLiteral("confirmDeleteDialog")),
                QStringLiteral("confirmButton"));
    EXPECT_FALSE(QFileInfo::exists(damaged));
    // Deleting from the pane moves the bundle, with its contents, to the trash under the fixture's
    // own home directory, unlike deletePermanently() in the other tests.
    EXPECT_TRUE(
        QFile::exists(temp.filePath("home/.local/share/Trash/files/Broken.halvern/Config.json")));
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(view->damagedView(), nullptr);
}

TEST_F(ContentViewTest, DoubleClickStartsAStoppedMachineAndOpensItsWindow) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    auto view = makeView();

    doubleClickRow(*view, 0);
    ASSERT_NE(engineMachine(ubuntu.bundle.url), nullptr);
    EXPECT_EQ(runner->instances().value(ubuntu.bundle.url)->state(), VMRunState::running());
    EXPECT_EQ(openedRunnerWindows, QList<QUrl>{ubuntu.bundle.url});

    // Double-clicking the running machine only brings its window forward.
    doubleClickRow(*view, 0);
    // The second double-click creates no second machine and does not start the first again, yet it
    // does ask for the window once more, which is why the URL is listed twice.
    EXPECT_EQ(engine.machines().size(), 1u);
    EXPECT_EQ(engineMachine(ubuntu.bundle.url)->startCount(), 1);
    EXPECT_EQ(openedRunnerWindows, (QList<QUrl>{ubuntu.bundle.url, ubuntu.bundle.url}));

    // Single-click selection still works with the double-click in place.
    EXPECT_EQ(view->selection(), std::optional<QUrl>(ubuntu.bundle.url));
}

TEST_F(ContentViewTest, DoubleClickBelowTheRowsDoesNothing) {
    addMachine(QStringLiteral("Ubuntu"));
    auto view = makeView();
    QListView* l = list(*view);
    const QRect last = l->visualRect(l->model()->index(0, 0));
    // The point lies 40 pixels below the only row, in the empty part of the list, where no index
    // is found.
    doubleClick(*view, QPoint(last.center().x(), last.bottom() + 40));
    EXPECT_TRUE(runner->instances().isEmpty());
    EXPECT_TRUE(openedRunnerWindows.isEmpty());

    // With one machine 0 is the only valid row. -1 is the row of an invalid QModelIndex, and 1 is
    // the first row past the end; both must be ignored.
    view->openMachine(-1);
    view->openMachine(1);
    EXPECT_TRUE(runner->instances().isEmpty());
}

TEST_F(ContentViewTest, ReturnRunsTheSelectedMachine) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    auto view = makeView();
    QTest::keyClick(list(*view), Qt::Key_Return);  // nothing selected yet
    EXPECT_TRUE(runner->instances().isEmpty());

    clickRow(*view, 0);
    // Return acts on the selected row, so the selection has to be made first; the same key had no
    // effect above.
    list(*view)->setFocus();
    QTest::keyClick(list(*view), Qt::Key_Return);
    processEvents();
    EXPECT_TRUE(runner->isRunning(ubuntu.bundle.url));
    EXPECT_EQ(openedRunnerWindows, QList<QUrl>{ubuntu.bundle.url});
}

TEST_F(ContentViewTest, NewMachineCommandPresentsTheSheetFromItsFactory) {
    auto view = makeView();
    QAction* action = view->newMachineAction();
    EXPECT_EQ(action->text(), QStringLiteral("New Virtual Machine"));
    EXPECT_EQ(action->shortcut(), QKeySequence(QKeySequence::New));
    EXPECT_FALSE(action->toolTip().isEmpty());
    // The command depends on the factory: it stays disabled until one is set and is enabled as
    // soon as it is.
    EXPECT_FALSE(action->isEnabled());  // nothing to present yet

    int made = 0;
    SelectionBinding given;
    view->setNewVMSheetFactory(
        [&made, &given](const Environment&, SelectionBinding selection, QWidget* parent) {
            // Keeps the binding the view hands to its sheet, so that the test can later report a
            // new machine the way a sheet would.
            given = selection;
            ++made;
            auto* sheet = new QDialog(parent);
            sheet->setObjectName(QStringLiteral("newVMSheet"));
            return sheet;
        });
    EXPECT_TRUE(action->isEnabled());
    QTest::keyClick(view.get(), Qt::Key_N, Qt::ControlModifier);
    processEvents();
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(view->isPresentingNewVM());
    auto* sheet = findWindow<QDialog>(QStringLiteral("newVMSheet"));
    ASSERT_NE(sheet, nullptr);
    // The factory above sets no modality, so this shows that the view itself makes the sheet
    // window-modal before presenting it.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    action->trigger();  // one sheet at a time
    // The count is still 1, so the factory was not even called while a sheet was open.
    EXPECT_EQ(made, 1);
    // What the sheet creates becomes the selection.
    const VMListing created = addMachine(QStringLiteral("Created"));
    ASSERT_TRUE(given.set);
    // The selection is set while the sheet is still open; the view must follow at once and not
    // wait for the sheet to close.
    given.set(created.bundle.url);
    processEvents();
    EXPECT_EQ(view->selection(), std::optional<QUrl>(created.bundle.url));
    EXPECT_TRUE(list(*view)->selectionModel()->isRowSelected(0, {}));
    sheet->reject();
    processEvents();
    // Rejecting the sheet is enough to end the presentation. The sheet pointer is not used after
    // this, since the view may have let go of it.
    EXPECT_FALSE(view->isPresentingNewVM());
}

}  // namespace

#include "ContentViewTests.moc"
