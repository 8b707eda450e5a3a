/*
 * Sets up the main window around a ContentView. The constructor also arranges the first selection
 * and creates the application menu and the window-wide quit and full-screen actions. Quitting is
 * left to whoever connects to the quit action; full screen is handled here, in both directions
 * between the action and the window state.
 */
#include "MainWindow.h"

#include "library/VMLibrary.h"
#include "ui/main/ContentView.h"
#include "ui/sheets/NewVMSheet.h"

#include <QEvent>
#include <QMenu>
#include <QMenuBar>

MainWindow::MainWindow(const Environment& environment, QWidget* parent)
    : QMainWindow(parent), m_contentView(new ContentView(environment, this)) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Halvern"));
    setCentralWidget(m_contentView);
    m_contentView->setNewVMSheetFactory(&NewVMSheet::present);
    // The first machine is selected, not only current, so the arrow keys start from it; with
    // the library still to be read, once it has been (unless a machine was chosen meanwhile).
    const VMLibrary& library = environment.library;
    // Leaves an existing selection alone and does nothing for an empty library.
    const auto selectFirstMachine = [this, &library] {
        if (!m_contentView->selection() && !library.machines().isEmpty())
            m_contentView->setSelection(library.machines().front().bundle.url);
    };
    if (library.hasScanned())
        selectFirstMachine();
    else
        connect(&library, &VMLibrary::firstScanFinished, this, selectFirstMachine,
                Qt::SingleShotConnection);
    m_contentView->setMinimumSize(minimumContentSize);
    resize(defaultSize);

    m_applicationMenu = menuBar()->addMenu(tr("&Halvern"));
    m_applicationMenu->setObjectName(QStringLiteral("applicationMenu"));
    m_applicationInfoSeparator = m_applicationMenu->addSeparator();
    m_quitAction = m_applicationMenu->addAction(tr("&Quit Halvern"));
    m_quitAction->setObjectName(QStringLiteral("quitAction"));
    m_quitAction->setShortcut(QKeySequence::Quit);
    m_quitAction->setMenuRole(QAction::QuitRole);
    // Window-wide, so Ctrl+Q works with the menu closed.
    addAction(m_quitAction);

    m_fullScreenAction = new QAction(tr("Full Screen"), this);
    m_fullScreenAction->setObjectName(QStringLiteral("fullScreenAction"));
    m_fullScreenAction->setShortcut(QKeySequence(Qt::Key_F11));
    m_fullScreenAction->setCheckable(true);
    addAction(m_fullScreenAction);
    // Only the full-screen bit changes, so a window that was maximized keeps that state for when
    // it leaves full screen.
    connect(m_fullScreenAction, &QAction::triggered, this, [this](bool on) {
        setWindowState(on ? windowState() | Qt::WindowFullScreen
                          : windowState() & ~Qt::WindowFullScreen);
    });
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Full screen can also change without the action, for instance through the window manager.
    // setChecked() does not emit triggered, so this cannot set off the handler above again.
    if (event->type() == QEvent::WindowStateChange) m_fullScreenAction->setChecked(isFullScreen());
}
