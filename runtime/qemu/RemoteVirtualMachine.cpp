/*
 * Presents a machine that another process runs, using the record that process keeps and its
 * control socket. Each new record is translated into an engine state, until ended() fixes the
 * state at stopped for good. Shutting down, force stopping and asking about the display each open
 * a short-lived control connection through sendMonitorCommand(). Operations that only the owning
 * process can carry out go to refuse(), which answers with an error from the event loop. Callers
 * of stop() wait in one list, emptied by ended() or by a failed "quit".
 */
#include "RemoteVirtualMachine.h"

#include "LocalSocket.h"
#include "QemuErrors.h"
#include "QmpClient.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

namespace {

constexpr int remoteErrorCode = 2;
constexpr int answerTimeoutMs = 5000;

Error remoteError(const QString& description) {
    return qemu_errors::make(remoteErrorCode, description);
}

// Reduces the record's finer states to the engine's four. A failed or suspended machine has no
// running emulator to talk to, so both count as stopped.
VirtualMachine::State engineState(const VMRunState& state) {
    switch (state.kind()) {
        case VMRunState::Kind::starting:
            return VirtualMachine::State::starting;
        case VMRunState::Kind::running:
            return VirtualMachine::State::running;
        // The guest is halted while its state is written.
        case VMRunState::Kind::paused:
        case VMRunState::Kind::suspending:
            return VirtualMachine::State::paused;
        case VMRunState::Kind::stopping:
            return VirtualMachine::State::stopping;
        case VMRunState::Kind::stopped:
        case VMRunState::Kind::suspended:
        case VMRunState::Kind::failed:
            break;
    }
    return VirtualMachine::State::stopped;
}

}  // namespace

// Makes a connection for this one command. The client owns the socket and the timer, so deleting
// the client frees everything. The timer, a socket error, the closed connection and the reply can
// each end the exchange, and the first one wins.
void sendMonitorCommand(const QString& socketPath, const QString& command,
                        std::function<void(const QString& error, const QJsonValue& result)> done) {
    auto* socket = new LocalSocket;
    auto* client = new QmpClient(socket);
    auto* timer = new QTimer(client);
    // Each slot below holds its own copy of finish, so the flag has to be shared; a plain bool
    // would let every copy call done once.
    auto finished = std::make_shared<bool>(false);
    auto finish = [client, finished, done = std::move(done)](const QString& error,
                                                             const QJsonValue& result = {}) {
        if (*finished) return;
        *finished = true;
        // Deleted later because finish runs inside a signal or callback of the client or one of
        // its children.
        client->deleteLater();
        done(error, result);
    };
    const QString unreachable =
        QStringLiteral("The program that runs the virtual machine could not be reached.");
    // QEMU answers "quit" and goes: once it was sent, the connection ending is the success.
    const bool quitting = command == QLatin1String("quit");
    auto sent = std::make_shared<bool>(false);
    // For "quit" that was already sent, losing the connection gives an empty error, which means
    // success. If the connection is lost before ready(), even "quit" fails, with the socket's
    // reason appended when there is one.
    const auto ended = [finish, sent, quitting, unreachable](const QString& why) {
        finish(quitting && *sent ? QString()
               : why.isEmpty()   ? unreachable
                                 : unreachable + ' ' + why);
    };
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, client,
                     [finish, unreachable] { finish(unreachable); });
    // One limit of 5000 ms covers connecting, the greeting, the negotiation and the answer
    // together.
    timer->start(answerTimeoutMs);
    QObject::connect(socket, &LocalSocket::errorOccurred, client,
                     [ended, socket](int) { ended(socket->errorString()); });
    QObject::connect(client, &QmpClient::closed, client, [ended] { ended({}); });
    QObject::connect(client, &QmpClient::ready, client, [client, command, finish, sent] {
        *sent = true;
        client->execute(command, {}, [finish](const QJsonValue& result, const QString& error) {
            finish(error, result);
        });
    });
    // Connecting comes last, so that every slot is in place before the first signal.
    socket->connectToServer(socketPath);
}

RemoteVirtualMachine::RemoteVirtualMachine(MachineRecord record) : m_record(std::move(record)) {
    followRecordState();
}

void RemoteVirtualMachine::update(const MachineRecord& record) {
    m_record = record;
    followRecordState();
}

// A record that arrives after ended() is still stored but can't bring the machine back to life.
void RemoteVirtualMachine::followRecordState() {
    if (m_ended) return;
    setState(engineState(m_record.state));
}

