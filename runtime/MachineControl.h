#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class LocalServer;
class LocalSocket;
class VMInstance;

/// How another Halvern process asks the process that runs a machine to suspend it or take a
/// snapshot of it: that process serves a UNIX socket, named after the bundle, in the private
/// runtime folder while the machine is in use. Only the owner can save the state or switch
/// the disk, since only it drives QEMU.
namespace machine_control {
/// The socket's path for a bundle; empty when there is no private runtime folder.
QString socketPath(const QUrl& bundleURL);
/// Asks the process running the machine to suspend it and waits for the outcome: none once
/// it is suspended, else the sentence saying why not. Blocks; for command-line use.
std::optional<QString> requestSuspend(const QUrl& bundleURL, std::chrono::milliseconds timeout);
/// The same without blocking: done runs from the event loop with the outcome, unless context
/// has gone by then.
void askToSuspend(const QUrl& bundleURL, QObject* context,
                  std::function<void(const std::optional<QString>& error)> done);
/// Asks the process running the machine to take a snapshot of it (VMInstance::takeSnapshot)
/// and waits for the outcome, as requestSuspend does.
std::optional<QString> requestSnapshot(const QUrl& bundleURL, const QString& name,
                                       bool includeMemory, std::chrono::milliseconds timeout);
/// The same without blocking, as askToSuspend.
void askToTakeSnapshot(const QUrl& bundleURL, const QString& name, bool includeMemory,
                       QObject* context,
                       std::function<void(const std::optional<QString>& error)> done);

/// One request, as a line on the socket. Any process of the user can write one.
struct ControlRequest {
    enum class Kind { suspend, snapshot };
    Kind kind = Kind::suspend;
    QString snapshotName;
    bool includeMemory = false;

    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};
QByteArray requestLine(const ControlRequest& request);
/// The request a line (with its newline) asks for; none when it is no request.
std::optional<ControlRequest> parseRequestLine(const QByteArray& line);
/// The line that answers a request: "ok" for none, else "error " and the sentence.
QByteArray answerLine(const std::optional<QString>& error);
/// What the bytes read back say: none for "ok", the sentence of an error, or `unreachable`
/// when they hold no whole line or a line that is no answer.
std::optional<QString> outcomeOf(const QByteArray& answer, const QString& unreachable);
}  // namespace machine_control

/// The serving side, owned by an instance while its machine is in use. Each request gets one
/// line back: "ok", or "error " and the sentence.
class MachineControlServer : public QObject {
    Q_OBJECT

public:
    /// Listens at once; a socket that cannot be made leaves the machine reachable only here.
    explicit MachineControlServer(VMInstance& instance);
    ~MachineControlServer() override;

private:
    void serve(LocalSocket* client);

    VMInstance& m_instance;
    LocalServer* m_server = nullptr;
};
