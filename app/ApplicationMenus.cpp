/*
 * Builds the menus that follow the main window's first one and keeps them in step with the
 * application. Machine commands hold no logic of their own: they trigger an action of the detail
 * pane shown at that moment, or call the pane directly. When ContentView changes its pane,
 * followPane() moves the subscription to the new one, whose rendered signal then runs sync() to
 * ask again what is offered. The Window menu is refilled as it opens and holds references to the
 * window and the registry, so both must outlive it.
 */
#include "ApplicationMenus.h"

#include "MainWindow.h"
#include "RunnerWindowRegistry.h"
#include "ui/main/ContentView.h"
#include "ui/main/VMDetailView.h"

#include <QAction>
#include <QMenuBar>

namespace {

QString libraryTitle() { return QObject::tr("Virtual Machine Library"); }

QAction* findAction(QMenu* menu, const QString& objectName) {
    for (QAction* action : menu->actions()) {
        if (action->objectName() == objectName) return action;
    }
    return nullptr;
}

}  // namespace

MachineMenu::MachineMenu(ContentView& content, QWidget* parent)
    : QMenu(tr("&Machine"), parent), m_content(content) {
    setObjectName(QStringLiteral("machineMenu"));

    // Ctrl+N and Delete belong to the window's own actions already; here they are only shown
    // (a second window-wide Ctrl+N would make the key ambiguous and dead).
    QAction* newMachine = addAction(tr("New Virtual Machine…"));
    newMachine->setObjectName(QStringLiteral("newMachineMenuAction"));
    newMachine->setShortcut(QKeySequence::New);
    newMachine->setShortcutContext(Qt::WidgetShortcut);
    // Needs no selected machine, so it goes to the content view directly and stays out of
    // m_commands; sync() would disable it whenever no pane is shown.
    connect(newMachine, &QAction::triggered, &content, &ContentView::presentNewVMSheet);
    const auto followNewMachine = [newMachine, &content] {
        newMachine->setEnabled(content.newMachineAction()->isEnabled());
    };
    followNewMachine();
    connect(content.newMachineAction(), &QAction::changed, this, followNewMachine);
    addSeparator();

    QAction* run = addCommand("runMenuAction", tr("Run"), QKeySequence(Qt::CTRL | Qt::Key_R),
                              [](VMDetailView& pane) { pane.runAction()->trigger(); });
    QAction* shutDown = addCommand("shutDownMenuAction", tr("Shut Down"),
                                   QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D),
                                   [](VMDetailView& pane) { pane.shutDownAction()->trigger(); });
    QAction* forceStop = addCommand("forceStopMenuAction", tr("Force Stop…"),
                                    QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K),
                                    [](VMDetailView& pane) { pane.forceStopAction()->trigger(); });
    QAction* suspend = addCommand("suspendMenuAction", tr("Suspend"), {},
                                  [](VMDetailView& pane) { pane.suspendAction()->trigger(); });
    QAction* discard =
        addCommand("discardSavedStateMenuAction", tr("Discard Saved State…"), {},
                   [](VMDetailView& pane) { pane.discardSavedStateAction()->trigger(); });
    addSeparator();
    QAction* edit = addCommand("editMenuAction", tr("Edit…"), QKeySequence(Qt::CTRL | Qt::Key_E),
                               [](VMDetailView& pane) { pane.editAction()->trigger(); });
    QAction* duplicate = addCommand("duplicateMenuAction", tr("Duplicate…"), {},
                                    [](VMDetailView& pane) { pane.duplicateAction()->trigger(); });
    QAction* remove = addCommand("deleteMenuAction", tr("Delete…"), QKeySequence::Delete,
                                 [](VMDetailView& pane) { pane.deleteAction()->trigger(); });
    remove->setShortcutContext(Qt::WidgetShortcut);
    addSeparator();
    // Ejecting and reattaching call the pane's methods with no pane action in between, so their
    // entries below ask offersEject() and offersReattach() instead of an action's state.
    QAction* eject = addCommand("ejectMenuAction", tr("Eject Installer…"), {},
                                [](VMDetailView& pane) { pane.confirmEject(); });
    QAction* reattach = addCommand("reattachMenuAction", tr("Reattach Installer"), {},
                                   [](VMDetailView& pane) { pane.reattach(); });

    // Turns an action getter of the pane into a test of that action. Hidden counts as not offered:
    // an action that is enabled but not visible gives false, and its menu entry is greyed out
    // rather than removed.
    const auto offered = [](QAction* (VMDetailView::*action)() const) {
        return [action](const VMDetailView& pane) {
            QAction* a = (pane.*action)();
            return a->isVisible() && a->isEnabled();
        };
    };
    // Filled before the first followPane(), as sync() reaches only the entries listed here. A pane
    // command left out would stay enabled without a pane and do nothing when chosen.
    m_commands = {
        {run, offered(&VMDetailView::runAction)},
        {shutDown, offered(&VMDetailView::shutDownAction)},
        {forceStop, offered(&VMDetailView::forceStopAction)},
        {suspend, offered(&VMDetailView::suspendAction)},
        {discard, offered(&VMDetailView::discardSavedStateAction)},
        {edit, offered(&VMDetailView::editAction)},
        {duplicate, offered(&VMDetailView::duplicateAction)},
        {remove, offered(&VMDetailView::deleteAction)},
        {eject, [](const VMDetailView& pane) { return pane.offersEject(); }},
        {reattach, [](const VMDetailView& pane) { return pane.offersReattach(); }},
    };
    connect(&content, &ContentView::detailViewChanged, this, &MachineMenu::followPane);
    followPane();
}

