/*
 * Carries byte streams over Unix domain sockets without blocking the event loop, with a client
 * side and a listening side. Incoming bytes go from the kernel into m_read, where the QIODevice
 * read calls fetch them; outgoing bytes wait in m_write until a notifier, flush() or a waiting
 * call sends them. The waiting calls share receive(), sendQueued() and their handlers with the
 * notifiers, so both routes emit the same signals. Since a signal handler may close or delete the
 * socket, state is settled before signals go out, and a QPointer is checked before members are
 * touched again. The server wraps accepted descriptors in sockets and queues them until they are
 * taken.
 */
#include "LocalSocket.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace {

/// What one read takes, and the most one notification takes before others get their turn.
constexpr qsizetype readChunk = 64 * 1024;
// Sixteen full chunks: 16 * 64 KiB = 1 MiB.
constexpr qint64 mostReadAtOnce = 1024 * 1024;
/// A listener with a full queue is tried again this often, for this long.
constexpr int connectRetryMs = 10;
constexpr int connectTimeoutMs = 30000;
/// Connections accepted but not yet taken; beyond them the kernel's queue holds the rest.
constexpr qsizetype mostPending = 64;
constexpr int listenBacklog = 64;

QString tr(const char* text) { return QCoreApplication::translate("LocalSocket", text); }

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)) + u'.'; }

// One byte stays free for the terminating NUL: Linux has 108 bytes in sun_path, so a path may take
// 107.
constexpr qsizetype longestPath = sizeof(sockaddr_un::sun_path) - 1;

/// The path as a socket address's bytes, or why it cannot be one.
struct Address {
    // Usable only when error is 0; otherwise empty, with problem saying why.
    QByteArray bytes;
    int error = 0;
    QString problem;
};

// Lengths are measured in encoded bytes, not characters, so a path with accented letters reaches
// the limit sooner than its character count suggests.
Address addressOf(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    if (bytes.isEmpty()) return {{}, ENOENT, tr("No socket path was given.")};
    // A NUL would cut the name short: another socket than the one named.
    if (bytes.contains('\0'))
        return {{}, EINVAL, tr("The socket path %1 contains a NUL character.").arg(path)};
    if (bytes.size() > longestPath) {
        return {{},
                ENAMETOOLONG,
                tr("The socket path %1 is %2 bytes long; a socket's path can have at most %3.")
                    .arg(path)
                    .arg(bytes.size())
                    .arg(longestPath)};
    }
    return {bytes, 0, {}};
}

// Needs bytes that passed addressOf(), as the copy checks no length. The returned length counts
// the family field, the path and its NUL: for an 11-byte path on Linux, 2 + 11 + 1 = 14. Zeroing
// the structure first supplies that NUL.
socklen_t fill(sockaddr_un& address, const QByteArray& bytes) {
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    return socklen_t(offsetof(sockaddr_un, sun_path) + size_t(bytes.size()) + 1);
}

// For poll(): -1 stands for a deadline that never expires, and longer times than an int can hold
// are cut to its maximum.
int remainingMs(const QDeadlineTimer& deadline) {
    const qint64 remaining = deadline.remainingTime();
    return remaining < 0 ? -1 : int(std::min<qint64>(remaining, std::numeric_limits<int>::max()));
}

void closeDescriptor(int descriptor) {
    // Linux releases the descriptor even when close reports EINTR: never retried.
    ::close(descriptor);
}

}  // namespace

LocalSocket::LocalSocket(QObject* parent) : QIODevice(parent) {}

// Closes the descriptor without emitting anything; unsent bytes are dropped.
LocalSocket::~LocalSocket() { release(); }

int LocalSocket::socketDescriptor() const {
    return m_state == State::connected || m_state == State::closing ? m_descriptor : -1;
}

// The outcome arrives by signal, and may do so before this call returns: a listener with room in
// its queue gives connected() at once, a bad path gives errorOccurred(). A call on a socket that
// is already in use reports EISCONN and leaves the existing connection as it was.
void LocalSocket::connectToServer(const QString& path) {
    if (m_state != State::unconnected) {
        setFailure(EISCONN, systemReason(EISCONN));
        emit errorOccurred(EISCONN);
        return;
    }
    // What a previous connection left unread goes with it.
    if (isOpen()) QIODevice::close();
    m_read.clear();
    m_readOffset = 0;
    m_write.clear();
    m_writeOffset = 0;
    m_error = 0;
    setErrorString({});

    const Address address = addressOf(path);
    if (address.error != 0) {
        failToConnect(address.error, address.problem);
        return;
    }
    m_address = address.bytes;
    m_descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_descriptor < 0) {
        failToConnect(errno);
        return;
    }
    m_state = State::connecting;
    m_connectDeadline = QDeadlineTimer(connectTimeoutMs);
    tryConnect();
}

