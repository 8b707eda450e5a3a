#pragma once

#include "VMListing.h"
#include "VMRunState.h"
#include "engine/Engine.h"
#include "engine/VirtualMachine.h"

#include <QObject>
#include <QPointer>

#include <memory>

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
/// start(), requestStop() and forceStop() return at once and never report to the caller: the
/// outcome arrives through state(). While its machine runs, the instance holds a lock on the
/// bundle directory, so the same machine cannot run twice, in this process or another.
class VMInstance : public QObject {
    Q_OBJECT
    Q_PROPERTY(VMRunState state READ state NOTIFY stateChanged)

public:
    /// engine must outlive the instance.
    VMInstance(VMListing listing, Engine& engine, QObject* parent = nullptr);
    ~VMInstance() override;

    /// The copy taken at creation; never changes.
    const VMListing& listing() const { return m_listing; }
    const VMRunState& state() const { return m_state; }
    /// The machine of the latest start that got as far as making one; kept after it stops.
    /// The display attaches to it (VirtualMachine::spiceSocketPath()).
    const std::shared_ptr<VirtualMachine>& virtualMachine() const { return m_virtualMachine; }
    const std::shared_ptr<VMInstanceDelegate>& delegate() const { return m_delegate; }

    /// From stopped or failed only.
    void start();
    /// "Shut Down": only while the engine machine is running.
    void requestStop();
    /// "Force Stop": only while the engine machine is running or paused.
    void forceStop();

    /// The guest was asked to shut down and has not yet: stopping while its machine still runs
    /// (a forced stop is stopping with the machine on its way down). Asking again is allowed.
    bool isWaitingForGuestShutdown() const;

signals:
    void stateChanged();
    void virtualMachineChanged();
    void delegateChanged();

private:
    friend class VMInstanceDelegate;
    void setState(VMRunState state);

    VMListing m_listing;
    Engine& m_engine;
    VMRunState m_state;
    std::shared_ptr<VirtualMachine> m_virtualMachine;
    std::shared_ptr<VMInstanceDelegate> m_delegate;
};
