/*
 * A menu action whose enabled state mirrors the view model's flag: each change signal runs render
 * again, while a trigger goes straight to the updater if that still exists.
 */
#include "CheckForUpdatesView.h"

CheckForUpdatesView::CheckForUpdatesView(Updater& updater, QObject* parent)
    : QAction(parent), m_updater(&updater), m_model(updater) {
    setObjectName(QStringLiteral("checkForUpdatesAction"));
    setText(tr("Check for Updates\u2026"));
    setMenuRole(QAction::ApplicationSpecificRole);
    connect(&m_model, &UpdaterViewModel::canCheckForUpdatesChanged, this,
            &CheckForUpdatesView::render);
    connect(this, &QAction::triggered, this, [this] {
        if (m_updater) m_updater->checkForUpdates();
    });
    // The signal reports only later changes, so the starting state is applied here.
    render();
}

void CheckForUpdatesView::render() { setEnabled(m_model.canCheckForUpdates()); }
