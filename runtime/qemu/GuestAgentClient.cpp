/*
 * Sends queued commands one at a time over a local socket as lines of JSON and hands each outcome
 * to its callback. next() is the hub: it connects when there is no socket, synchronises when the
 * channel is out of step, and otherwise sends the front command; a step that succeeds sets the
 * stage back to idle and calls it again. The front command stays queued until finish() or
 * failAll() takes it out, so the queue's size tells execute() whether work is under way. One timer
 * serves the stages in turn, and m_stage decides what a time-out or arriving data means.
 */
#include "GuestAgentClient.h"

#include "LocalSocket.h"

#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

namespace {

// The agent's parser drops whatever it had at this byte, and its answer to a delimited
// synchronisation starts with it: the one byte no JSON text holds.
constexpr char marker = '\xff';
// What the guest may send without ending a line; a guest is not trusted to stop.
constexpr qsizetype longestLine = 64 * 1024;

QString noAnswer() { return QStringLiteral("The guest agent did not answer."); }

}  // namespace

GuestAgentClient::GuestAgentClient(QString socketPath, QObject* parent)
    : QObject(parent), m_socketPath(std::move(socketPath)) {
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &GuestAgentClient::timedOut);
}

GuestAgentClient::~GuestAgentClient() = default;

void GuestAgentClient::execute(const QString& command, Arguments arguments, Timeouts timeouts,
                               Completion done) {
    m_queue.push_back({command, std::move(arguments), timeouts, std::move(done)});
    // Never from inside the call: a connection refused at once would answer before it returns.
    if (m_queue.size() == 1)
        QMetaObject::invokeMethod(this, &GuestAgentClient::next, Qt::QueuedConnection);
}

void GuestAgentClient::next() {
    // The call execute() queued can arrive after finish() or failAll() has already begun the next
    // step; it must not begin a second one.
    if (m_stage != Stage::idle) return;
    if (m_queue.empty()) {
        closeConnection();
        return;
    }
    if (!m_socket) {
        m_stage = Stage::connecting;
        m_socket = new LocalSocket(this);
        connect(m_socket, &LocalSocket::connected, this, [this] {
            m_stage = Stage::idle;
            next();
        });
        connect(m_socket, &LocalSocket::readyRead, this, &GuestAgentClient::readAvailable);
        connect(m_socket, &LocalSocket::errorOccurred, this,
                [this](int) { failAll(QStringLiteral("The guest agent can't be reached.")); });
        connect(m_socket, &LocalSocket::disconnected, this,
                [this] { failAll(QStringLiteral("The guest agent's channel closed.")); });
        // Started before connecting, so that a failure reported from inside connectToServer()
        // finds the timer to stop. Synchronising starts it afresh: with an answer limit of 2 s,
        // connecting and synchronising may take 2 s each.
        m_timer->start(m_queue.front().timeouts.answer);
        m_socket->connectToServer(m_socketPath);
        return;
    }
    if (!m_synchronised) {
        m_stage = Stage::synchronising;
        // A new number from 1 to 2^30 - 1 each time, so an earlier synchronisation's answer is
        // unlikely to match, and -1, the fallback for a line without a number, cannot.
        m_syncId = QRandomGenerator::global()->bounded(1, 1 << 30);
        m_buffer.clear();
        send({{"execute", "guest-sync-delimited"}, {"arguments", QJsonObject{{"id", m_syncId}}}},
             true);
        m_timer->start(m_queue.front().timeouts.answer);
        return;
    }
    const Command& command = m_queue.front();
    QJsonObject message{{"execute", command.name}};
    if (command.arguments) message.insert("arguments", command.arguments());
    m_stage = Stage::waiting;
    m_buffer.clear();
    send(message);
    m_timer->start(command.timeouts.command);
}

void GuestAgentClient::send(const QJsonObject& message, bool resynchronise) {
    // Compact JSON holds no raw line break, so the one added here ends the message.
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    if (resynchronise) bytes.prepend(marker);
    m_socket->write(bytes);
}