// Makes one attempt, then either finishes or arms the timer for the next. The same descriptor
// serves for each attempt, which is why EISCONN counts as success.
void LocalSocket::tryConnect() {
    sockaddr_un address;
    const socklen_t length = fill(address, m_address);
    if (::connect(m_descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
        errno == EISCONN) {
        becomeConnected();
        emit connected();
        return;
    }
    int error = errno;
    // The listener's queue is full (or a signal came): it may have room shortly.
    if (error == EAGAIN || error == EINTR) {
        if (!m_connectDeadline.hasExpired()) {
            if (!m_retryTimer) {
                m_retryTimer = new QTimer(this);
                m_retryTimer->setSingleShot(true);
                connect(m_retryTimer, &QTimer::timeout, this, &LocalSocket::tryConnect);
            }
            m_retryTimer->start(connectRetryMs);
            return;
        }
        // The caller learns that time ran out rather than that the last attempt found a full
        // queue.
        error = ETIMEDOUT;
    }
    failToConnect(error);
}

bool LocalSocket::waitForConnected(int msecs) {
    const QDeadlineTimer deadline(msecs);
    while (m_state == State::connecting) {
        // This loop makes the attempts itself while it waits. tryConnect() arms the timer again
        // after an unsuccessful try, so when the wait gives up, connecting goes on in the
        // background.
        if (m_retryTimer) m_retryTimer->stop();
        tryConnect();
        if (m_state != State::connecting) break;
        if (deadline.hasExpired()) return false;
        ::poll(nullptr, 0, std::min(connectRetryMs, std::max(0, remainingMs(deadline))));
    }
    return m_state == State::connected;
}

// The socket is back to unconnected before the signal goes out, so a handler can start a new
// connection from inside it. Without a description, the system's text for the error is used.
void LocalSocket::failToConnect(int error, const QString& description) {
    release();
    m_state = State::unconnected;
    setFailure(error, description.isEmpty() ? systemReason(error) : description);
    emit errorOccurred(error);
}

// Takes ownership of a descriptor that is connected already, and emits no connected(). It must be
// non-blocking, because receive() reads until the kernel has nothing left.
void LocalSocket::adopt(int descriptor) {
    m_descriptor = descriptor;
    becomeConnected();
}

void LocalSocket::becomeConnected() {
    if (m_retryTimer) m_retryTimer->stop();
    m_state = State::connected;
    // Unbuffered keeps QIODevice from holding a second read buffer; m_read is where unread bytes
    // wait.
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    m_readNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LocalSocket::readNotified);
    m_writeNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Write, this);
    // A socket with room to send reports writable continuously, so this stays off until something
    // is queued.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &LocalSocket::flush);
}

// Reads until the kernel is empty, the stream ends or the limit is reached. Bytes beyond the limit
// stay in the kernel, and the notifier fires again for them. It emits nothing, leaving that to
// handleReceived().
LocalSocket::Received LocalSocket::receive() {
    Received received;
    while (received.bytes < mostReadAtOnce) {
        if (m_readOffset == m_read.size()) {
            m_read.clear();
            m_readOffset = 0;
        }
        const qsizetype before = m_read.size();
        // Grows the buffer by a full chunk and cuts it back to what arrived: with 100 bytes unread
        // and 300 received, the size goes from 100 to 65636 to 400. A failed read returns -1 and
        // adds nothing.
        m_read.resize(before + readChunk);
        const ssize_t count = ::recv(m_descriptor, m_read.data() + before, size_t(readChunk), 0);
        m_read.resize(before + std::max<ssize_t>(count, 0));
        if (count > 0) {
            received.bytes += count;
            continue;
        }
        if (count == 0) {
            // The peer finished its stream in the ordinary way, so error stays 0 and end() will
            // emit disconnected() alone.
            received.ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            received.ended = true;
            received.error = errno;
        }
        break;
    }
    return received;
}

