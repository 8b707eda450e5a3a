/*
 * Carries suspend and snapshot requests to the process that runs a machine, as one line each way
 * over a socket whose path is derived from the bundle. The asking side sends its line and reads
 * the answer either through signals or in a blocking loop, and outcomeOf turns the bytes into a
 * result for both. The serving side belongs to the instance: it parses the line, starts the work
 * and answers when the instance reports how it went. requestLine and parseRequestLine, like
 * answerLine and outcomeOf, must change in pairs. An outcome is an optional sentence, and none
 * means success.
 */
#include "MachineControl.h"

#include "BundleLock.h"
#include "LocalSocket.h"
#include "RuntimeDirectory.h"
#include "VMInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace {

using machine_control::ControlRequest;
using machine_control::outcomeOf;

const QByteArray suspendRequest = "suspend\n";
/// A request or an answer is one short line (a snapshot's name, a sentence): a peer that sends
/// more without ending its line is not one of ours, and is not buffered further.
constexpr qsizetype maxLineBytes = 64 << 10;
/// Followed by a JSON object on the same line: the snapshot's name and whether it includes
/// memory.
const QByteArray snapshotRequest = "snapshot ";

/// What a request asks for, in the sentence that says it could not be asked.
struct Request {
    QByteArray line;
    // Doubles as the mark of an inconclusive outcome: requestSuspend compares the error with this
    // text to decide whether to look at the bundle itself, so it has to differ from the time-out
    // sentence.
    QString unreachable;
};

Request suspendLine() {
    return {machine_control::requestLine({ControlRequest::Kind::suspend, {}, false}),
            QStringLiteral("The program running the virtual machine can't be "
                           "asked to suspend it.")};
}

Request snapshotLine(const QString& name, bool includeMemory) {
    return {machine_control::requestLine({ControlRequest::Kind::snapshot, name, includeMemory}),
            QStringLiteral("The program running the virtual machine can't be asked to take a "
                           "snapshot of it.")};
}

}  // namespace

QByteArray machine_control::requestLine(const ControlRequest& request) {
    if (request.kind == ControlRequest::Kind::suspend) return suspendRequest;
    const QJsonObject arguments{{"name", request.snapshotName}, {"memory", request.includeMemory}};
    // Compact JSON holds no line break and escapes those in a name, so the request stays one line:
    // the name "a" with memory gives snapshot {"memory":true,"name":"a"} and the newline.
    return snapshotRequest + QJsonDocument(arguments).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<ControlRequest> machine_control::parseRequestLine(const QByteArray& line) {
    if (line.startsWith(snapshotRequest)) {
        // The newline at the end is plain white space to the JSON parser. Text that is no JSON
        // object gives an empty name and no memory, still as a snapshot request.
        const QJsonObject arguments =
            QJsonDocument::fromJson(line.mid(snapshotRequest.size())).object();
        return ControlRequest{ControlRequest::Kind::snapshot, arguments.value("name").toString(),
                              arguments.value("memory").toBool()};
    }
    if (line == suspendRequest) return ControlRequest{ControlRequest::Kind::suspend, {}, false};
    return std::nullopt;
}

std::optional<QString> machine_control::outcomeOf(const QByteArray& bytes,
                                                  const QString& unreachable) {
    // Without its newline an answer may be cut short, so even a bare "ok" counts as no answer.
    // Bytes after the first newline are ignored.
    if (!bytes.contains('\n')) return unreachable;
    const QByteArray answer = bytes.left(bytes.indexOf('\n'));
    if (answer == "ok") return std::nullopt;
    // Six is the length of "error " with its space: "error Disk full" becomes "Disk full".
    if (answer.startsWith("error ")) return QString::fromUtf8(answer.mid(6));
    return unreachable;
}

QByteArray machine_control::answerLine(const std::optional<QString>& error) {
    // simplified() turns line breaks inside the sentence into single spaces; otherwise the reader
    // would stop at the first one and lose the rest.
    return error ? "error " + error->simplified().toUtf8() + '\n' : QByteArray("ok\n");
}

QString machine_control::socketPath(const QUrl& bundleURL) {
    const QString path = bundleURL.toLocalFile();
    // Both processes must arrive at the same name, so symbolic links are resolved first. The
    // canonical path is empty when the bundle does not exist, and the path as given is hashed
    // instead.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QByteArray digest = QCryptographicHash::hash(
        QFile::encodeName(canonical.isEmpty() ? path : canonical), QCryptographicHash::Sha256);
    try {
        // Short enough for a socket address under any runtime folder Halvern accepts.
        return RuntimeDirectory::basePath() + QStringLiteral("/c-") +
               QString::fromLatin1(digest.toHex().left(16));
    } catch (const Error&) {
        return {};
    }
}

