#pragma once

#include "QemuCommandLine.h"
#include "engine/VirtualMachine.h"
#include "engine/VirtualMachineConfiguration.h"

#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QLocalServer;
class QTimer;
class QmpClient;
class RuntimeDirectory;

/// A machine run by a QEMU child process: started paused, driven over QMP, resumed with `cont`.
/// Its runtime files live in a private directory that goes when the process ends. QEMU is
/// killed if this program dies, so it never outlives it.
class QemuVirtualMachine : public VirtualMachine,
                           public std::enable_shared_from_this<QemuVirtualMachine> {
    Q_OBJECT

public:
    struct Timing {
        /// How long QEMU has after `quit` before it is killed.
        std::chrono::milliseconds stopGracePeriod{3000};
        /// How long QEMU has to come up paused and accept `cont`.
        std::chrono::milliseconds startTimeout{60000};
    };

    /// program: the emulator's path, none when it is not installed. launch's socket paths are
    /// filled in at start.
    QemuVirtualMachine(VirtualMachineConfiguration configuration, std::optional<QString> program,
                       QemuLaunch launch, Timing timing);
    ~QemuVirtualMachine() override;

    void start(Completion completion) override;
    void restore(const QString& stateFilePath, Completion completion) override;
    void saveState(const QString& stateFilePath, Completion completion) override;
    std::optional<Error> requestStop() override;
    void stop(Completion completion) override;
    void restartWithoutStorageDevice(std::size_t index, Completion completion) override;
    QString displaySocketPath() const override;
    QString monitorSocketPath() const override;
    void addPortForward(const PortForward& forward, Completion completion) override;
    void removePortForward(const PortForward& forward, Completion completion) override;

    /// The QEMU process while it runs; 0 otherwise.
    qint64 processId() const;
    /// The emulator's path and arguments of the latest start.
    QString program() const { return m_program.value_or(QString()); }
    const QStringList& arguments() const { return m_arguments; }
    /// The private directory of the running machine; empty once it has ended.
    QString runtimeDirectoryPath() const;

private:
    /// A save under way: the partial file QEMU writes into, and what to do when it ends.
    struct Save {
        QString path;
        int fd = -1;
        bool wasRunning = false;
        Completion completion;
    };
    /// Whether a migration ended; error is QEMU's reason when it did not complete.
    using MigrationOutcome = std::function<void(bool completed, const QString& error)>;

    void begin(Completion completion);
    void launch();
    void resumeGuest();
    void receiveState();
    void failStart(const QString& description);
    void sendState();
    void commitState();
    void finishSave(std::optional<Error> error);
    /// Asks QEMU about the migration under way until it has ended.
    void watchMigration(MigrationOutcome outcome);
    void acceptControlConnection();
    void handleEvent(const QString& name, const QJsonObject& data);
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processFailedToStart();
    void failStartLater(const Error& error);
    /// A monitor command for the first network device; output other than `success` fails.
    void changeForward(const QString& command,
                       std::function<std::optional<Error>(const QString&)> failure,
                       Completion completion);
    void kill();
    void end(std::optional<Error> startError, std::optional<Error> unexpectedEnd);
    /// QEMU's first error message in its log, without program name and option echo.
    QString firstErrorLine() const;
    Error unexpectedEndError(int exitCode, QProcess::ExitStatus exitStatus) const;

    VirtualMachineConfiguration m_configuration;
    std::optional<QString> m_program;
    QemuLaunch m_launch;
    Timing m_timing;

    std::shared_ptr<QemuVirtualMachine> m_self;  // held while the process lives
    bool m_started = false;
    bool m_stopRequested = false;
    /// Our own pause around a device removal: not a state change anyone should see.
    bool m_restartingWithoutDevice = false;
    Completion m_startCompletion;
    std::vector<Completion> m_stopCompletions;
    std::optional<QJsonObject> m_shutdownEvent;
    std::optional<Error> m_startFailure;
    std::optional<QString> m_restorePath;
    std::optional<Save> m_save;

    std::unique_ptr<RuntimeDirectory> m_runtime;
    QLocalServer* m_controlServer = nullptr;
    QmpClient* m_qmp = nullptr;
    QProcess* m_process = nullptr;
    QTimer* m_startTimer = nullptr;
    QTimer* m_killTimer = nullptr;
    QStringList m_arguments;
};
