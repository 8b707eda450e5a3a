#include "MainWindow.h"

#include "main/ContentView.h"
#include "sheets/NewVMSheet.h"

#include <QMenu>
#include <QMenuBar>

MainWindow::MainWindow(const Environment& environment, QWidget* parent)
    : QMainWindow(parent)
    , m_contentView(new ContentView(environment, this))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Halvern"));
    setCentralWidget(m_contentView);
    m_contentView->setNewVMSheetFactory(&NewVMSheet::present);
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
}
