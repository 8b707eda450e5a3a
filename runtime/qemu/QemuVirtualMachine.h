#pragma once

#include "QemuCommandLine.h"
#include "engine/VirtualMachine.h"
#include "engine/VirtualMachineConfiguration.h"
#include "library/SafeFile.h"

#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class GuestAgentClient;
class LocalServer;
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
        /// How long a guest's agent has to answer before the guest is taken to have none: a
        /// live snapshot waits this long at most for a guest without one.
        std::chrono::milliseconds agentAnswerTimeout{1000};
        /// How long the agent has to carry a command out, and how long the guest's file
        /// systems stay frozen for a snapshot at most.
        std::chrono::milliseconds agentCommandTimeout{10000};
    };

    /// program: the emulator's path, none when it is not installed. launch's socket paths are
    /// filled in at start.
    QemuVirtualMachine(VirtualMachineConfiguration configuration, std::optional<QString> program,
                       QemuLaunch launch, Timing timing);
    ~QemuVirtualMachine() override;

    void start(Completion completion) override;
    void restore(FileDescriptor state, Completion completion) override;
    void saveState(const QString& stateFilePath, Completion completion, StateSeal seal) override;
    std::optional<Error> requestStop() override;
    void stop(Completion completion) override;
    void restartWithoutStorageDevice(std::size_t index, Completion completion) override;
    void snapshotStorageDevice(std::size_t index, const DiskImageLayer& overlay,
                               const std::optional<QString>& stateFilePath,
                               SnapshotCompletion completion, StateSeal seal) override;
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
        StateSeal seal;
        Completion completion;
    };
    /// A snapshot under way (snapshotStorageDevice).
    struct Snapshot {
        std::size_t index = 0;
        /// The overlay's block node, and the fd set QEMU opens it from; -1 until added.
        QString node;
        qint64 fdSet = -1;
        bool nodeAdded = false;
        /// The device writes the overlay now.
        bool switched = false;
        std::optional<QString> stateFilePath;
        /// The guest was running and we hold it while the state is written.
        bool held = false;
        StateSeal seal;
        SnapshotCompletion completion;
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
    /// Freezes the guest's file systems through its agent, then adds the overlay; without an
    /// answering agent, adds it straight away.
    void freezeGuestThenAddOverlay(FileDescriptor overlay);
    void thawGuest();
    /// After a resume from a saved state: the guest's clock stood still while it was saved.
    void setGuestClock();
    void addOverlay(FileDescriptor overlay);
    void switchToOverlay();
    /// Ends the snapshot under way: cleans up after a failed switch, lets a held guest go on.
    void finishSnapshot(std::optional<Error> diskError, std::optional<Error> stateError);
    /// The block node the storage device at index writes now.
    QString activeNode(std::size_t index) const;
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
    /// Our own pause while a snapshot's state is written: the guest runs on afterwards.
    bool m_holdingForSnapshot = false;
    Completion m_startCompletion;
    std::vector<Completion> m_stopCompletions;
    std::optional<QJsonObject> m_shutdownEvent;
    std::optional<Error> m_startFailure;
    /// A restore's state, checked by whoever opened it; handed to QEMU once it listens.
    bool m_restoring = false;
    FileDescriptor m_restoreFile;
    std::optional<Save> m_save;
    std::optional<Snapshot> m_snapshot;
    /// Per storage device, the overlay node of its latest snapshot; none while it still
    /// writes the image it started with.
    std::map<std::size_t, QString> m_overlayNodes;
    int m_overlayCount = 0;

    std::unique_ptr<RuntimeDirectory> m_runtime;
    LocalServer* m_controlServer = nullptr;
    QmpClient* m_qmp = nullptr;
    QProcess* m_process = nullptr;
    QTimer* m_startTimer = nullptr;
    QTimer* m_killTimer = nullptr;
    GuestAgentClient* m_guestAgent = nullptr;
    /// The agent was asked to freeze the guest's file systems and has not been told to thaw.
    bool m_guestFrozen = false;
    QTimer* m_thawTimer = nullptr;
    QStringList m_arguments;
};
