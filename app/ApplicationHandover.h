#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class LocalServer;

/// One application per user. The first process to claim the user's private runtime folder
/// listens on a local socket there; a later launch connects, asks it to come to the front and
/// is told to exit. Without a private runtime folder every launch runs on its own.
class ApplicationHandover : public QObject {
    Q_OBJECT

public:
    explicit ApplicationHandover(QObject* parent = nullptr);
    ~ApplicationHandover() override;

    /// Claims the application or hands over to the process that has it. True: this process is
    /// the application (and listens from now on). False: another took the request; exit.
    bool claim();

    /// The socket a running application listens on (in the private runtime folder).
    static QString socketPath();

signals:
    /// A later launch asked this application to show itself.
    void activationRequested();

private:
    bool handOver();
    bool listen();

    std::unique_ptr<QLockFile> m_lock;
    LocalServer* m_server = nullptr;
};
