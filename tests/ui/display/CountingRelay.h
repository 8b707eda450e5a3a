#pragma once

// Passes a viewer's SPICE connections through to the guest's socket and counts the bytes that
// reach the viewer, so viewers can be compared per byte of picture they were sent: the guest's
// server sends a slow viewer less (it drops pictures the viewer has not taken yet), which would
// otherwise make the slow one look cheap.

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <functional>

class CountingRelay : public QObject {
public:
    CountingRelay(const QString& listenPath, const QString& guestSocketPath)
        : m_guestSocketPath(guestSocketPath) {
        QLocalServer::removeServer(listenPath);
        if (!m_server.listen(listenPath))
            qFatal("relay: cannot listen on %s", qPrintable(listenPath));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* viewer = m_server.nextPendingConnection()) {
                if (m_connectionObserver) m_connectionObserver();
                pair(viewer);
            }
        });
    }

    QString path() const { return m_server.fullServerName(); }
    /// Called on every connection a viewer makes, as it is accepted (on this object's thread).
    void setConnectionObserver(std::function<void()> observer) {
        m_connectionObserver = std::move(observer);
    }
    /// Bytes from the guest handed to the kernel for the viewer so far.
    qint64 bytesToViewer() const { return m_bytesToViewer; }

private:
    // Reading from the guest pauses while this much waits for a slow viewer, so the guest's
    // server still sees the viewer's pace.
    static constexpr qint64 kMaxBuffered = 256 * 1024;

    void pair(QLocalSocket* viewer) {
        auto* guest = new QLocalSocket(viewer);
        guest->setReadBufferSize(kMaxBuffered);
        connect(viewer, &QLocalSocket::readyRead, guest,
                [viewer, guest] { guest->write(viewer->readAll()); });
        auto pump = [this, viewer, guest] {
            while (viewer->bytesToWrite() < kMaxBuffered && guest->bytesAvailable() > 0)
                viewer->write(guest->read(kMaxBuffered - viewer->bytesToWrite()));
        };
        connect(guest, &QLocalSocket::readyRead, viewer, pump);
        connect(viewer, &QLocalSocket::bytesWritten, guest, [this, pump](qint64 written) {
            m_bytesToViewer += written;
            pump();
        });
        connect(guest, &QLocalSocket::disconnected, viewer, &QLocalSocket::disconnectFromServer);
        connect(viewer, &QLocalSocket::disconnected, viewer, [viewer, guest] {
            guest->disconnectFromServer();
            viewer->deleteLater();
        });
        guest->connectToServer(m_guestSocketPath);
        if (!guest->waitForConnected(5000)) viewer->disconnectFromServer();
        if (viewer->bytesAvailable() > 0) guest->write(viewer->readAll());
    }

    QString m_guestSocketPath;
    std::function<void()> m_connectionObserver;
    QLocalServer m_server;
    qint64 m_bytesToViewer = 0;
};
