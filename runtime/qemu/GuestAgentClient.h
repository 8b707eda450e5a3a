#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>

class LocalSocket;
class QTimer;

/// A client of the QEMU guest agent on the socket QEMU serves the agent's port on, driven by
/// the event loop: nothing waits. The agent may be missing, not running yet, or left half an
/// answer on the channel from an earlier client, so every command goes only after the agent
/// has echoed a synchronisation of ours, and has a time-out. The connection is opened for the
/// commands queued and closed once they are done, leaving the port to any other client.
/// Main thread only.
class GuestAgentClient : public QObject {
    Q_OBJECT

public:
    struct Reply {
        /// The agent answered the synchronisation, so the command reached it: a time-out
        /// after that may still see it carried out.
        bool reached = false;
        QJsonValue result;
        /// Empty when the command succeeded.
        QString error;
    };
    struct Timeouts {
        /// How long the agent has to answer a synchronisation before it is taken to be absent
        /// (the commands queued behind fail with it).
        std::chrono::milliseconds answer;
        /// How long the command itself may take once sent.
        std::chrono::milliseconds command;
    };
    using Arguments = std::function<QJsonObject()>;
    using Completion = std::function<void(const Reply& reply)>;

    explicit GuestAgentClient(QString socketPath, QObject* parent = nullptr);
    ~GuestAgentClient() override;

    /// Queues a command; arguments are made when it is sent, so a time in them is the time it
    /// leaves. done runs once, from the event loop, unless this client is deleted first.
    void execute(const QString& command, Arguments arguments, Timeouts timeouts,
                 Completion done = {});
    void execute(const QString& command, Timeouts timeouts, Completion done = {}) {
        execute(command, {}, timeouts, std::move(done));
    }

private:
    struct Command {
        QString name;
        Arguments arguments;
        Timeouts timeouts;
        Completion done;
    };
    enum class Stage { idle, connecting, synchronising, waiting };

    void next();
    void send(const QJsonObject& message, bool resynchronise = false);
    void readAvailable();
    /// Handles the synchronisation's answer in the buffer; false while it has not come.
    bool takeSynchronisation();
    void finish(Reply reply);
    void timedOut();
    void failAll(const QString& error);
    void closeConnection();

    QString m_socketPath;
    LocalSocket* m_socket = nullptr;
    QTimer* m_timer = nullptr;
    QByteArray m_buffer;
    std::deque<Command> m_queue;
    Stage m_stage = Stage::idle;
    bool m_synchronised = false;
    qint64 m_syncId = 0;
};
