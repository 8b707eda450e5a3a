#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

/// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the main thread (self-pipe), so the
/// handler does nothing but write one byte; the application and halvernctl stop their machines
/// on it. One instance at a time; the old dispositions come back when it is destroyed.
class SignalPipe : public QObject {
    Q_OBJECT

public:
    explicit SignalPipe(QObject* parent = nullptr);
    ~SignalPipe() override;

signals:
    void received(int signalNumber);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};
