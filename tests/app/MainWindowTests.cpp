/*
 * Drives the whole application offscreen against a fake engine and checks its main window, menus
 * and message boxes. Most tests put machines into a temporary library, build a HalvernApp on it,
 * show the window and wait for the first scan. They then act through menu actions and key presses
 * and compare what the widgets, the runner and the fake machine report. Events are processed after
 * each action, because much of the interface follows through queued work.
 */
#include "UITestFixture.h"

#include "AppTestSupport.h"
#include "TestMachines.h"
#include "app/HalvernApp.h"
#include "app/MainWindow.h"
#include "app/QuitController.h"
#include "ui/common/EmptyStateView.h"
#include "ui/common/TitleFit.h"
#include "ui/main/ContentView.h"
#include "ui/main/VMDetailView.h"

#include <QDialog>
#include <QDir>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <functional>

namespace {

using MainWindowTest = UITestFixture;

TEST_F(MainWindowTest, FirstLaunchCreatesTheLibraryFolderAndShowsTheEmptyState) {
    const QString defaultFolder = temp.filePath("home/HalvernVMs");
    // Removed first, so that finding the folder afterwards proves the application made it.
    QDir(defaultFolder).removeRecursively();
    HalvernApp app(engine);
    EXPECT_TRUE(QDir(defaultFolder).exists());
    EXPECT_EQ(app.library().rootDirectory().toLocalFile(), defaultFolder);

    // Until the library has been read, neither empty state is shown: the window's first
    // frame must not say "No Virtual Machines" about a library that has some.
    MainWindow& window = app.mainWindow();
    EXPECT_FALSE(app.library().hasScanned());
    // isVisibleTo() tells whether a view would appear once the window is shown. isVisible() is
    // false for every child of a hidden window and would prove nothing here.
    for (const EmptyStateView* view : window.findChildren<EmptyStateView*>())
        EXPECT_FALSE(view->isVisibleTo(&window)) << view->objectName().toStdString();

    ASSERT_TRUE(showAndWaitForLibrary(app));
    processEvents();
    auto* emptyLibrary = window.findChild<EmptyStateView*>(QStringLiteral("emptyLibraryView"));
    auto* noMachines = window.findChild<EmptyStateView*>(QStringLiteral("noMachinesView"));
    // Both pointers are checked before use: a renamed view ends the test here instead of crashing
    // it.
    ASSERT_TRUE(emptyLibrary && noMachines);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Halvern"));
    EXPECT_EQ(window.size(), MainWindow::defaultSize);
    EXPECT_EQ(window.contentView()->minimumSize(), MainWindow::minimumContentSize);
    EXPECT_TRUE(emptyLibrary->isVisible());
    EXPECT_TRUE(noMachines->isVisible());
}

// Selected, not only current: the first Down then goes to the second machine, not past it.
TEST_F(MainWindowTest, StartsWithTheFirstMachineSelected) {
    // Beta is added before Alpha, so the expected first row can't come from the order of creation.
    addMachine(QStringLiteral("Beta"));
    const VMListing alpha = addMachine(QStringLiteral("Alpha"));
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    ContentView* content = app.mainWindow().contentView();
    EXPECT_EQ(content->selection(), std::nullopt);  // the library is read after the first paint
    ASSERT_TRUE(showAndWaitForLibrary(app));
    processEvents();
    EXPECT_EQ(content->selection(), std::optional<QUrl>(alpha.bundle.url));
    ASSERT_NE(content->detailView(), nullptr);
    auto* list = content->findChild<QListView*>(QStringLiteral("machineList"));
    // The selection model is asked directly, since a row can be current without being selected,
    // and content->selection() alone might not show the difference.
    EXPECT_TRUE(list->selectionModel()->isRowSelected(0, {}));
    QTest::keyClick(list, Qt::Key_Down);
    processEvents();
    EXPECT_EQ(content->selection(),
              std::optional<QUrl>(listing(QStringLiteral("Beta")).bundle.url));
}

TEST_F(MainWindowTest, TheApplicationMenuHasTheInformationGroupThenQuit) {
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    MainWindow& window = app.mainWindow();
    QMenu* menu = window.applicationMenu();
    ASSERT_NE(menu, nullptr);
    // The application's menu has to come first in the bar, before the menus about machines and
    // windows.
    EXPECT_EQ(window.menuBar()->actions().first(), menu->menuAction());
    // The ampersand only marks the keyboard mnemonic and is removed, so the test doesn't depend on
    // which letter carries it.
    EXPECT_EQ(menu->title().remove(QLatin1Char('&')), QStringLiteral("Halvern"));
    const QList<QAction*> actions = menu->actions();
    // Quit is checked from the end of the list, so entries added between the information group and
    // Quit don't break the test.
    EXPECT_EQ(actions.back(), window.quitAction());
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(QKeySequence::Quit));
    // About, then the update check directly below it, above the separator.
    ASSERT_GE(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("About Halvern"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Check for Updates\u2026"));
    EXPECT_EQ(actions[2], window.applicationInfoSeparator());
    processEvents();
    EXPECT_TRUE(actions[1]->isEnabled());  // the updater was started at launch
}

// Follows quitting from the menu action, through the question and the guest's end, to the
// controller's signal. The application itself isn't closed: readyToQuit() is what the test counts.
TEST_F(MainWindowTest, QuitFromTheMenuAsksWhileAMachineRunsThenStopsIt) {
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    app.showMainWindow();
    test_machines::makeMachine(
        libraryPath, test_machines::linuxMetadata(QStringLiteral("Ubuntu"), std::nullopt, false));
    // The machine was written straight into the folder after the window was shown, so the library
    // has to read it before front() has anything to return.
    app.library().reload();
    app.runner().instance(app.library().machines().front())->start();
    processEvents();

    // The spy is made before the action is triggered, so a signal that came too early would be
    // counted as well.
    QSignalSpy ready(&app.quitController(), &QuitController::readyToQuit);
    app.mainWindow().quitAction()->trigger();
    auto* box = findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog"));
    ASSERT_NE(box, nullptr);
    // The question has to belong to the main window, so that it appears over the window it
    // concerns.
    EXPECT_EQ(box->window()->parentWidget(), &app.mainWindow());
    clickButton(box, QStringLiteral("confirmButton"));
    // The fake guest ends only when told to, which stands for a real guest finishing its shutdown
    // after the user confirmed.
    engine.lastMachine()->guestStops();
    processEvents();
    // Exactly one signal: a second would mean that quitting was completed twice.
    EXPECT_EQ(ready.count(), 1);
}

TEST_F(MainWindowTest, RunningAMachineOpensItsRunnerWindowOnce) {
    addMachine(QStringLiteral("Ubuntu"));
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    ASSERT_TRUE(showAndWaitForLibrary(app));
    ContentView* content = app.mainWindow().contentView();
    const QUrl url = app.library().machines().front().bundle.url;
    // Opened by its row, as from the list; the run() below then meets a machine that is already
    // running.
    content->openMachine(0);
    content->setSelection(url);
    processEvents();
    ASSERT_NE(content->detailView(), nullptr);
    content->detailView()->run();  // already running: only brings the window forward
    processEvents();
    // Comparing the whole list also fails when a second window or another machine's window is
    // open.
    EXPECT_EQ(app.runnerWindows().openURLs(), QList<QUrl>{url});
    EXPECT_EQ(app.runnerWindows().window(url)->windowTitle(), QStringLiteral("Ubuntu"));
    // The task switcher shows both kinds of window with the application's icon.
    for (const QWidget* window : {static_cast<QWidget*>(&app.mainWindow()),
                                  static_cast<QWidget*>(app.runnerWindows().window(url))}) {
        EXPECT_FALSE(window->windowIcon().pixmap(32, 32).isNull())
            << window->metaObject()->className();
    }
}

// Every command of the selected machine is in the Machine menu with its key, enabled exactly when
// the pane offers it.
TEST_F(MainWindowTest, TheMachineMenuFollowsTheSelectedMachine) {
    // Takes one machine through stopped, running, suspended, resumed and stopped again, then
    // clears the selection. At each stage it compares the enabled commands, and it uses the keys
    // for several of them to prove that the shortcuts reach the same actions.
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    MainWindow& window = app.mainWindow();
    ASSERT_TRUE(showAndWaitForLibrary(app));
    // Shortcuts work only in the active window, so the main window is made active before keys are
    // sent, and again whenever another window may have taken its place.
    QApplication::setActiveWindow(&window);
    processEvents();

    QStringList titles;
    for (QAction* menu : window.menuBar()->actions())
        titles << menu->text().remove(QLatin1Char('&'));
    EXPECT_EQ(titles, (QStringList{"Halvern", "Machine", "Window", "Help"}));
    auto* menu = window.findChild<QMenu*>(QStringLiteral("machineMenu"));
    ASSERT_NE(menu, nullptr);
    const char* const names[] = {"runMenuAction",
                                 "shutDownMenuAction",
                                 "forceStopMenuAction",
                                 "suspendMenuAction",
                                 "discardSavedStateMenuAction",
                                 "editMenuAction",
                                 "duplicateMenuAction",
                                 "deleteMenuAction",
                                 "ejectMenuAction",
                                 "reattachMenuAction"};
    // Returns the enabled actions in the order of names, whatever their order in the menu. The
    // comparisons are exact, so a command that is wrongly enabled fails as surely as one that is
    // missing.
    auto enabled = [&] {
        QStringList on;
        for (const char* name : names) {
            if (menu->findChild<QAction*>(QLatin1String(name))->isEnabled())
                on << QLatin1String(name);
        }
        return on;
    };
    // A stopped machine without saved state can be run, edited, duplicated or deleted, but there
    // is nothing to shut down, suspend or discard.
    EXPECT_EQ(enabled(), (QStringList{"runMenuAction", "editMenuAction", "duplicateMenuAction",
                                      "deleteMenuAction", "ejectMenuAction"}));
    // The pane's own Duplicate, sheet and all.
    menu->findChild<QAction*>(QStringLiteral("duplicateMenuAction"))->trigger();
    processEvents();
    auto* duplicate = findWindow<QDialog>(QStringLiteral("duplicateSheet"));
    ASSERT_NE(duplicate, nullptr);
    // Rejected so that no copy is made and the sheet no longer stands in front of the main window.
    duplicate->reject();
    QApplication::setActiveWindow(&window);
    processEvents();

    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    processEvents();
    EXPECT_TRUE(app.runner().isRunning(ubuntu.bundle.url));
    QApplication::setActiveWindow(&window);  // the machine's own window came to the front
    processEvents();
    // While it runs, only the three ways to end or pause the machine are left; editing,
    // duplicating and deleting wait until it has stopped.
    EXPECT_EQ(enabled(),
              (QStringList{"shutDownMenuAction", "forceStopMenuAction", "suspendMenuAction"}));

    // Suspended: resumed, discarded or deleted; Edit stays, to say why it can't.
    menu->findChild<QAction*>(QStringLiteral("suspendMenuAction"))->trigger();
    processEvents();
    // Asserted, because the command list and the resume below make sense only from a suspended
    // machine.
    ASSERT_EQ(app.runner().instances().value(ubuntu.bundle.url)->state(), VMRunState::suspended());
    EXPECT_EQ(enabled(), (QStringList{"runMenuAction", "discardSavedStateMenuAction",
                                      "editMenuAction", "deleteMenuAction"}));
    // The key that started the machine now resumes it. The path the fake machine was restored from
    // tells a resume from a fresh start.
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    processEvents();
    EXPECT_EQ(engine.lastMachine()->restoredFrom(), ubuntu.bundle.savedStatePath());
    QApplication::setActiveWindow(&window);
    processEvents();

    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    processEvents();
    // Shut Down only asks the guest, so the fake machine counts one request and goes on running
    // until guestStops() lets it end.
    EXPECT_EQ(engine.lastMachine()->requestStopCount(), 1);
    engine.lastMachine()->guestStops();
    processEvents();
    EXPECT_TRUE(menu->findChild<QAction*>(QStringLiteral("runMenuAction"))->isEnabled());

    // Nothing selected: nothing to act on, but a new machine can still be made, with its key.
    window.contentView()->setSelection(std::nullopt);
    processEvents();
    // With no selection all ten machine commands are off. New Machine isn't in that list, as it
    // needs no machine to act on.
    EXPECT_TRUE(enabled().isEmpty());
    EXPECT_TRUE(menu->findChild<QAction*>(QStringLiteral("newMachineMenuAction"))->isEnabled());
    QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
    processEvents();
    EXPECT_TRUE(window.contentView()->isPresentingNewVM());
}

// The Window menu lists the library and every open machine window.
TEST_F(MainWindowTest, TheWindowMenuListsTheMachineWindows) {
    // Opens a machine's window while the library window stays hidden, then uses the menu to bring
    // the library up.
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    app.library().reload();  // what the main window's first paint would start
    app.runnerWindows().open(ubuntu.bundle.url);
    processEvents();
    auto* windowMenu = app.mainWindow().findChild<QMenu*>(QStringLiteral("windowMenu"));
    ASSERT_NE(windowMenu, nullptr);
    // The menu is never popped up here, so the signal that precedes its opening is sent by hand;
    // entries made at that moment are then in place.
    emit windowMenu->aboutToShow();
    QStringList items;
    for (QAction* action : windowMenu->actions()) {
        // Separators have no text of interest and are left out, so the expected list names only
        // what a user can choose, in menu order.
        if (!action->isSeparator()) items << action->text();
    }
    EXPECT_EQ(items, (QStringList{"Virtual Machine Library", "Ubuntu", "Full Screen"}));
    // The library's entry is offered even while its window is hidden. This check also makes the
    // visibility test after the trigger meaningful.
    EXPECT_FALSE(app.mainWindow().isVisible());
    windowMenu->findChild<QAction*>(QStringLiteral("libraryMenuAction"))->trigger();
    processEvents();
    EXPECT_TRUE(app.mainWindow().isVisible());
}

// A message box is as wide as its text needs, which left the window manager no room for the
// title: "Abou…lvern", "Move “Debian C… d” to the Trash?".
TEST_F(MainWindowTest, MessageBoxesAreWideEnoughForTheirTitles) {
    // The long name matters for the Trash question, whose title contains it.
    addMachine(QStringLiteral("Debian Cinnamon with a rather long name"));
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    ASSERT_TRUE(showAndWaitForLibrary(app));
    processEvents();
    ContentView* content = app.mainWindow().contentView();
    ASSERT_NE(content->detailView(), nullptr);

    // Each case pairs a way of opening a box with the object name to find it by, so the same width
    // check serves both.
    struct Case {
        const char* name;
        std::function<void()> open;
        const char* objectName;
    };
    const Case cases[] = {
        {"about",
         [&] {
             app.mainWindow().findChild<QAction*>(QStringLiteral("aboutHalvernAction"))->trigger();
         },
         "aboutHalvernBox"},
        {"move to the Trash",
         [&] {
             content->detailView()->findChild<QAction*>(QStringLiteral("deleteAction"))->trigger();
         },
         "confirmDeleteDialog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening has to return while the box is still up; a box that ran its own event loop would
        // hold the test here.
        c.open();
        processEvents();
        auto* box = findWindow<QMessageBox>(QString::fromUtf8(c.objectName));
        ASSERT_NE(box, nullptr);
        // The title's width is a lower bound: a box whose text needs more room may be wider.
        EXPECT_GE(box->width(), TitleFit::widthForTitle(box->windowTitle()));
        // Closed before the next case, so only one box is open at a time, and rejecting the Trash
        // question leaves the machine where it is.
        box->reject();
        processEvents();
    }
}

}  // namespace
