#pragma once

#include "VMRunState.h"
#include "engine/Engine.h"
#include "engine/VirtualMachine.h"
#include "library/VMListing.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class MachineControlServer;
class VMInstance;

/// The delegate of an instance's machine: forwards the two machine callbacks to the instance
/// it was made for, which it holds weakly (a dropped instance is not kept alive or touched).
class VMInstanceDelegate : public VirtualMachineDelegate {
public:
    explicit VMInstanceDelegate(VMInstance* owner) : m_owner(owner) {}

    VMInstance* owner() const { return m_owner.data(); }

    void guestDidStop(VirtualMachine& machine) override;
    void didStopWithError(VirtualMachine& machine, const Error& error) override;

private:
    QPointer<VMInstance> m_owner;
};

/// The runtime side of one machine: builds its configuration, owns its engine machine and
/// publishes the run state that every view of the machine shows. Main thread only.
///
/// start(), requestStop(), forceStop() and suspend() return at once and never report to the
/// caller: the outcome arrives through state() (and suspendFailed()). While its machine runs,
/// the instance holds a lock on the bundle directory, so the same machine cannot run twice, in
/// this process or another.
///
/// A machine whose bundle holds a saved state is suspended: start() resumes it, never boots it
/// afresh, since a fresh boot over the disk the suspended guest still has mounted would corrupt
/// its file systems.
class VMInstance : public QObject {
    Q_OBJECT
    Q_PROPERTY(VMRunState state READ state NOTIFY stateChanged)

public:
    /// engine must outlive the instance.
    VMInstance(VMListing listing, Engine& engine, QObject* parent = nullptr);
    ~VMInstance() override;

    /// The copy taken at creation. It changes only where the instance itself changed the
    /// bundle: after it took an installed system's installer away (needsInstall false), and in
    /// its port forwards, which follow the forwards changed live so a later start opens them.
    const VMListing& listing() const { return m_listing; }
    const VMRunState& state() const { return m_state; }
    /// The machine of the latest start that got as far as making one; kept after it stops.
    /// The display attaches to it (VirtualMachine::displaySocketPath()).
    const std::shared_ptr<VirtualMachine>& virtualMachine() const { return m_virtualMachine; }
    const std::shared_ptr<VMInstanceDelegate>& delegate() const { return m_delegate; }

    /// From stopped, suspended or failed only. Resumes when the bundle holds a saved state.
    void start();
    /// Saves the machine's whole state into its bundle and ends it: suspended on success.
    /// Only while the engine machine is running or paused. A machine another program runs is
    /// suspended by that program, asked through its control socket.
    void suspend();
    /// Takes a snapshot of the machine while it runs on (running or paused); with memory, of
    /// its whole state too, which the machine resumes from after a revert to it. done runs
    /// from the event loop, unless this instance has gone: none once the snapshot is
    /// recorded, else the sentence why not. A snapshot whose memory could not be saved keeps
    /// its disk, and the sentence says so. A machine another program runs is asked through
    /// its control socket.
    void takeSnapshot(const QString& name, bool includeMemory,
                      std::function<void(const std::optional<QString>& error)> done);
    /// A snapshot asked for here is under way.
    bool isTakingSnapshot() const { return m_takingSnapshot; }
    /// Forgets a suspended machine's saved state: stopped, and the next start boots afresh.
    /// Only while the machine does not run. Throws Error when the file cannot be removed.
    void discardSavedState();
    /// The bundle holds a saved state, as the file system says now.
    bool hasSavedState() const { return m_listing.bundle.hasSavedState(); }
    /// The state of a machine no instance runs: suspended while its bundle holds a saved
    /// state, stopped otherwise.
    static VMRunState restingStateOf(const VMBundle& bundle);
    /// Shows a machine another program runs, from stopped or failed only: the state follows
    /// that machine's until it ends, and Shut Down and Force Stop reach it. A later start()
    /// runs a machine of this program's own again.
    void attach(std::shared_ptr<VirtualMachine> machine, QString whereItRuns);
    /// Where the machine runs when another program runs it ("halvernctl (process 4242)");
    /// empty when this program runs it or it does not run.
    const QString& runsElsewhere() const { return m_runsElsewhere; }
    /// "Shut Down": only while the engine machine is running.
    void requestStop();
    /// "Force Stop": while the engine machine is starting, running or paused. A start it
    /// interrupts ends in stopped, not failed.
    void forceStop();

    /// The latest run was ended by Force Stop, here or from another program, so the guest may
    /// have been cut short in the middle of anything, an installation included. Until the next
    /// start.
    bool wasForceStopped() const { return m_forceStopped; }

    /// The guest was asked to shut down and has not yet: stopping while its machine still runs
    /// (a forced stop is stopping with the machine on its way down). Asking again is allowed.
    bool isWaitingForGuestShutdown() const;

    /// Makes the running machine's forwards `wanted`: closes those it no longer lists, then
    /// opens the new ones this computer allows (local_choices), one at a time, stopping at the
    /// first failure (what changed before it stays changed; openForwards() says what is open).
    /// The completion runs on the main thread, also when the machine ends first. Only while
    /// running or paused.
    void changePortForwards(std::vector<PortForward> wanted,
                            std::function<void(const std::optional<Error>&)> completion);
    /// The forwards open on the machine this program started: those of its settings that
    /// this computer allows, as changed live since.
    const std::vector<PortForward>& openForwards() const { return m_openForwards; }

signals:
    void stateChanged();
    /// The guest rebooted after installing its system: its installer was taken away and
    /// Config.json says so.
    void installerEjected();
    void virtualMachineChanged();
    void runsElsewhereChanged();
    void delegateChanged();
    /// A suspend failed while the machine went on running; the message says why.
    void suspendFailed(const QString& message);
    /// A snapshot was recorded, or a snapshot under way has ended.
    void snapshotsChanged();

private:
    friend class VMInstanceDelegate;
    void setState(VMRunState state);
    /// The state of a machine that does not run: suspended while a saved state exists.
    VMRunState restingState() const;
    void followChangesFromElsewhere(VirtualMachine& machine);
    void guestDidReset(const std::shared_ptr<VirtualMachine>& machine, std::size_t installerIndex);

    VMListing m_listing;
    Engine& m_engine;
    VMRunState m_state;
    /// Serves other processes' requests while the machine runs here.
    QPointer<MachineControlServer> m_control;
    std::shared_ptr<VirtualMachine> m_virtualMachine;
    std::shared_ptr<VMInstanceDelegate> m_delegate;
    QString m_runsElsewhere;
    std::vector<PortForward> m_openForwards;
    bool m_forceStopping = false;
    bool m_forceStopped = false;
    bool m_takingSnapshot = false;
    /// Which of the machine's storage devices is the bundle's disk.
    std::optional<std::size_t> m_bundleDiskIndex;
};
