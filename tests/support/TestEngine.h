#pragma once

// A scripted engine for deterministic tests: every answer the engine gives (limits, validation,
// files, start and stop outcomes, delegate calls, restore images, installer progress) is set by
// the test. Never linked into the application.

#include "runtime/engine/Engine.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

/// A machine that does what its script says. Outcomes marked automatic arrive from the event
/// loop, like a real engine's; the others wait for the test to call complete…().
class TestVirtualMachine : public VirtualMachine {
    Q_OBJECT

public:
    struct Script {
        /// When false, start() stays in starting until completeStart().
        bool completesStartAutomatically = true;
        std::optional<Error> startError;
        /// Returned by requestStop(); none delivers the request.
        std::optional<Error> requestStopError;
        /// When false, stop() stays in stopping until completeStop().
        bool completesStopAutomatically = true;
        std::optional<Error> stopError;
        /// What restartWithoutStorageDevice() completes with, from the event loop.
        std::optional<Error> restartError;
        QString displaySocketPath = QStringLiteral("/nonexistent/test-engine/spice.sock");
        /// Answered to the next addPortForward; none opens the forward.
        std::optional<Error> addPortForwardError;
        /// saveState() fails with this (leaving the machine as it was) instead of writing.
        std::optional<Error> saveError;
        /// When false, saveState() waits for completeSave().
        bool completesSaveAutomatically = true;
        /// snapshotStorageDevice() fails with this, changing nothing …
        std::optional<Error> snapshotError;
        /// … or switches the disk and fails to write the state with this.
        std::optional<Error> snapshotStateError;
    };

    TestVirtualMachine(VirtualMachineConfiguration configuration, Script script);

    const VirtualMachineConfiguration& configuration() const { return m_configuration; }
    Script& script() { return m_script; }
    int startCount() const { return m_startCount; }
    int requestStopCount() const { return m_requestStopCount; }
    int stopCount() const { return m_stopCount; }
    bool hasPendingStart() const { return static_cast<bool>(m_startCompletion); }
    bool hasPendingStop() const { return static_cast<bool>(m_stopCompletion); }
    bool hasPendingSave() const { return static_cast<bool>(m_saveCompletion); }
    /// The state file of restore(), by the path its descriptor had; empty after start().
    const QString& restoredFrom() const { return m_restoredFrom; }
    /// What restore() read from the descriptor it was given.
    const QByteArray& restoredContents() const { return m_restoredContents; }
    /// Every path saveState() was asked to write, in order.
    const QStringList& savedTo() const { return m_savedTo; }
    /// The bytes a successful save writes.
    static QByteArray savedStateContents() { return "test engine saved state"; }

    /// Ends a pending start now: running on success, stopped on error.
    void completeStart(const std::optional<Error>& error = std::nullopt);
    /// Ends a pending stop now: stopped on success; on error the machine is as before.
    void completeStop(const std::optional<Error>& error = std::nullopt);
    /// Ends a pending save now: paused with the file written on success, as before on error.
    void completeSave(const std::optional<Error>& error = std::nullopt);
    /// The guest powers off: stopped, then the delegate's guestDidStop.
    void guestStops();
    /// Another program forces the machine off through its monitor, as the QEMU backend tells
    /// it: stopping, then stopped and the delegate's guestDidStop.
    void forcedOffElsewhere();
    /// The machine dies: stopped, then the delegate's didStopWithError.
    void stopsWithError(const Error& error);
    void pause();
    void resume();
    /// The guest reboots.
    void guestResets();
    struct SnapshotCall {
        std::size_t index;
        DiskImageLayer overlay;
        std::optional<QString> stateFilePath;
    };
    /// Every snapshotStorageDevice() call, in order.
    const std::vector<SnapshotCall>& snapshots() const { return m_snapshots; }
    /// The indexes restartWithoutStorageDevice() was called with, in order.
    const std::vector<std::size_t>& restartsWithoutStorageDevice() const { return m_restarts; }

    void start(Completion completion) override;
    void restore(FileDescriptor state, Completion completion) override;
    void saveState(const QString& stateFilePath, Completion completion, StateSeal seal) override;
    std::optional<Error> requestStop() override;
    void stop(Completion completion) override;
    void restartWithoutStorageDevice(std::size_t index, Completion completion) override;
    QString displaySocketPath() const override;
    void addPortForward(const PortForward& forward, Completion completion) override;
    void removePortForward(const PortForward& forward, Completion completion) override;
    /// The forwards open now: the configuration's, then the live changes.
    const std::vector<PortForward>& portForwards() const { return m_portForwards; }
    /// From the event loop; a state asked for is written as saveState() writes it, and the
    /// machine stays as it was.
    void snapshotStorageDevice(std::size_t index, const DiskImageLayer& overlay,
                               const std::optional<QString>& stateFilePath,
                               SnapshotCompletion completion, StateSeal seal) override;

private:
    std::vector<SnapshotCall> m_snapshots;
    VirtualMachineConfiguration m_configuration;
    std::vector<PortForward> m_portForwards;
    Script m_script;
    Completion m_startCompletion;
    Completion m_stopCompletion;
    Completion m_saveCompletion;
    StateSeal m_seal;
    QString m_restoredFrom;
    QByteArray m_restoredContents;
    QStringList m_savedTo;
    int m_startCount = 0;
    int m_requestStopCount = 0;
    int m_stopCount = 0;
    std::vector<std::size_t> m_restarts;
};

