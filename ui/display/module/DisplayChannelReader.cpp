/*
 * Carries a display channel's bytes between a local stream socket and the stream object that
 * interprets them, without blocking the event loop. The constructor connects and sends the opening
 * bytes the stream has prepared; after that one notifier drives reading and another drives the
 * rest of an unfinished write. Each reading turn feeds the stream, sends its replies, then reports
 * a changed surface before the drawn areas, and last an end. Failures and ends go through
 * finish(), which closes the descriptor before it tells the owner.
 */
#include "DisplayChannelReader.h"

#include <QFile>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

/// Bytes read in one turn of the event loop at most, so that a display that sends without
/// pause still lets the window paint and take input.
constexpr qsizetype kReadPerTurn = 8 << 20;
// 32 full chunks of 256 KiB make up the 8 MiB of one turn.
constexpr qsizetype kReadChunk = 256 << 10;

}  // namespace

int connectToDisplaySocket(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    // The name must be strictly shorter than sun_path, so that the zeroed structure still holds a
    // terminating zero after it.
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

DisplayChannelReader::DisplayChannelReader(const QString& socketPath, uint32_t connectionId,
                                           Events events, QObject* parent)
    : QObject(parent), m_stream(connectionId), m_events(std::move(events)) {
    m_fd = connectToDisplaySocket(socketPath);
    if (m_fd < 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        // Told after the constructor, like every other end.
        QMetaObject::invokeMethod(
            this,
            [this, reason] {
                finish(DisplayChannelStream::Status::failed,
                       QStringLiteral("the display's socket cannot be reached: %1").arg(reason));
            },
            Qt::QueuedConnection);
        return;
    }
    m_readable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_readable.get(), &QSocketNotifier::activated, this, [this] { readAvailable(); });
    m_writable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
    // A socket is writable nearly all the time, so this notifier stays off unless bytes are
    // waiting; left on, it would wake the event loop without pause.
    m_writable->setEnabled(false);
    connect(m_writable.get(), &QSocketNotifier::activated, this, [this] { writePending(); });
    m_pending = m_stream.takeOutgoing();
    writePending();
}

DisplayChannelReader::~DisplayChannelReader() {
    // The notifiers go before the descriptor is closed, because they watch it by number and that
    // number may be reused.
    m_readable.reset();
    m_writable.reset();
    if (m_fd >= 0) close(m_fd);
}

void DisplayChannelReader::readAvailable() {
    if (m_fd < 0) return;
    qsizetype total = 0;
    bool ended = false;
    QString endReason;
    while (total < kReadPerTurn) {
        // Straight into the stream's own buffer: the bytes are copied once, onto the screen.
        const ssize_t n =
            recv(m_fd, m_stream.receiveBuffer(kReadChunk), size_t(kReadChunk), MSG_DONTWAIT);
        // Trimming the buffer may change errno, so recv's value is kept and put back for the
        // checks below.
        const int error = errno;
        // Called after a failed read too, with 0, because receiveBuffer() has already grown the
        // buffer by a whole chunk.
        m_stream.received(n > 0 ? qsizetype(n) : 0);
        errno = error;
        if (n > 0) {
            total += n;
            if (m_stream.status() != DisplayChannelStream::Status::linking &&
                m_stream.status() != DisplayChannelStream::Status::running) {
                break;
            }
            if (n < kReadChunk) break;  // the socket is empty for now
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended = true;
        endReason = n == 0 ? QStringLiteral("the display closed the connection")
                           : QString::fromLocal8Bit(std::strerror(errno));
        break;
    }
    // Replies go behind bytes still unsent from earlier turns, which keeps the outgoing order.
    m_pending += m_stream.takeOutgoing();
    if (!m_pending.isEmpty()) writePending();
    if (m_fd < 0) return;  // the write ended it
    // The surface comes before the areas because their coordinates belong to the new one.
    if (m_stream.takeSurfaceChanged() && m_events.surfaceChanged) m_events.surfaceChanged();
    if (m_events.areaChanged) {
        for (const QRect& area : m_stream.takeDamage()) m_events.areaChanged(area);
    }

    const auto status = m_stream.status();
    if (status == DisplayChannelStream::Status::unsupported ||
        status == DisplayChannelStream::Status::failed) {
        finish(status, m_stream.problem());
    } else if (ended) {
        // A closed connection is told only after everything received before it was drawn, and the
        // stream's own verdict takes precedence.
        finish(DisplayChannelStream::Status::failed, endReason);
    }
}

void DisplayChannelReader::writePending() {
    if (m_fd < 0) return;
    while (!m_pending.isEmpty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a process-ending
        // SIGPIPE.
        const ssize_t n = send(m_fd, m_pending.constData(), size_t(m_pending.size()),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            m_pending.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        finish(DisplayChannelStream::Status::failed, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    if (m_writable) m_writable->setEnabled(!m_pending.isEmpty());
}

void DisplayChannelReader::finish(DisplayChannelStream::Status status, const QString& problem) {
    m_readable.reset();
    m_writable.reset();
    if (m_fd >= 0) {
        close(m_fd);
        // From here isReading() is false, and a later read or write call returns at once.
        m_fd = -1;
    }
    if (m_events.stopped) m_events.stopped(status, problem);
}
