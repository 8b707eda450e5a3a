/*
 * Speaks QEMU's line-based JSON control protocol over a local socket. Incoming bytes gather in a
 * buffer, are cut at newlines and parsed, and handle() takes the greeting first, then events and
 * replies. Commands carry rising ids; a reply callback waits in a map under its id until the
 * answer comes or the connection closes. Capabilities are negotiated as soon as the greeting is
 * in, and ready() follows the successful answer. A command with a file descriptor goes around the
 * socket's write queue, so that queue has to be empty first.
 */
#include "QmpClient.h"

#include "LocalSocket.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QPointer>

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

std::optional<QmpMessage> parseQmpMessage(const QByteArray& line) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    QmpMessage message;
    message.greeting = object.contains("QMP");
    if (object.contains("event")) {
        message.event = object.value("event").toString();
        message.eventData = object.value("data").toObject();
    }
    // Our ids are whole numbers from 1; any other answers no command of ours, and a number
    // past qint64's range would not even convert.
    const QJsonValue id = object.value("id");
    if (id.isDouble()) {
        const double number = id.toDouble();
        // The bound is strict because 2^63 is one past the largest qint64. An id of 7 passes,
        // while 7.5 or the string "7" leaves the id unset.
        if (number == std::floor(number) && std::fabs(number) < 0x1p63) message.id = qint64(number);
    }
    if (object.contains("error")) {
        message.error = object.value("error").toObject().value("desc").toString();
    } else {
        // A line without "return", such as an event, leaves an undefined value here.
        message.result = object.value("return");
    }
    return message;
}

QmpClient::QmpClient(LocalSocket* socket, QObject* parent) : QObject(parent), m_socket(socket) {
    m_socket->setParent(this);
    connect(m_socket, &LocalSocket::readyRead, this, &QmpClient::readAvailable);
    connect(m_socket, &LocalSocket::disconnected, this, [this] {
        // Waiting callbacks are destroyed without being called, so whoever needs to hear of the
        // loss listens to closed(). The state is reset first: a slot on closed() already sees
        // isReady() false.
        m_pending.clear();
        m_ready = false;
        emit closed();
    });
    // Bytes that came before the connections above may have been announced already. The read is
    // queued so that the creator can connect its own slots before the first signal.
    if (m_socket->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(this, &QmpClient::readAvailable, Qt::QueuedConnection);
    }
}

QmpClient::~QmpClient() = default;

// Builds the message and files the callback under its id, but writes nothing. Without a callback
// nothing is stored, and handle() drops the answer.
QJsonObject QmpClient::command(const QString& command, const QJsonObject& arguments, Reply reply) {
    const qint64 id = m_nextId++;
    QJsonObject message{{"execute", command}, {"id", id}};
    if (!arguments.isEmpty()) message.insert("arguments", arguments);
    if (reply) m_pending.emplace(id, std::move(reply));
    return message;
}

void QmpClient::execute(const QString& command, const QJsonObject& arguments, Reply reply) {
    send(this->command(command, arguments, std::move(reply)));
}

bool QmpClient::executeWithDescriptor(const QString& command, const QJsonObject& arguments, int fd,
                                      Reply reply) {
    // The descriptor rides on the command's own bytes, after everything written before it.
    // (A wait may end with part of the queue sent: it is waited for until all has gone.)
    const QDeadlineTimer deadline(5000);
    m_socket->flush();
    while (m_socket->bytesToWrite() > 0) {
        // remainingTime() can reach 0 after the check, so the wait is given at least one
        // millisecond.
        if (deadline.hasExpired() ||
            !m_socket->waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime()))))
            return false;
    }
    const int socket = m_socket->socketDescriptor();
    if (socket < 0) return false;
    // Taken before command() advances the counter. command() gets an empty reply, and the real one
    // is filed under this id only after the send succeeds, so a failure leaves no callback
    // waiting.
    const qint64 id = m_nextId;
    QByteArray bytes =
        QJsonDocument(this->command(command, arguments, {})).toJson(QJsonDocument::Compact) + "\n";

    iovec data{bytes.data(), size_t(bytes.size())};
    // CMSG_SPACE counts the padding after the descriptor, which the buffer needs; CMSG_LEN below
    // leaves it out, as cmsg_len requires.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));

    ssize_t sent = -1;
    // Only an interrupted call or a full buffer is tried again, with up to a second's wait each
    // time; any other error ends the loop with sent still -1.
    for (int attempt = 0; attempt < 5 && sent < 0; ++attempt) {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent >= 0 || (errno != EINTR && errno != EAGAIN)) break;
        // The socket does not block; a full buffer drains as QEMU reads.
        pollfd writable{socket, POLLOUT, 0};
        ::poll(&writable, 1, 1000);
    }
    if (sent < 0) return false;
    // Whatever did not fit goes the ordinary way; the descriptor went with the first byte.
    if (sent < bytes.size()) m_socket->write(bytes.mid(sent));
    if (reply) m_pending.emplace(id, std::move(reply));
    return true;
}

void QmpClient::readPending() {
    // A zero time-out only polls.
    while (m_socket->state() == LocalSocket::State::connected && m_socket->waitForReadyRead(0)) {
    }
    readAvailable();
}

void QmpClient::send(const QJsonObject& message) {
    m_socket->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
}

void QmpClient::readAvailable() {
    m_buffer += m_socket->readAll();
    qsizetype end;
    // One JSON object per line.
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(end).trimmed();
        // The line leaves the buffer before it is handled, so a callback that reads again through
        // readPending() starts at the next line. An unfinished tail stays for the next read.
        m_buffer.remove(0, end + 1);
        if (line.isEmpty()) continue;
        const auto message = parseQmpMessage(line);
        if (!message) {
            emit protocolError(QStringLiteral("QEMU sent a message that could not be read."));
            continue;
        }
        // A slot or callback may delete this client; the guard is checked before m_buffer is
        // touched again.
        QPointer<QmpClient> self(this);
        handle(*message);
        if (!self) return;
    }
    // QEMU's longest replies are a few hundred kilobytes; an unending line is not a reply.
    constexpr qsizetype maxLineBytes = 16 << 20;
    if (m_buffer.size() > maxLineBytes) {
        m_buffer.clear();
        emit protocolError(QStringLiteral("QEMU sent a message too long to be read."));
    }
}

void QmpClient::handle(const QmpMessage& message) {
    if (!m_greeted) {
        // Until a greeting arrives, each other message is reported and dropped, events included.
        if (!message.greeting) {
            emit protocolError(QStringLiteral("QEMU did not greet its control channel."));
            return;
        }
        m_greeted = true;
        execute("qmp_capabilities", {}, [this](const QJsonValue&, const QString& error) {
            if (!error.isEmpty()) {
                emit protocolError(error);
                return;
            }
            m_ready = true;
            emit ready();
        });
        return;
    }
    if (message.event) {
        emit eventReceived(*message.event, message.eventData);
        return;
    }
    if (!message.id) return;
    const auto found = m_pending.find(*message.id);
    if (found == m_pending.end()) return;
    // The callback is moved out and its entry erased before the call, because it may send further
    // commands, which change the map, or delete the client.
    const Reply reply = std::move(found->second);
    m_pending.erase(found);
    if (message.error) {
        reply({}, *message.error);
    } else {
        reply(message.result, {});
    }
}
