#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>

/// Keeps an observation of an updater alive; destroying (or resetting) it ends the observation.
/// A handler already running on another thread may still finish after that, so handlers hold
/// what they touch weakly.
class Observation {
public:
    Observation() = default;
    explicit Observation(QMetaObject::Connection connection) : m_connection(connection) {}
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { invalidate(); }

    void invalidate();

private:
    QMetaObject::Connection m_connection;
};

/// What the application needs of an updater: a flag telling whether a check may start now, and
/// an action that starts one. The updater decides by itself when to check in the background and
/// shows its own window for the results.
class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    /// Safe to read on any thread.
    virtual bool canCheckForUpdates() const = 0;
    /// Main thread. Starts a check on the user's behalf; the updater shows the outcome itself.
    /// Does nothing while canCheckForUpdates() is false.
    virtual void checkForUpdates() = 0;

    enum ObservationOption {
        /// The handler runs once at once, with the current state.
        observeInitial = 0x1,
        /// The handler runs after every change.
        observeNew = 0x2,
    };
    Q_DECLARE_FLAGS(ObservationOptions, ObservationOption)

    using ObservationHandler = std::function<void(const Updater&)>;
    /// Observes the can-check flag. The handler runs on whatever thread reports the change (the
    /// initial report on the caller's) and reads the flag from the updater it is given.
    [[nodiscard]] Observation observeCanCheckForUpdates(ObservationOptions options,
                                                        ObservationHandler handler);

signals:
    /// The can-check flag changed. May be emitted on any thread, as the updater pleases.
    void canCheckForUpdatesChanged();
};

Q_DECLARE_OPERATORS_FOR_FLAGS(Updater::ObservationOptions)
