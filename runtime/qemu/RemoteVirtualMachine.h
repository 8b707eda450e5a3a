#pragma once

#include "MachineRecords.h"
#include "engine/VirtualMachine.h"

#include <QJsonValue>

#include <functional>
#include <vector>

/// Sends one command to a machine's shared control socket and calls done with QEMU's error, or
/// an empty one and the command's result once it was accepted (for "quit", once QEMU has gone).
/// Gives up after a few seconds. done runs from the event loop, never from inside this call.
void sendMonitorCommand(const QString& socketPath, const QString& command,
                        std::function<void(const QString& error, const QJsonValue& result)> done);

/// A machine another Halvern process runs, seen through its record: its state follows the
/// record, its display is the record's socket, Shut Down and Force Stop go through the record's
/// control socket. It cannot be started from here.
class RemoteVirtualMachine : public VirtualMachine {
    Q_OBJECT

public:
    explicit RemoteVirtualMachine(MachineRecord record);

    const MachineRecord& record() const { return m_record; }
    /// A newer record of the same run.
    void update(const MachineRecord& record);
    /// The record went: the machine has ended (the delegate hears guestDidStop unless a stop
    /// from here caused it).
    void ended();

    void start(Completion completion) override;
    /// Refused, as start() is.
    void restore(FileDescriptor state, Completion completion) override;
    /// Refused: only the program that runs the machine can save its state (VMInstance asks it
    /// through its control socket).
    void saveState(const QString& stateFilePath, Completion completion, StateSeal seal) override;
    std::optional<Error> requestStop() override;
    void stop(Completion completion) override;
    /// Refused: the program that runs the machine decides about its devices.
    void restartWithoutStorageDevice(std::size_t index, Completion completion) override;
    /// Refused as well: the owner keeps the list of open forwards.
    void addPortForward(const PortForward& forward, Completion completion) override;
    void removePortForward(const PortForward& forward, Completion completion) override;
    void snapshotStorageDevice(std::size_t index, const DiskImageLayer& overlay,
                               const std::optional<QString>& stateFilePath,
                               SnapshotCompletion completion, StateSeal seal) override;
    QString displaySocketPath() const override;
    QString monitorSocketPath() const override;
    void askWhetherDisplayIsInUse(std::function<void(bool inUse)> done) override;

private:
    /// Completes with the error that says where the machine runs.
    void refuse(Completion completion);
    void followRecordState();

    MachineRecord m_record;
    std::vector<Completion> m_stopCompletions;
    bool m_stopRequested = false;
    bool m_ended = false;
};
