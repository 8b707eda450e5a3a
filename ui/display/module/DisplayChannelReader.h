#pragma once

#include "DisplayChannelStream.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

/// A new connection to the display's socket, or -1 with errno set.
int connectToDisplaySocket(const QString& path);

/// Reads a display channel over its own connection to the display's socket, on the main
/// thread's event loop: whatever the socket holds is read in one go and drawn, and its
/// changes are told once it is all drawn (see DisplayChannelStream).
class DisplayChannelReader : public QObject {
public:
    struct Events {
        /// The surface was made, replaced or dropped: surface() has it.
        std::function<void()> surfaceChanged;
        /// Part of the surface was drawn.
        std::function<void(QRect)> areaChanged;
        /// Reading has stopped for good, with the stream's status and problem, or with the
        /// failed status when the connection ended.
        std::function<void(DisplayChannelStream::Status, QString)> stopped;
    };

    DisplayChannelReader(const QString& socketPath, uint32_t connectionId, Events events,
                         QObject* parent = nullptr);
    ~DisplayChannelReader() override;

    const QImage& surface() const { return m_stream.surface(); }
    bool isReading() const { return m_fd >= 0; }

private:
    void readAvailable();
    void writePending();
    void finish(DisplayChannelStream::Status status, const QString& problem);

    DisplayChannelStream m_stream;
    Events m_events;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    QByteArray m_pending;
};
