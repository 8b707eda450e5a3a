#pragma once

#include "update/Updater.h"
#include "update/UpdaterViewModel.h"

#include <QAction>
#include <QPointer>

/// The menu item "Check for Updates…": starts a check at once, and is enabled only while the
/// updater says a check may start. Keeps the one UpdaterViewModel it made for its updater.
class CheckForUpdatesView : public QAction {
    Q_OBJECT
public:
    /// Main thread. The updater must outlive the item's use; it is held weakly all the same.
    explicit CheckForUpdatesView(Updater& updater, QObject* parent = nullptr);

private:
    void render();

    QPointer<Updater> m_updater;
    UpdaterViewModel m_model;
};
