#include "VMInstance.h"

#include "BundleLock.h"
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

void VMInstanceDelegate::guestDidStop(VirtualMachine&) {
    if (VMInstance* instance = m_owner.data()) instance->setState(VMRunState::stopped());
}

void VMInstanceDelegate::didStopWithError(VirtualMachine&, const Error& error) {
    if (VMInstance* instance = m_owner.data()) {
        instance->setState(VMRunState::failed(error.localizedDescription()));
    }
}

VMInstance::VMInstance(VMListing listing, Engine& engine, QObject* parent)
    : QObject(parent), m_listing(std::move(listing)), m_engine(engine) {}

VMInstance::~VMInstance() = default;

void VMInstance::setState(VMRunState state) {
    if (m_state == state) return;
    m_state = std::move(state);
    emit stateChanged();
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

    machine->start([self](const std::optional<Error>& error) {
        if (!self) return;
        self->setState(error ? VMRunState::failed(error->localizedDescription())
                             : VMRunState::running());
    });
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

bool VMInstance::isWaitingForGuestShutdown() const {
    return m_state == VMRunState::stopping() && m_virtualMachine &&
           m_virtualMachine->state() == VirtualMachine::State::running;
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