// Data is announced before the end, so a handler can read the last bytes before disconnected()
// arrives.
void LocalSocket::handleReceived(const Received& received) {
    const QPointer<LocalSocket> self(this);
    // A handler that waits for more inside readyRead() gets no second readyRead() inside it.
    if (received.bytes > 0 && !m_announcing) {
        m_announcing = true;
        emit readyRead();
        if (!self) return;
        m_announcing = false;
    }
    // If a handler closed the socket meanwhile, end() sees it unconnected and does nothing.
    if (received.ended) end(received.error);
}

void LocalSocket::readNotified() {
    if (m_state != State::connected) return;
    handleReceived(receive());
}

// Sends until the queue is empty or the kernel takes no more, and returns the bytes taken even if
// an error follows them. It emits nothing; handleSent() must follow to report the result and set
// the notifier.
qint64 LocalSocket::sendQueued(int& error) {
    qint64 sent = 0;
    error = 0;
    while (unsent() > 0) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE; otherwise SIGPIPE could end the whole
        // process.
        const ssize_t count = ::send(m_descriptor, m_write.constData() + m_writeOffset,
                                     size_t(unsent()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            m_writeOffset += count;
            sent += count;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        error = count < 0 ? errno : EPIPE;
        break;
    }
    if (unsent() == 0) {
        m_write.clear();
        m_writeOffset = 0;
    } else if (m_writeOffset > readChunk && m_writeOffset > m_write.size() / 2) {
        // Moving the rest to the front after each send would cost too much, so it waits until over
        // 64 KiB and over half the buffer is sent: 100 KiB sent of 150 moves the other 50, while
        // 100 of 300 stays put.
        m_write.remove(0, m_writeOffset);
        m_writeOffset = 0;
    }
    return sent;
}

// The notifier stays on only while bytes are left to send. A socket in the closing state ends
// here, once its last byte has gone.
void LocalSocket::handleSent(qint64 sent, int error) {
    if (m_writeNotifier) m_writeNotifier->setEnabled(error == 0 && unsent() > 0);
    const QPointer<LocalSocket> self(this);
    if (sent > 0) {
        emit bytesWritten(sent);
        if (!self) return;
    }
    if (error != 0) {
        end(error);
    } else if (m_state == State::closing && unsent() == 0) {
        end(0);
    }
}

bool LocalSocket::flush() {
    if (m_state != State::connected && m_state != State::closing) return false;
    int error = 0;
    const qint64 sent = sendQueued(error);
    handleSent(sent, error);
    // Only the local count is read here, since handleSent() may have led to this object's
    // deletion.
    return sent > 0;
}

qint64 LocalSocket::bytesAvailable() const { return unread() + QIODevice::bytesAvailable(); }

qint64 LocalSocket::bytesToWrite() const { return unsent(); }

bool LocalSocket::canReadLine() const {
    return QIODevice::canReadLine() ||
           std::find(m_read.cbegin() + m_readOffset, m_read.cend(), '\n') != m_read.cend();
}

// Returns 0 while more may still come and -1 once the connection is over. end() keeps m_read, so
// bytes received before a disconnect can still be read afterwards.
qint64 LocalSocket::readData(char* data, qint64 maxSize) {
    const qsizetype count = qsizetype(std::min<qint64>(maxSize, unread()));
    if (count == 0) return m_state == State::connected ? 0 : -1;
    std::memcpy(data, m_read.constData() + m_readOffset, size_t(count));
    m_readOffset += count;
    if (m_readOffset == m_read.size()) {
        m_read.clear();
        m_readOffset = 0;
    }
    return count;
}

qint64 LocalSocket::readLineData(char* data, qint64 maxSize) {
    // QIODevice leaves room for the terminating NUL in maxSize already.
    const auto begin = m_read.cbegin() + m_readOffset;
    const auto limit = begin + qsizetype(std::min<qint64>(maxSize, unread()));
    const auto newline = std::find(begin, limit, '\n');
    // With "ab\ncd" unread and room for 10, three bytes are taken, newline included; without a
    // newline, as much as fits.
    return readData(data, (newline == limit ? limit : newline + 1) - begin);
}

// Only queues, and so accepts the whole size; sending follows from the notifier, flush() or a
// waiting call. New data is refused once closing has begun.
qint64 LocalSocket::writeData(const char* data, qint64 size) {
    if (m_state != State::connected) {
        setErrorString(tr("The socket is not connected."));
        return -1;
    }
    m_write.append(data, qsizetype(size));
    m_writeNotifier->setEnabled(true);
    return size;
}

// Time spent connecting counts against the same deadline.
bool LocalSocket::waitForReadyRead(int msecs) {
    const QDeadlineTimer deadline(msecs);
    if (m_state == State::connecting && !waitForConnected(msecs)) return false;
    const QPointer<LocalSocket> self(this);
    while (self && m_state == State::connected) {
        // Queued bytes are sent during the wait too, so a request written just before can go out
        // and be answered.
        pollfd ready{m_descriptor, short(POLLIN | (unsent() > 0 ? POLLOUT : 0)), 0};
        const int count = ::poll(&ready, 1, remainingMs(deadline));
        if (count < 0 && errno != EINTR) return false;
        if (count == 0) return false;
        if (count > 0) {
            if (ready.revents & POLLOUT) flush();
            if (!self || m_state != State::connected) return false;
            if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
                const Received received = receive();
                handleReceived(received);
                // Data that came together with the end of the stream still counts as success.
                if (received.bytes > 0) return true;
                if (received.ended) return false;
            }
        }
        if (deadline.hasExpired()) return false;
    }
    return false;
}

