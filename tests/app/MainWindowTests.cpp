#include "UITestFixture.h"

#include "HalvernApp.h"
#include "MainWindow.h"
#include "QuitController.h"
#include "TestMachines.h"
#include "common/EmptyStateView.h"
#include "main/ContentView.h"
#include "main/VMDetailView.h"

#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>

namespace {

using MainWindowTest = UITestFixture;

TEST_F(MainWindowTest, FirstLaunchCreatesTheLibraryFolderAndShowsTheEmptyState)
{
    const QString defaultFolder = temp.filePath("home/HalvernVMs");
    QDir(defaultFolder).removeRecursively();
    HalvernApp app(engine);
    EXPECT_TRUE(QDir(defaultFolder).exists());
    EXPECT_EQ(app.library().rootDirectory().toLocalFile(), defaultFolder);

    app.showMainWindow();
    processEvents();
    MainWindow& window = app.mainWindow();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Halvern"));
    EXPECT_EQ(window.size(), MainWindow::defaultSize);
    EXPECT_EQ(window.contentView()->minimumSize(), MainWindow::minimumContentSize);
    EXPECT_TRUE(window.findChild<EmptyStateView*>(QStringLiteral("emptyLibraryView"))->isVisible());
}

TEST_F(MainWindowTest, TheApplicationMenuHasTheInformationGroupThenQuit)
{
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    MainWindow& window = app.mainWindow();
    QMenu* menu = window.applicationMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(window.menuBar()->actions().first(), menu->menuAction());
    EXPECT_EQ(menu->title().remove(QLatin1Char('&')), QStringLiteral("Halvern"));
    const QList<QAction*> actions = menu->actions();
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

TEST_F(MainWindowTest, QuitFromTheMenuAsksWhileAMachineRunsThenStopsIt)
{
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    app.showMainWindow();
    test_machines::makeMachine(libraryPath,
                               test_machines::linuxMetadata(QStringLiteral("Ubuntu"), std::nullopt, false));
    app.library().reload();
    app.runner().instance(app.library().machines().front())->start();
    processEvents();

    QSignalSpy ready(&app.quitController(), &QuitController::readyToQuit);
    app.mainWindow().quitAction()->trigger();
    auto* box = findWindow<QMessageBox>(QStringLiteral("confirmQuitDialog"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->window()->parentWidget(), &app.mainWindow());
    clickButton(box, QStringLiteral("confirmButton"));
    engine.lastMachine()->guestStops();
    processEvents();
    EXPECT_EQ(ready.count(), 1);
}

TEST_F(MainWindowTest, RunningAMachineOpensItsRunnerWindowOnce)
{
    addMachine(QStringLiteral("Ubuntu"));
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    app.showMainWindow();
    ContentView* content = app.mainWindow().contentView();
    const QUrl url = app.library().machines().front().bundle.url;
    content->openMachine(0);
    content->setSelection(url);
    processEvents();
    ASSERT_NE(content->detailView(), nullptr);
    content->detailView()->run();  // already running: only brings the window forward
    processEvents();
    EXPECT_EQ(app.runnerWindows().openURLs(), QList<QUrl>{url});
    EXPECT_EQ(app.runnerWindows().window(url)->windowTitle(), QStringLiteral("Ubuntu"));
    // The task switcher shows both kinds of window with the application's icon.
    for (const QWidget* window : {static_cast<QWidget*>(&app.mainWindow()),
                                  static_cast<QWidget*>(app.runnerWindows().window(url))}) {
        EXPECT_FALSE(window->windowIcon().pixmap(32, 32).isNull()) << window->metaObject()->className();
    }
}

}  // namespace