QAction* MachineMenu::addCommand(const char* objectName, const QString& text,
                                 const QKeySequence& shortcut,
                                 std::function<void(VMDetailView&)> run) {
    QAction* action = addAction(text);
    action->setObjectName(QLatin1String(objectName));
    action->setShortcut(shortcut);
    // The pane is looked up when the command fires, not when the menu is built. m_pane turns null
    // by itself when the pane is destroyed, and the command then does nothing.
    connect(action, &QAction::triggered, this, [this, run = std::move(run)] {
        if (m_pane) run(*m_pane);
    });
    return action;
}

void MachineMenu::followPane() {
    // The old pane may still be alive; without this its signal would go on calling sync(), and a
    // second call for the same pane would connect twice. On the first call the connection is empty
    // and this does nothing.
    disconnect(m_paneConnection);
    m_pane = m_content.detailView();
    if (m_pane)
        m_paneConnection = connect(m_pane, &VMDetailView::rendered, this, &MachineMenu::sync);
    // Needed without a pane too: nothing will emit rendered then, so the entries have to be
    // disabled here.
    sync();
}

void MachineMenu::sync() {
    for (const auto& [action, offered] : m_commands) action->setEnabled(m_pane && offered(*m_pane));
}

void addApplicationMenus(MainWindow& window, RunnerWindowRegistry& runnerWindows,
                         std::function<void()> showLibrary) {
    QMenuBar* bar = window.menuBar();
    bar->addMenu(new MachineMenu(*window.contentView(), bar));

    auto* windowMenu = bar->addMenu(QObject::tr("&Window"));
    windowMenu->setObjectName(QStringLiteral("windowMenu"));
    // Rebuilt each time it opens: the machine windows come and go.
    QObject::connect(windowMenu, &QMenu::aboutToShow, windowMenu,
                     [windowMenu, &window, &runnerWindows, showLibrary] {
                         // Deletes the entries this menu owns from the last opening. The
                         // full-screen action belongs to the main window, so it is only taken out
                         // and can be added again below.
                         windowMenu->clear();
                         QAction* library = windowMenu->addAction(libraryTitle(), showLibrary);
                         library->setObjectName(QStringLiteral("libraryMenuAction"));
                         library->setCheckable(true);
                         library->setChecked(window.isActiveWindow());
                         const QList<QUrl> urls = runnerWindows.openURLs();
                         if (!urls.isEmpty()) windowMenu->addSeparator();
                         for (const QUrl& url : urls) {
                             QWidget* runner = runnerWindows.window(url);
                             QAction* item = windowMenu->addAction(
                                 runner->windowTitle(), windowMenu,
                                 [&runnerWindows, url] { runnerWindows.open(url); });
                             item->setObjectName(QStringLiteral("runnerWindowMenuAction"));
                             item->setCheckable(true);
                             item->setChecked(runner->isActiveWindow());
                         }
                         windowMenu->addSeparator();
                         windowMenu->addAction(window.fullScreenAction());
                     });

    auto* help = bar->addMenu(QObject::tr("&Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    // Help shares the application menu's own action, so its text and state agree in both places.
    // The action must be in that menu before this runs; otherwise Help stays empty.
    if (QAction* about = findAction(window.applicationMenu(), QStringLiteral("aboutHalvernAction")))
        help->addAction(about);
}
