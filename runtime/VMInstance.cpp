#include "VMInstance.h"

#include "BundleLock.h"
#include "MachineControl.h"
#include "VMConfigurationBuilder.h"

#include <QPointer>

namespace {

QString alreadyRunningMessage(const VMListing& listing) {
    return QStringLiteral("The virtual machine “%1” is already running in another program.")
        .arg(listing.metadata.name);
}

VirtualMachineConfiguration makeConfiguration(const Engine& engine, const VMListing& listing) {
    const VMConfigurationBuilder builder(engine);
    const QUrl& url = listing.bundle.url;
    switch (listing.metadata.guestOS) {
        case GuestOS::macOS:
            return builder.makeMacConfiguration(url, listing.metadata,
                                                builder.loadMacPlatform(url));
        case GuestOS::linux:
            break;
    }
    return builder.makeLinuxConfiguration(url, listing.metadata);
}

/// Keeps the lock for exactly as long as the machine has not ended, whoever holds the machine.
void holdUntilEnded(VirtualMachine& machine, std::unique_ptr<BundleLock> lock) {
    auto held = std::make_shared<std::unique_ptr<BundleLock>>(std::move(lock));
    QObject::connect(&machine, &VirtualMachine::stateChanged, &machine,
                     [held](VirtualMachine::State state) {
                         if (state == VirtualMachine::State::stopped) held->reset();
                     });
}

}  // namespace

QString unremovableStateMessage(const VMListing& listing, const Error& error) {
    return QStringLiteral("“%1” was resumed, but its saved state couldn't be removed, so it was "
                          "stopped to keep its disk from going out of step with that state. %2")
        .arg(listing.metadata.name, error.localizedDescription());
}

void VMInstanceDelegate::guestDidStop(VirtualMachine&) {
    if (VMInstance* instance = m_owner.data()) instance->setState(VMRunState::stopped());
}

void VMInstanceDelegate::didStopWithError(VirtualMachine&, const Error& error) {
    if (VMInstance* instance = m_owner.data()) {
        instance->setState(VMRunState::failed(error.localizedDescription()));
    }
}

VMInstance::VMInstance(VMListing listing, Engine& engine, QObject* parent)
    : QObject(parent), m_listing(std::move(listing)), m_engine(engine), m_state(restingState()) {}

VMRunState VMInstance::restingStateOf(const VMBundle& bundle) {
    return bundle.hasSavedState() ? VMRunState::suspended() : VMRunState::stopped();
}

VMRunState VMInstance::restingState() const { return restingStateOf(m_listing.bundle); }

VMInstance::~VMInstance() = default;

void VMInstance::setState(VMRunState state) {
    if (m_state == state) return;
    m_state = std::move(state);
    QPointer<VMInstance> self(this);
    emit stateChanged();
    if (!self) return;
    // Served only once the lock is surely ours, and kept until the receivers above have
    // answered whoever asked.
    if (m_state.kind() == VMRunState::Kind::running && !m_control) {
        m_control = new MachineControlServer(*this);
    } else if (!m_state.isActive() && m_control) {
        m_control->deleteLater();
        m_control = nullptr;
    }
}

void VMInstance::start() {
    if (m_state.isActive()) return;
    QPointer<VMInstance> self(this);
    setState(VMRunState::starting());
    if (!self) return;

    std::unique_ptr<BundleLock> lock;
    VirtualMachineConfiguration configuration;
    try {
        // The lock comes first: the builder writes into the bundle on a first start.
        lock = BundleLock::tryAcquire(m_listing.bundle.url);
        if (!lock) {
            setState(VMRunState::failed(alreadyRunningMessage(m_listing)));
            return;
        }
        configuration = makeConfiguration(m_engine, m_listing);
    } catch (const Error& error) {
        setState(VMRunState::failed(error.localizedDescription()));
        return;
    }

    std::shared_ptr<VirtualMachine> machine = m_engine.makeVirtualMachine(configuration);
    holdUntilEnded(*machine, std::move(lock));
    auto delegate = std::make_shared<VMInstanceDelegate>(this);
    machine->setDelegate(delegate);

    m_delegate = std::move(delegate);
    emit delegateChanged();
    if (!self) return;
    m_virtualMachine = machine;
    emit virtualMachineChanged();
    if (!self) return;

    if (!hasSavedState()) {
        machine->start([self](const std::optional<Error>& error) {
            if (!self) return;
            self->setState(error ? VMRunState::failed(error->localizedDescription())
                                 : VMRunState::running());
        });
        return;
    }
    machine->restore(m_listing.bundle.savedStatePath(),
                     [self, machine](const std::optional<Error>& error) {
                         if (!self) return;
                         if (error) {
                             self->setState(VMRunState::failed(error->localizedDescription()));
                             return;
                         }
                         try {
                             // The guest has moved on: its old state must never be resumed.
                             self->m_listing.bundle.removeSavedState();
                         } catch (const Error& removal) {
                             const QString message = unremovableStateMessage(self->m_listing, removal);
                             machine->stop([self, message](const std::optional<Error>&) {
                                 if (self) self->setState(VMRunState::failed(message));
                             });
                             return;
                         }
                         self->setState(VMRunState::running());
                     });
}

void VMInstance::suspend() {
    if (!m_virtualMachine || m_state.kind() == VMRunState::Kind::suspending) return;
    const VirtualMachine::State machineState = m_virtualMachine->state();
    if (machineState != VirtualMachine::State::running &&
        machineState != VirtualMachine::State::paused) {
        return;
    }
    const std::shared_ptr<VirtualMachine> machine = m_virtualMachine;
    const VMRunState before = m_state;
    QPointer<VMInstance> self(this);
    setState(VMRunState::suspending());
    if (!self) return;
    machine->saveState(m_listing.bundle.savedStatePath(), [self, machine, before](
                                                              const std::optional<Error>& error) {
        if (!self) return;
        if (error) {
            // A machine that ended meanwhile is told of by its delegate.
            if (machine->state() == VirtualMachine::State::stopped) return;
            self->setState(before);
            if (self) emit self->suspendFailed(error->localizedDescription());
            return;
        }
        machine->stop([self](const std::optional<Error>& error) {
            if (!self) return;
            self->setState(error ? VMRunState::failed(error->localizedDescription())
                                 : self->restingState());
        });
    });
}

void VMInstance::discardSavedState() {
    if (m_state.isActive()) return;
    m_listing.bundle.removeSavedState();
    setState(VMRunState::stopped());
}

void VMInstance::requestStop() {
    if (!m_virtualMachine || m_virtualMachine->state() != VirtualMachine::State::running) return;
    // The machine may be released by a receiver of the state change.
    const std::shared_ptr<VirtualMachine> machine = m_virtualMachine;
    QPointer<VMInstance> self(this);
    setState(VMRunState::stopping());
    if (!self) return;
    if (const std::optional<Error> error = machine->requestStop()) {
        setState(VMRunState::failed(error->localizedDescription()));
    }
}

void VMInstance::forceStop() {
    if (!m_virtualMachine) return;
    const VirtualMachine::State machineState = m_virtualMachine->state();
    if (machineState != VirtualMachine::State::running &&
        machineState != VirtualMachine::State::paused) {
        return;
    }
    const std::shared_ptr<VirtualMachine> machine = m_virtualMachine;
    QPointer<VMInstance> self(this);
    setState(VMRunState::stopping());
    if (!self) return;
    machine->stop([self](const std::optional<Error>& error) {
        if (!self) return;
        self->setState(error ? VMRunState::failed(error->localizedDescription())
                             : VMRunState::stopped());
    });
}
