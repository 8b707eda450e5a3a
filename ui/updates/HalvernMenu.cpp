/*
 * Builds the Halvern part of a menu bar: it finds or creates the application menu, then inserts
 * the about and update actions ahead of whatever the menu already held. Both actions belong to the
 * menu, and the about box is created only when its action is triggered.
 */
#include "HalvernMenu.h"

#include "CheckForUpdatesView.h"
#include "HalvernBuildSettings.h"

#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>

namespace {

QString applicationMenuTitle() { return QStringLiteral("Halvern"); }

QMenu* findOrAddApplicationMenu(QMenuBar& menuBar) {
    for (QAction* action : menuBar.actions()) {
        QMenu* menu = action->menu();
        // title() returns a copy, so removing the mnemonic mark for the comparison leaves the
        // menu's own title alone; "&Halvern" matches too.
        if (menu && menu->title().remove(u'&') == applicationMenuTitle()) return menu;
    }
    auto* menu = new QMenu(applicationMenuTitle(), &menuBar);
    menu->setObjectName(QStringLiteral("halvernMenu"));
    const QList<QAction*> actions = menuBar.actions();
    // A null position makes insertMenu append, which in an empty bar is also the first place.
    menuBar.insertMenu(actions.isEmpty() ? nullptr : actions.first(), menu);
    return menu;
}

void showAbout(QWidget* parent) {
    auto* box = new QMessageBox(QMessageBox::Information, QObject::tr("About Halvern"),
                                QObject::tr("Halvern %1").arg(halvern::build::applicationVersion),
                                QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("aboutHalvernBox"));
    box->setInformativeText(
        QObject::tr("A library of virtual machines, each running in a window of its own."));
    // open() returns at once, so the box has to delete itself when it is closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace

QMenu* addHalvernMenuItems(QMenuBar& menuBar, Updater& updater) {
    QMenu* menu = findOrAddApplicationMenu(menuBar);
    // Taken before anything is inserted, so both actions land in front of it in the order of the
    // calls; null for an empty menu, where insertAction appends.
    QAction* firstExisting = menu->actions().isEmpty() ? nullptr : menu->actions().first();

    auto* about = new QAction(QObject::tr("About Halvern"), menu);
    about->setObjectName(QStringLiteral("aboutHalvernAction"));
    about->setMenuRole(QAction::AboutRole);
    QObject::connect(about, &QAction::triggered, menu, [bar = QPointer<QMenuBar>(&menuBar)] {
        showAbout(bar ? bar->window() : nullptr);
    });

    auto* checkForUpdates = new CheckForUpdatesView(updater, menu);

    menu->insertAction(firstExisting, about);
    menu->insertAction(firstExisting, checkForUpdates);
    // The information group stands apart from what follows; a separator already there will do.
    if (firstExisting && !firstExisting->isSeparator()) menu->insertSeparator(firstExisting);
    return menu;
}
