#include "HalvernApp.h"

#include "ApplicationMenus.h"
#include "FirstPaintProbe.h"
#include "MainWindow.h"
#include "QuitController.h"
#include "library/VMLibrary.h"
#include "runtime/MachineRecords.h"
#include "runtime/VMRunner.h"
#include "ui/common/RasterIcons.h"
#include "ui/common/TitleFit.h"
#include "ui/updates/HalvernMenu.h"
#include "ui/updates/StandardUpdaterController.h"

#include <QPointer>

#include <QApplication>
#include <QIcon>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>

HalvernApp::HalvernApp(Engine& engine, std::optional<QUrl> libraryFolder,
                       RunnerWindowRegistry::Factory runnerWindowFactory, QObject* parent)
    : QObject(parent),
      // Read once the window is on screen: the first paint should not wait for a large
      // library (seconds at 10,000 machines).
      m_library(std::make_unique<VMLibrary>(std::move(libraryFolder),
                                            VMLibrary::FirstScan::atFirstReload)),
      m_runner(std::make_unique<VMRunner>(engine, m_library.get())) {
    // Every window, main and runner, takes the application's icon unless it sets its own.
    // Built in, so a window has it even when Halvern runs from its build folder.
    QApplication::setWindowIcon(raster_icons::icon(u"halvern"));
    m_runner->setProgramName(QStringLiteral("Halvern"));
    // Machines that other processes run are matched to the library's listings, so they wait
    // for the list: one attached before would keep a listing made up from its record.
    connect(m_library.get(), &VMLibrary::firstScanFinished, m_runner.get(),
            &VMRunner::followOtherProcesses, Qt::SingleShotConnection);
    // Started at once; from here on it checks by itself on the build's schedule.
    m_updaterController = std::make_unique<StandardUpdaterController>(true);

    qApp->installEventFilter(new TitleFit(this));

    m_runnerWindows = std::make_unique<RunnerWindowRegistry>(
        *m_library, *m_runner,
        runnerWindowFactory ? std::move(runnerWindowFactory)
                            : RunnerWindowRegistry::vmRunnerWindows());
    connect(m_runnerWindows.get(), &RunnerWindowRegistry::windowOpened, this,
            [this](QWidget* window) { addRunnerWindowMenu(*window); });
    m_quitController = std::make_unique<QuitController>(*m_runner);
    m_mainWindow = std::make_unique<MainWindow>(m_runnerWindows->environment());
    addHalvernMenuItems(*m_mainWindow->menuBar(), m_updaterController->updater());
    addApplicationMenus(*m_mainWindow, *m_runnerWindows, [this] { showMainWindow(); });
    // The first scan, and from then on machines made, changed or run by halvernctl (or by
    // hand) show here too. Watching every bundle folder costs more than reading them (the
    // watcher's own bookkeeping grows with the square of the folder count: seconds at 10,000
    // machines), so it too waits until the window is on screen.
    new FirstPaintProbe(m_mainWindow.get(), [this] {
        // What a crashed or killed Halvern process left behind (a living one's stays), swept
        // before the first scan, after which the runner follows the other processes' records.
        MachineRecords::sweepLeftovers();
        m_library->followChanges();
        m_library->reload();
    });

    connect(m_mainWindow->quitAction(), &QAction::triggered, this,
            [this] { m_quitController->requestQuit(m_mainWindow.get()); });
    connect(m_quitController.get(), &QuitController::readyToQuit, qApp, &QCoreApplication::quit,
            Qt::QueuedConnection);
    // Closing the main window leaves running machines alone; once no window is left, the
    // application quits the same way as from the menu.
    qApp->setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
        if (!m_quitController->isQuitting()) m_quitController->requestQuit(nullptr);
    });
    // Cancelled with every window closed: bring the main window back rather than linger unseen.
    connect(m_quitController.get(), &QuitController::cancelled, this, [this] {
        if (!m_mainWindow->isVisible()) showMainWindow();
    });
    connect(qApp, &QCoreApplication::aboutToQuit, this,
            [this] { m_quitController->stopAllNow(std::chrono::seconds(10)); });
}

HalvernApp::~HalvernApp() {
    // Windows first: they look at the runner and the library.
    m_mainWindow.reset();
    m_quitController.reset();
    m_runnerWindows.reset();
}

void HalvernApp::showMainWindow() {
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

void HalvernApp::addRunnerWindowMenu(QWidget& window) {
    QLayout* layout = window.layout();
    if (!layout) return;
    auto* bar = new QMenuBar(&window);
    bar->setObjectName(QStringLiteral("runnerMenuBar"));
    QMenu* application = addHalvernMenuItems(*bar, m_updaterController->updater());
    QAction* quit = application->addAction(tr("&Quit Halvern"));
    quit->setObjectName(QStringLiteral("runnerQuitAction"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this,
            [this, target = QPointer<QWidget>(&window)] { m_quitController->requestQuit(target); });

    QMenu* windows = bar->addMenu(tr("&Window"));
    windows->setObjectName(QStringLiteral("runnerWindowMenu"));
    QAction* library = windows->addAction(tr("Virtual Machine &Library"));
    library->setObjectName(QStringLiteral("showLibraryAction"));
    library->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    connect(library, &QAction::triggered, this, &HalvernApp::showMainWindow);
    // Window-wide, so the shortcuts work with the menus closed.
    window.addAction(quit);
    window.addAction(library);
    layout->setMenuBar(bar);
}