// Returns true after the first bytes go out, not when the queue is empty; a caller that needs
// everything sent must repeat it while bytesToWrite() is above 0. With nothing queued it returns
// false.
bool LocalSocket::waitForBytesWritten(int msecs) {
    const QDeadlineTimer deadline(msecs);
    if (m_state == State::connecting && !waitForConnected(msecs)) return false;
    const QPointer<LocalSocket> self(this);
    while (self && unsent() > 0 && (m_state == State::connected || m_state == State::closing)) {
        // Reading too: a peer that waits for its answer to be read before it reads on
        // would otherwise never take the rest.
        pollfd ready{m_descriptor, POLLIN | POLLOUT, 0};
        const int count = ::poll(&ready, 1, remainingMs(deadline));
        if (count < 0 && errno != EINTR) return false;
        if (count == 0) return false;
        if (count > 0) {
            if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
                const Received received = receive();
                handleReceived(received);
                if (!self || received.ended) return false;
            }
            if (ready.revents & POLLOUT) {
                int error = 0;
                const qint64 sent = sendQueued(error);
                handleSent(sent, error);
                if (sent > 0) return true;
            }
        }
        if (deadline.hasExpired()) return false;
    }
    return false;
}

// Lets queued bytes go out first, but takes no more reads from the notifier. With an empty queue,
// flush() ends the connection at once, so disconnected() can come from inside this call. Giving up
// an unfinished connection emits no signal.
void LocalSocket::disconnectFromServer() {
    switch (m_state) {
        case State::unconnected:
        case State::closing:
            return;
        case State::connecting:
            release();
            m_state = State::unconnected;
            return;
        case State::connected:
            m_state = State::closing;
            if (m_readNotifier) m_readNotifier->setEnabled(false);
            flush();
            return;
    }
}

// Unlike disconnectFromServer(), discards unsent and unread bytes immediately. The signal comes
// last because its handler may delete the socket.
void LocalSocket::close() {
    const bool wasConnected = m_state == State::connected || m_state == State::closing;
    release();
    m_state = State::unconnected;
    m_read.clear();
    m_readOffset = 0;
    m_write.clear();
    m_writeOffset = 0;
    QIODevice::close();
    if (wasConnected) emit disconnected();
}

// Finishes a connection that closed or failed. Becoming unconnected before emitting makes a nested
// call return at the first line, so the end is reported once.
void LocalSocket::end(int error) {
    if (m_state == State::unconnected) return;
    release();
    m_state = State::unconnected;
    m_write.clear();
    m_writeOffset = 0;
    const QPointer<LocalSocket> self(this);
    if (error != 0) {
        setFailure(error, systemReason(error));
        emit errorOccurred(error);
        if (!self) return;
    }
    emit disconnected();
}

// Can be called repeatedly: the notifiers are cleared and the descriptor becomes -1 the first
// time. Setting m_state is left to the caller.
void LocalSocket::release() {
    if (m_retryTimer) m_retryTimer->stop();
    // The notifiers let go of the descriptor before it is closed; they may be the ones
    // reporting right now, so they go on the next turn.
    for (QSocketNotifier** notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (!*notifier) continue;
        (*notifier)->setEnabled(false);
        (*notifier)->disconnect(this);
        (*notifier)->deleteLater();
        *notifier = nullptr;
    }
    if (m_descriptor >= 0) closeDescriptor(std::exchange(m_descriptor, -1));
}

