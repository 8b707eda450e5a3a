#include "ApplicationHandover.h"

#include "library/Error.h"
#include "runtime/LocalSocket.h"
#include "runtime/RuntimeDirectory.h"

namespace {

const QByteArray activateRequest = "activate\n";
const QByteArray acknowledgement = "ok\n";
constexpr int answerTimeoutMs = 5000;

QString basePath() {
    try {
        return RuntimeDirectory::basePath();
    } catch (const Error&) {
        return {};
    }
}

}  // namespace

ApplicationHandover::ApplicationHandover(QObject* parent) : QObject(parent) {}

ApplicationHandover::~ApplicationHandover() = default;

QString ApplicationHandover::socketPath() {
    const QString base = basePath();
    return base.isEmpty() ? QString() : base + QStringLiteral("/application.sock");
}

bool ApplicationHandover::claim() {
    const QString base = basePath();
    if (base.isEmpty()) return true;
    // The lock decides who is the application, also when two launches race; a lock left by a
    // process that died is taken over.
    m_lock = std::make_unique<QLockFile>(base + QStringLiteral("/application.lock"));
    m_lock->setStaleLockTime(0);
    // The holder may still be starting (its socket comes up shortly after its lock) but one
    // that never answers is not waited for beyond a few seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (m_lock->tryLock(100)) return listen();
        if (m_lock->error() != QLockFile::LockFailedError) break;
        if (handOver()) return false;
    }
    return true;
}

bool ApplicationHandover::handOver() {
    LocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(answerTimeoutMs)) return false;
    socket.write(activateRequest);
    socket.waitForBytesWritten(answerTimeoutMs);
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(answerTimeoutMs))
        answer += socket.readAll();
    return answer == acknowledgement;
}

bool ApplicationHandover::listen() {
    const QString path = socketPath();
    // A socket file left by an application that died has no one behind it.
    LocalServer::removeServer(path);
    m_server = new LocalServer(this);
    if (!m_server->listen(path)) return true;  // runs all the same, just cannot be found
    connect(m_server, &LocalServer::newConnection, this, [this] {
        while (LocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &LocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &LocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) return;
                if (socket->readLine() != activateRequest) {
                    socket->disconnectFromServer();
                    return;
                }
                socket->write(acknowledgement);
                socket->flush();
                emit activationRequested();
            });
        }
    });
    return true;
}
