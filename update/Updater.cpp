/*
 * Implements a move-only handle that ends a signal connection, and the call that hands one out.
 */
#include "Updater.h"

#include <utility>

Observation::Observation(Observation&& other) noexcept
    : m_connection(std::exchange(other.m_connection, {})) {}

Observation& Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        // Ends the observation held so far, which would otherwise stay connected with no handle to
        // stop it.
        invalidate();
        // Emptying the source keeps its destructor from disconnecting what was just taken over.
        m_connection = std::exchange(other.m_connection, {});
    }
    return *this;
}

void Observation::invalidate() {
    if (m_connection) QObject::disconnect(m_connection);
    m_connection = {};
}

Observation Updater::observeCanCheckForUpdates(ObservationOptions options,
                                               ObservationHandler handler) {
    // Connected before the initial report, so that no change can fall between the two.
    QMetaObject::Connection connection;
    if (options.testFlag(observeNew)) {
        connection = connect(
            this, &Updater::canCheckForUpdatesChanged, this, [this, handler] { handler(*this); },
            Qt::DirectConnection);
    }
    if (options.testFlag(observeInitial)) handler(*this);
    // Without observeNew the connection is empty, and invalidating it does nothing.
    return Observation(connection);
}