void LocalSocket::setFailure(int error, const QString& description) {
    m_error = error;
    setErrorString(description);
}

LocalServer::LocalServer(QObject* parent) : QObject(parent) {}

LocalServer::~LocalServer() { close(); }

// A file already at the path makes bind fail; removeServer() clears away a leftover socket
// beforehand.
bool LocalServer::listen(const QString& path) {
    if (isListening()) {
        m_errorString = tr("The server is listening already.");
        return false;
    }
    const Address address = addressOf(path);
    if (address.error != 0) {
        m_errorString = address.problem;
        return false;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        m_errorString = systemReason(errno);
        return false;
    }
    sockaddr_un socketAddress;
    const socklen_t length = fill(socketAddress, address.bytes);
    // Linux gives the socket file the socket's own mode, less the umask, when bind makes it:
    // owner-only from its first moment, with no window in which others could connect.
    if (::fchmod(descriptor, S_IRUSR | S_IWUSR) != 0 ||
        ::bind(descriptor, reinterpret_cast<const sockaddr*>(&socketAddress), length) != 0) {
        m_errorString = systemReason(errno);
        closeDescriptor(descriptor);
        return false;
    }
    // Remembers which file bind made, so that close() can tell it from a later one at the same
    // path.
    struct stat made {};
    if (::lstat(address.bytes.constData(), &made) != 0 ||
        ::listen(descriptor, listenBacklog) != 0) {
        m_errorString = systemReason(errno);
        ::unlink(address.bytes.constData());
        closeDescriptor(descriptor);
        return false;
    }
    m_descriptor = descriptor;
    m_path = path;
    m_device = made.st_dev;
    m_inode = made.st_ino;
    m_errorString.clear();
    m_notifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LocalServer::acceptPending);
    return true;
}

// Takes connections until the kernel has none or the list is full, then emits one newConnection()
// for the whole batch, so a handler should call nextPendingConnection() until it returns null.
void LocalServer::acceptPending() {
    bool accepted = false;
    while (m_pending.size() < mostPending) {
        const int descriptor =
            ::accept4(m_descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            // Only this attempt was lost; the next connection may be fine.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the connection waits in the queue, and
                // asking again at once would only spin.
                m_notifier->setEnabled(false);
                // The notifier is checked again because the server may have been closed during the
                // 100 ms.
                QTimer::singleShot(100, this, [this] {
                    if (m_notifier) m_notifier->setEnabled(true);
                });
            }
            break;
        }
        auto* socket = new LocalSocket(this);
        socket->adopt(descriptor);
        m_pending.append(socket);
        accepted = true;
    }
    // Full: the rest waits in the kernel's queue until these are taken.
    if (m_pending.size() >= mostPending) m_notifier->setEnabled(false);
    if (accepted) emit newConnection();
}

// Taking a socket makes room, so accepting resumes if a full list had paused it. Entries whose
// socket was deleted while waiting are skipped. The returned socket remains a child of the server
// and is deleted with it unless given another parent.
LocalSocket* LocalServer::nextPendingConnection() {
    while (!m_pending.isEmpty()) {
        LocalSocket* socket = m_pending.takeFirst();
        if (m_notifier && m_pending.size() < mostPending) m_notifier->setEnabled(true);
        if (socket) return socket;
    }
    return nullptr;
}

void LocalServer::close() {
    if (m_notifier) {
        // close() may come from a newConnection() handler, inside the notifier's report.
        m_notifier->setEnabled(false);
        m_notifier->disconnect(this);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_descriptor >= 0) {
        closeDescriptor(std::exchange(m_descriptor, -1));
        const QByteArray path = QFile::encodeName(m_path);
        struct stat now {};
        // The file is removed only if it is still the one listen() made; another server may have
        // put its own socket there since.
        if (::lstat(path.constData(), &now) == 0 && now.st_dev == m_device && now.st_ino == m_inode)
            ::unlink(path.constData());
    }
    // Connections nobody took are dropped; those already handed out stay open. Emptying the list
    // first keeps it from being changed during the deletions.
    for (const QPointer<LocalSocket>& socket : std::exchange(m_pending, {})) delete socket;
}

// Removes a socket file but leaves any other kind alone; lstat keeps a symbolic link from being
// mistaken for its target. It doesn't check whether a server still listens there.
void LocalServer::removeServer(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    struct stat found {};
    if (::lstat(bytes.constData(), &found) == 0 && S_ISSOCK(found.st_mode))
        ::unlink(bytes.constData());
}
