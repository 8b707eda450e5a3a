#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>

class LocalSocket;

/// One line QEMU wrote on its control channel, as the client reads it.
struct QmpMessage {
    /// It carries the greeting's "QMP" member.
    bool greeting = false;
    /// An asynchronous event's name and data.
    std::optional<QString> event;
    QJsonObject eventData;
    /// A reply names its command by the id it was sent with: a whole number in qint64's range.
    std::optional<qint64> id;
    /// The reply's result, or QEMU's error description when it failed.
    QJsonValue result;
    std::optional<QString> error;
};
/// None when the line is no JSON object.
std::optional<QmpMessage> parseQmpMessage(const QByteArray& line);

/// A QEMU machine protocol client on a connected socket, driven by the event loop: nothing
/// waits. It answers the greeting, negotiates capabilities, then reports ready(). Replies are
/// matched to their commands by id, so events arriving before a reply are delivered in order
/// as they come.
class QmpClient : public QObject {
    Q_OBJECT

public:
    /// A command's outcome: its result, or QEMU's error description.
    using Reply = std::function<void(const QJsonValue& result, const QString& error)>;

    /// Takes ownership of the socket.
    explicit QmpClient(LocalSocket* socket, QObject* parent = nullptr);
    ~QmpClient() override;

    bool isReady() const { return m_ready; }
    /// Handles whatever QEMU has already written, without waiting for more: what a process
    /// said just before it ended is read before its end is acted on.
    void readPending();
    /// Sends a command (only once ready). The reply is dropped when the connection closes first.
    void execute(const QString& command, const QJsonObject& arguments = {}, Reply reply = {});
    /// Sends a command with an open file descriptor attached (SCM_RIGHTS), as `getfd` and
    /// `add-fd` expect: QEMU gets its own copy, fd stays the caller's. False, with nothing
    /// sent, when the descriptor cannot be handed over.
    bool executeWithDescriptor(const QString& command, const QJsonObject& arguments, int fd,
                               Reply reply);

signals:
    void ready();
    /// An asynchronous event from QEMU (SHUTDOWN, STOP, RESUME, …).
    void eventReceived(const QString& name, const QJsonObject& data);
    /// The connection ended (end of file or reset): normal once QEMU quits.
    void closed();
    /// QEMU said something that is not the protocol.
    void protocolError(const QString& description);

private:
    void readAvailable();
    void handle(const QmpMessage& message);
    void send(const QJsonObject& message);
    QJsonObject command(const QString& command, const QJsonObject& arguments, Reply reply);

    LocalSocket* m_socket;
    QByteArray m_buffer;
    bool m_greeted = false;
    bool m_ready = false;
    qint64 m_nextId = 1;
    std::map<qint64, Reply> m_pending;
};