/// A macOS installer that reports the scripted progress, then the scripted outcome.
class TestMacOSInstaller : public MacOSInstaller {
    Q_OBJECT

public:
    struct Script {
        /// Reported in order before the outcome.
        std::vector<double> progress{0.0, 0.5, 1.0};
        /// Report progress from a thread of its own, as a real installer may.
        bool reportsFromAnotherThread = false;
        /// When false, install() waits for complete() after the progress reports.
        bool completesAutomatically = true;
        std::optional<Error> error;
    };

    TestMacOSInstaller(std::shared_ptr<VirtualMachine> machine, QUrl restoreImageURL,
                       Script script);
    ~TestMacOSInstaller() override;

    const std::shared_ptr<VirtualMachine>& machine() const { return m_machine; }
    const QUrl& restoreImageURL() const { return m_restoreImageURL; }
    bool hasPendingInstall() const { return static_cast<bool>(m_completion); }

    /// Reports a fraction now, on the calling thread.
    void report(double fraction);
    void complete(const std::optional<Error>& error = std::nullopt);

    double fractionCompleted() const override;
    void install(Completion completion) override;

private:
    void reportAll();

    std::shared_ptr<VirtualMachine> m_machine;
    QUrl m_restoreImageURL;
    Script m_script;
    Completion m_completion;
    std::atomic<double> m_fraction{0.0};
    QThread* m_reporter = nullptr;
};

class TestEngine : public Engine {
public:
    static constexpr uint64_t MiB = uint64_t{1} << 20;
    static constexpr uint64_t GiB = uint64_t{1} << 30;

    // The script: change any of these before the call that reads it.
    ConfigurationLimits scriptedLimits{1, 8, 128 * MiB, 16 * GiB};
    std::optional<Error> validationError;
    std::optional<Error> createVariableStoreError;
    /// Thrown by attachDiskImage for any URL it names; others are checked on the file system.
    std::vector<std::pair<QUrl, Error>> attachErrors;
    bool macHardwareSupported = true;
    std::optional<Error> createAuxiliaryStorageError;
    TestVirtualMachine::Script machineScript;
    /// loadRestoreImage answers with this image (its url replaced by the one asked for) …
    std::optional<MacOSRestoreImage> restoreImage;
    /// … or with this error.
    std::optional<Error> restoreImageError;
    TestMacOSInstaller::Script installerScript;
    std::optional<QString> scriptedPerformanceNotice;

    // What happened.
    const std::vector<std::shared_ptr<TestVirtualMachine>>& machines() const { return m_machines; }
    TestVirtualMachine* lastMachine() const;
    const std::vector<VirtualMachineConfiguration>& validatedConfigurations() const {
        return m_validated;
    }
    TestMacOSInstaller* lastInstaller() const { return m_lastInstaller.data(); }

    ConfigurationLimits limits() const override { return scriptedLimits; }
    std::optional<QString> performanceNotice() const override { return scriptedPerformanceNotice; }
    void validate(const VirtualMachineConfiguration& configuration) const override;
    std::shared_ptr<VirtualMachine> makeVirtualMachine(
        const VirtualMachineConfiguration& configuration) override;
    DiskImageAttachment attachDiskImage(const QUrl& url, bool readOnly,
                                        bool userMedia = false) const override;
    EFIVariableStore createEFIVariableStore(const QUrl& url) const override;
    bool isSupported(const MacHardwareModel& model) const override;
    MacAuxiliaryStorage createMacAuxiliaryStorage(const QUrl& url,
                                                  const MacHardwareModel& model) const override;
    void loadRestoreImage(const QUrl& url, RestoreImageCompletion completion) override;
    std::unique_ptr<MacOSInstaller> makeMacOSInstaller(std::shared_ptr<VirtualMachine> machine,
                                                       const QUrl& restoreImageURL) override;

    /// The bytes createEFIVariableStore writes.
    static QByteArray variableStoreContents() { return "test engine EFI variable store"; }

private:
    std::vector<std::shared_ptr<TestVirtualMachine>> m_machines;
    mutable std::vector<VirtualMachineConfiguration> m_validated;
    QPointer<TestMacOSInstaller> m_lastInstaller;
};