namespace {

void ask(const QUrl& bundleURL, const Request& request, QObject* context,
         std::function<void(const std::optional<QString>& error)> done) {
    // As a child of context the socket is destroyed with it, and its connections too, so done is
    // not called after context has gone.
    auto* socket = new LocalSocket(context);
    auto finished = std::make_shared<bool>(false);
    auto answered = std::make_shared<QByteArray>();
    // Each handler below holds its own copy of this closure, so the flag is shared: an error
    // followed by disconnected() still calls done once. The socket is deleted later because this
    // runs inside one of its own signals.
    const auto finish = [socket, finished,
                         done = std::move(done)](const std::optional<QString>& error) {
        if (*finished) return;
        *finished = true;
        socket->deleteLater();
        done(error);
    };
    const QByteArray line = request.line;
    const QString unreachable = request.unreachable;
    QObject::connect(socket, &LocalSocket::connected, socket,
                     [socket, line] { socket->write(line); });
    QObject::connect(socket, &LocalSocket::readyRead, socket,
                     [socket, answered, finish, unreachable] {
                         *answered += socket->readAll();
                         if (answered->contains('\n') || answered->size() > maxLineBytes)
                             finish(outcomeOf(*answered, unreachable));
                     });
    // The owner answers before it lets go; an end without an answer is a failure.
    QObject::connect(socket, &LocalSocket::disconnected, socket, [answered, finish, unreachable] {
        finish(outcomeOf(*answered, unreachable));
    });
    QObject::connect(
        socket, &LocalSocket::errorOccurred, socket,
        [answered, finish, unreachable](int) { finish(outcomeOf(*answered, unreachable)); });
    // Comes after the handlers are connected, since the connection can succeed or fail before this
    // call returns.
    socket->connectToServer(machine_control::socketPath(bundleURL));
}

std::optional<QString> request(const QUrl& bundleURL, const Request& request,
                               std::chrono::milliseconds timeout, const QString& late) {
    LocalSocket socket;
    socket.connectToServer(machine_control::socketPath(bundleURL));
    // Connecting has its own limit of five seconds; timeout starts to count only afterwards.
    if (!socket.waitForConnected(5000)) return request.unreachable;
    socket.write(request.line);
    const QDeadlineTimer deadline(timeout);
    QByteArray answer;
    while (!answer.contains('\n')) {
        // Each wait gets what is left of the timeout: with 30000 ms allowed and 12000 used, 18000.
        // The wait also sends the queued request. When it fails, the deadline tells a late answer
        // from a connection that ended.
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            return deadline.hasExpired() ? late : request.unreachable;
        answer += socket.readAll();
        if (answer.size() > maxLineBytes) break;
    }
    return outcomeOf(answer, request.unreachable);
}

}  // namespace

void machine_control::askToSuspend(const QUrl& bundleURL, QObject* context,
                                   std::function<void(const std::optional<QString>& error)> done) {
    ask(bundleURL, suspendLine(), context, std::move(done));
}

std::optional<QString> machine_control::requestSuspend(const QUrl& bundleURL,
                                                       std::chrono::milliseconds timeout) {
    const VMBundle bundle{bundleURL};
    // Read before asking, because a state that was already saved would prove nothing about this
    // request.
    const bool wasSuspended = bundle.hasSavedState();
    const std::optional<QString> error =
        request(bundleURL, suspendLine(), timeout,
                QStringLiteral("The virtual machine did not finish suspending in time."));
    // Only a lost or missing answer is worth a second look; a time-out or a sentence from the
    // other side stands as it is.
    if (!error || *error != suspendLine().unreachable || wasSuspended) return error;
    // The connection may end with the machine, before its answer was read: a machine that
    // has ended with a state saved since it was asked was suspended all the same. Its
    // program lets go of the lock as it exits.
    const QDeadlineTimer settled(std::chrono::seconds(5));
    while (BundleLock::isLocked(bundleURL) && !settled.hasExpired()) QThread::msleep(20);
    // The lock is checked again since the loop may have ended by running out of time.
    if (!BundleLock::isLocked(bundleURL) && bundle.hasSavedState()) return std::nullopt;
    return error;
}

