#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

/// A stream connection over a UNIX socket, driven by the event loop, with blocking waits for
/// code that runs none. Qt Core only, so the program does not load Qt Network (and the
/// libraries it brings) for its local sockets. What the peer sends is buffered until read;
/// write() queues and never blocks, the queue going out as the peer takes it (bytesToWrite()
/// is what is still waiting). Every descriptor is close-on-exec, so no child process inherits
/// one, and writing to a peer that has gone ends the connection instead of raising SIGPIPE.
/// Main thread only.
class LocalSocket : public QIODevice {
    Q_OBJECT

public:
    enum class State { unconnected, connecting, connected, closing };

    explicit LocalSocket(QObject* parent = nullptr);
    /// Closes without a signal.
    ~LocalSocket() override;

    /// Connects to the socket file at path. connected() or errorOccurred() follows, possibly
    /// before this returns. A listener whose queue is full is tried again for half a minute.
    void connectToServer(const QString& path);
    /// Blocks until connected or msecs have passed (-1: no limit); true once connected.
    bool waitForConnected(int msecs);
    /// Sends what is queued, then closes; disconnected() comes once it is sent (at once when
    /// nothing is queued). What was received stays readable.
    void disconnectFromServer();
    /// Closes at once, dropping what is queued or unread; disconnected() when it was connected.
    void close() override;

    State state() const { return m_state; }
    /// The connection's descriptor while connected (for sendmsg), else -1. Stays ours.
    int socketDescriptor() const;
    /// The errno value of the last failure, 0 when there was none; errorString() says it in
    /// words.
    int error() const { return m_error; }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;
    /// Sends as much of the queue as the peer takes now, without blocking; true when any
    /// byte went.
    bool flush();
    /// Blocks until more has been received (readyRead() is emitted for it) or msecs have
    /// passed; sends the queue meanwhile. False on time-out or when the connection ends.
    bool waitForReadyRead(int msecs) override;
    /// Blocks until some of the queue has been sent or msecs have passed.
    bool waitForBytesWritten(int msecs) override;

signals:
    void connected();
    /// The connection ended: closed by either side, or after errorOccurred().
    void disconnected();
    /// Connecting failed or the connection broke; error is the system's errno value.
    void errorOccurred(int error);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 readLineData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    friend class LocalServer;

    struct Received {
        qint64 bytes = 0;
        bool ended = false;
        int error = 0;
    };

    void adopt(int descriptor);
    void tryConnect();
    void failToConnect(int error, const QString& description = {});
    void becomeConnected();
    Received receive();
    void handleReceived(const Received& received);
    void readNotified();
    qint64 sendQueued(int& error);
    void handleSent(qint64 sent, int error);
    void end(int error);
    void release();
    void setFailure(int error, const QString& description);
    qsizetype unread() const { return m_read.size() - m_readOffset; }
    qsizetype unsent() const { return m_write.size() - m_writeOffset; }

    int m_descriptor = -1;
    State m_state = State::unconnected;
    int m_error = 0;
    QByteArray m_address;
    QDeadlineTimer m_connectDeadline;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_retryTimer = nullptr;
    QByteArray m_read;
    qsizetype m_readOffset = 0;
    QByteArray m_write;
    qsizetype m_writeOffset = 0;
    bool m_announcing = false;
};

/// Listens on a UNIX socket file that only this user can reach and accepts connections as
/// LocalSockets. Main thread only.
class LocalServer : public QObject {
    Q_OBJECT

public:
    explicit LocalServer(QObject* parent = nullptr);
    /// Closes, as close() does.
    ~LocalServer() override;

    /// Listens at path. The socket file exists only with owner-only access, from its first
    /// moment on. False, with errorString() saying why, when the path is taken, too long for
    /// a socket address or in a folder that is not there.
    bool listen(const QString& path);
    bool isListening() const { return m_descriptor >= 0; }
    QString errorString() const { return m_errorString; }

    /// The next accepted connection, a child of this server until the caller gives it another
    /// parent; null when none is waiting.
    LocalSocket* nextPendingConnection();
    /// Stops listening, removes the socket file (unless another has taken its place meanwhile)
    /// and deletes the connections nobody has taken.
    void close();

    /// Removes a socket file that a server which is gone left at path. Nothing but a socket
    /// is removed.
    static void removeServer(const QString& path);

signals:
    void newConnection();

private:
    void acceptPending();

    int m_descriptor = -1;
    QString m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QSocketNotifier* m_notifier = nullptr;
    QList<QPointer<LocalSocket>> m_pending;
    QString m_errorString;
};
