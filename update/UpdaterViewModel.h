#pragma once

#include "Updater.h"

#include <QObject>

/// Mirrors the updater's can-check flag as a property of the main thread. The updater may
/// report from any thread: the flag is read there, and only the assignment is moved to the main
/// thread. A report that arrives after the view model is gone changes nothing.
class UpdaterViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    /// Main thread. Starts observing at once; the current value arrives on a later turn of the
    /// main thread's event loop, so the flag reads false until then.
    /// The observation ends with the model.
    explicit UpdaterViewModel(Updater& updater, QObject* parent = nullptr);

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }

signals:
    void canCheckForUpdatesChanged(bool canCheckForUpdates);

private:
    void setCanCheckForUpdates(bool value);

    bool m_canCheckForUpdates = false;
    Observation m_observation;
};
