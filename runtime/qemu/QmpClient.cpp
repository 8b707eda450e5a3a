#include "QmpClient.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>

QmpClient::QmpClient(QLocalSocket* socket, QObject* parent) : QObject(parent), m_socket(socket) {
    m_socket->setParent(this);
    connect(m_socket, &QLocalSocket::readyRead, this, &QmpClient::readAvailable);
    connect(m_socket, &QLocalSocket::disconnected, this, [this] {
        m_pending.clear();
        m_ready = false;
        emit closed();
    });
    if (m_socket->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(this, &QmpClient::readAvailable, Qt::QueuedConnection);
    }
}

QmpClient::~QmpClient() = default;

void QmpClient::execute(const QString& command, const QJsonObject& arguments, Reply reply) {
    const qint64 id = m_nextId++;
    QJsonObject message{{"execute", command}, {"id", id}};
    if (!arguments.isEmpty()) message.insert("arguments", arguments);
    if (reply) m_pending.emplace(id, std::move(reply));
    send(message);
}

void QmpClient::readPending() {
    // A zero time-out only polls.
    while (m_socket->state() == QLocalSocket::ConnectedState && m_socket->waitForReadyRead(0)) {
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
        m_buffer.remove(0, end + 1);
        if (line.isEmpty()) continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            emit protocolError(QStringLiteral("QEMU sent a message that could not be read."));
            continue;
        }
        QPointer<QmpClient> self(this);
        handle(document.object());
        if (!self) return;
    }
}

void QmpClient::handle(const QJsonObject& message) {
    if (!m_greeted) {
        if (!message.contains("QMP")) {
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
    if (message.contains("event")) {
        emit event(message.value("event").toString(), message.value("data").toObject());
        return;
    }
    const QJsonValue id = message.value("id");
    if (!id.isDouble()) return;
    const auto found = m_pending.find(qint64(id.toDouble()));
    if (found == m_pending.end()) return;
    const Reply reply = std::move(found->second);
    m_pending.erase(found);
    if (message.contains("error")) {
        reply({}, message.value("error").toObject().value("desc").toString());
    } else {
        reply(message.value("return"), {});
    }
}