void GuestAgentClient::readAvailable() {
    if (!m_socket) return;
    m_buffer += m_socket->readAll();
    if (m_stage == Stage::synchronising) {
        if (!takeSynchronisation()) return;
        m_timer->stop();
        m_synchronised = true;
        m_stage = Stage::idle;
        next();
        return;
    }
    // Nothing was asked for at this stage, so what arrives must not be kept as the start of a
    // later answer.
    if (m_stage != Stage::waiting) {
        m_buffer.clear();
        return;
    }
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        // A marker byte left in the line would make it invalid JSON. A line that does not parse
        // gives an empty object, matches neither key and is passed over.
        line.replace(marker, QByteArray());
        const QJsonObject answer = QJsonDocument::fromJson(line).object();
        if (answer.contains("return")) {
            // finish() may have sent the next command or let its callback delete this client, so
            // no member may be touched after it.
            finish({true, answer.value("return"), {}});
            return;
        }
        if (answer.contains("error")) {
            const QString description = answer.value("error").toObject().value("desc").toString();
            finish(
                {true,
                 {},
                 description.isEmpty() ? QStringLiteral("The guest agent refused.") : description});
            return;
        }
    }
    // Only an unfinished line is left here. Dropping synchronisation makes the next command skip
    // the rest of it.
    if (m_buffer.size() > longestLine) {
        m_buffer.clear();
        m_synchronised = false;
        finish({true, {}, QStringLiteral("The guest agent sent something that isn't an answer.")});
    }
}

// With m_syncId 42 and {"return":7}, a line break, the marker, {"return":42} and a line break in
// the buffer, the marker is found at 13 and the line break at 27; the 13 bytes between them parse
// to 42, and the stale 7 goes unread.
bool GuestAgentClient::takeSynchronisation() {
    for (;;) {
        const qsizetype start = m_buffer.indexOf(marker);
        if (start < 0) {
            m_buffer.clear();
            return false;
        }
        const qsizetype end = m_buffer.indexOf('\n', start);
        if (end < 0) {
            // Keeps the partial answer from its marker on, for the next readAvailable() to
            // complete.
            m_buffer.remove(0, start);
            if (m_buffer.size() > longestLine) m_buffer.clear();
            return false;
        }
        const QByteArray line = m_buffer.mid(start + 1, end - start - 1);
        m_buffer.remove(0, end + 1);
        // Anything else is left over from a command whose client gave up on it.
        if (QJsonDocument::fromJson(line).object().value("return").toInteger(-1) == m_syncId)
            return true;
    }
}

// The command leaves the queue before its callback runs, so a callback may queue another. It may
// also delete this client, which the QPointer notices.
void GuestAgentClient::finish(Reply reply) {
    m_timer->stop();
    m_stage = Stage::idle;
    Command command = std::move(m_queue.front());
    m_queue.pop_front();
    QPointer<GuestAgentClient> self(this);
    if (command.done) command.done(reply);
    if (self) next();
}

void GuestAgentClient::timedOut() {
    if (m_stage == Stage::waiting) {
        // Its answer may still come: the next command synchronises again first, which passes
        // over it.
        m_synchronised = false;
        finish({true, {}, noAnswer()});
        return;
    }
    // Nobody answers on the channel: the commands behind would wait just as long in vain.
    failAll(noAnswer());
}

void GuestAgentClient::failAll(const QString& error) {
    // Read before the stage is reset: only a front command already sent can have reached the
    // agent; those behind it never left.
    const bool reached = m_stage == Stage::waiting;
    m_timer->stop();
    m_stage = Stage::idle;
    closeConnection();
    // Commands that callbacks queue go into the fresh queue and are tried by next() below, not
    // failed with these.
    std::deque<Command> commands = std::exchange(m_queue, {});
    QPointer<GuestAgentClient> self(this);
    for (Command& command : commands) {
        if (command.done) command.done({reached && &command == &commands.front(), {}, error});
        if (!self) return;
    }
    next();
}

void GuestAgentClient::closeConnection() {
    if (!m_socket) return;
    // Disconnected first, so that closing cannot come back into failAll() through the disconnected
    // signal. Deletion is deferred because this may run inside one of the socket's own signals.
    m_socket->disconnect(this);
    m_socket->close();
    m_socket->deleteLater();
    m_socket = nullptr;
    m_synchronised = false;
    m_buffer.clear();
}