void RemoteVirtualMachine::ended() {
    if (m_ended) return;
    m_ended = true;
    setState(State::stopped);
    // Noted before the exchange below empties the list. Callers of stop() learn of the end from
    // their completions, so the delegate is told only when nobody here asked for it.
    const bool stoppedFromHere = !m_stopCompletions.empty();
    for (Completion& completion : std::exchange(m_stopCompletions, {})) completion(std::nullopt);
    if (stoppedFromHere) return;
    if (const auto delegate = this->delegate()) delegate->guestDidStop(*this);
}

// Answers on a later turn of the event loop, so a completion never runs inside the call that was
// refused. With this object as context, the answer is dropped if the machine is destroyed first.
// The place is copied now, so a later record doesn't change the message.
void RemoteVirtualMachine::refuse(Completion completion) {
    QTimer::singleShot(
        0, this, [completion = std::move(completion), where = m_record.whereItRuns()] {
            completion(
                remoteError(QStringLiteral("The virtual machine is running in %1.").arg(where)));
        });
}

void RemoteVirtualMachine::start(Completion completion) { refuse(std::move(completion)); }

void RemoteVirtualMachine::restore(FileDescriptor, Completion completion) {
    refuse(std::move(completion));
}

void RemoteVirtualMachine::saveState(const QString&, Completion completion, StateSeal) {
    refuse(std::move(completion));
}

void RemoteVirtualMachine::restartWithoutStorageDevice(std::size_t, Completion completion) {
    refuse(std::move(completion));
}

void RemoteVirtualMachine::addPortForward(const PortForward&, Completion completion) {
    refuse(std::move(completion));
}

void RemoteVirtualMachine::removePortForward(const PortForward&, Completion completion) {
    refuse(std::move(completion));
}

void RemoteVirtualMachine::snapshotStorageDevice(std::size_t, const DiskImageLayer&,
                                                 const std::optional<QString>&,
                                                 SnapshotCompletion completion, StateSeal) {
    // Only the program that drives the emulator can switch its disks (MachineControl).
    refuse([completion = std::move(completion)](const std::optional<Error>& error) {
        // No snapshot was made, so the second value stays empty beside the error.
        completion(error, std::nullopt);
    });
}

// An empty return means only that the request is on its way. A failure found later is logged, and
// the guest may still ignore the power button; the state changes when the record does.
std::optional<Error> RemoteVirtualMachine::requestStop() {
    if (state() != State::running || m_record.monitorSocketPath.isEmpty()) {
        return remoteError(
            QStringLiteral("The virtual machine can't be asked to shut down "
                           "while it isn't running."));
    }
    sendMonitorCommand(m_record.monitorSocketPath, QStringLiteral("system_powerdown"),
                       [](const QString& error, const QJsonValue&) {
                           if (!error.isEmpty()) qWarning("%s", qUtf8Printable(error));
                       });
    return std::nullopt;
}

void RemoteVirtualMachine::stop(Completion completion) {
    if (state() == State::stopped) {
        QTimer::singleShot(0, this,
                           [completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    // Callers that arrive while a "quit" is under way join it: two calls to stop() send one
    // command and get two completions. After success they go on waiting until ended() runs.
    m_stopCompletions.push_back(std::move(completion));
    if (m_stopRequested) return;
    m_stopRequested = true;
    // The control connection doesn't belong to this machine and can outlive it.
    QPointer<RemoteVirtualMachine> self(this);
    sendMonitorCommand(
        m_record.monitorSocketPath, QStringLiteral("quit"),
        [self](const QString& error, const QJsonValue&) {
            if (!self || error.isEmpty()) return;  // the record's removal ends the machine
            // Cleared before the completions run, so one of them may call stop() again and send a
            // new "quit". The exchange gives such a call a fresh list instead of the one being
            // walked.
            self->m_stopRequested = false;
            for (Completion& completion : std::exchange(self->m_stopCompletions, {})) {
                completion(remoteError(error));
            }
        });
}

// The record may still name a socket after the end, so a stopped machine reports an empty path.
QString RemoteVirtualMachine::displaySocketPath() const {
    return state() == State::stopped ? QString() : m_record.displaySocketPath;
}

QString RemoteVirtualMachine::monitorSocketPath() const {
    return state() == State::stopped ? QString() : m_record.monitorSocketPath;
}

void RemoteVirtualMachine::askWhetherDisplayIsInUse(std::function<void(bool inUse)> done) {
    if (m_record.monitorSocketPath.isEmpty()) {
        QTimer::singleShot(0, this, [done = std::move(done)] { done(false); });
        return;
    }
    // The display server takes one viewer at a time: its connected channels tell of another.
    sendMonitorCommand(m_record.monitorSocketPath, QStringLiteral("query-spice"),
                       [done = std::move(done)](const QString&, const QJsonValue& result) {
                           // An error leaves the result without channels, so a machine that can't
                           // be asked counts as not in use.
                           done(!result.toObject().value("channels").toArray().isEmpty());
                       });
}