void machine_control::askToTakeSnapshot(
    const QUrl& bundleURL, const QString& name, bool includeMemory, QObject* context,
    std::function<void(const std::optional<QString>& error)> done) {
    ask(bundleURL, snapshotLine(name, includeMemory), context, std::move(done));
}

std::optional<QString> machine_control::requestSnapshot(const QUrl& bundleURL, const QString& name,
                                                        bool includeMemory,
                                                        std::chrono::milliseconds timeout) {
    // A time-out ends only the waiting: nothing is sent to cancel the snapshot, which may still be
    // completed.
    return request(bundleURL, snapshotLine(name, includeMemory), timeout,
                   QStringLiteral("The snapshot was not finished in time."));
}

MachineControlServer::MachineControlServer(VMInstance& instance)
    : QObject(&instance), m_instance(instance) {
    const QString path = machine_control::socketPath(instance.listing().bundle.url);
    // m_server stays null here, which is why the destructor checks it.
    if (path.isEmpty()) return;
    m_server = new LocalServer(this);
    // The bundle lock is ours, so a socket left there belongs to a process that is gone.
    LocalServer::removeServer(path);
    if (!m_server->listen(path)) return;
    connect(m_server, &LocalServer::newConnection, this, [this] {
        while (LocalSocket* client = m_server->nextPendingConnection()) serve(client);
    });
}

MachineControlServer::~MachineControlServer() {
    if (m_server) m_server->close();
}

void MachineControlServer::serve(LocalSocket* client) {
    // Takes the connection over from the listening server. It then lives until it disconnects or
    // this object is destroyed, which closes it without an answer if none was sent.
    client->setParent(this);
    connect(client, &LocalSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &LocalSocket::readyRead, client, [this, client] {
        if (!client->canReadLine()) {
            // An unfinished line is left in the buffer until more arrives, up to the limit.
            if (client->bytesAvailable() > maxLineBytes) client->disconnectFromServer();
            return;
        }
        const auto request = machine_control::parseRequestLine(client->readLine());
        // flush() sends what the peer takes now without waiting for the event loop, and
        // disconnectFromServer() closes once the rest has gone.
        const auto answer = [client](const std::optional<QString>& error) {
            client->write(machine_control::answerLine(error));
            client->flush();
            client->disconnectFromServer();
        };
        if (!request) {
            // Closing without an answer makes the asker report its unreachable sentence.
            client->disconnectFromServer();
            return;
        }
        if (request->kind == machine_control::ControlRequest::Kind::snapshot) {
            // The asker may leave before the snapshot is done; the work goes on and its outcome is
            // dropped.
            const QPointer<LocalSocket> asker(client);
            m_instance.takeSnapshot(request->snapshotName, request->includeMemory,
                                    [asker, answer](const std::optional<QString>& error) {
                                        if (asker) answer(error);
                                    });
            return;
        }
        using Kind = VMRunState::Kind;
        // Told from the instance: this server goes away with the machine's end.
        connect(&m_instance, &VMInstance::suspendFailed, client,
                [answer](const QString& message) { answer(message); });
        // Connected before suspend() is called, so a change during that call is not missed. Other
        // states are passed over and the asker keeps waiting. With client as context, the
        // connection goes when the client does.
        connect(&m_instance, &VMInstance::stateChanged, client, [this, answer] {
            const VMRunState& state = m_instance.state();
            if (state.kind() == Kind::suspended)
                answer(std::nullopt);
            else if (state.kind() == Kind::failed)
                answer(state.message());
            else if (state.kind() == Kind::stopped)
                answer(QStringLiteral("The virtual machine stopped before it was suspended."));
        });
        // A machine already suspending lets this request wait for the same end. If it was not
        // suspending before the call and is not after it, the request did not take hold, and the
        // asker is told at once.
        const Kind before = m_instance.state().kind();
        m_instance.suspend();
        if (before != Kind::suspending && m_instance.state().kind() != Kind::suspending) {
            answer(
                QStringLiteral("The virtual machine can be suspended only while it is running."));
        }
    });
}
