#include "VMInstance.h"

#include "BundleLock.h"
#include "MachineControl.h"
#include "MachineRecords.h"
#include "VMActions.h"
#include "VMConfigurationBuilder.h"
#include "VMSnapshots.h"
#include "library/LocalChoices.h"
#include "library/SavedStateRecords.h"
#include "library/VMError.h"
#include "library/VMLibrary.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

QString alreadyRunningMessage(const VMListing& listing) {
    const std::optional<MachineRecord> record = MachineRecords::find(listing.bundle.path());
    const QString where = record && record->owner != ProcessIdentity::current()
                              ? record->whereItRuns()
                              : QStringLiteral("another program");
    return QStringLiteral("The virtual machine “%1” is already running in %2.")
        .arg(listing.metadata.name, where);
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

/// Where the installer sits among the configuration's storage devices, when it is attached.
std::optional<std::size_t> installerIndex(const VirtualMachineConfiguration& configuration,
                                          const VMListing& listing) {
    const auto& path = listing.metadata.installerMediaPath;
    if (!listing.metadata.needsInstall || !path) return std::nullopt;
    const QUrl url = QUrl::fromLocalFile(*path);
    for (std::size_t i = 0; i < configuration.storageDevices.size(); ++i) {
        const StorageDevice& device = configuration.storageDevices[i];
        if (device.bus == StorageDevice::Bus::usbMassStorage && device.attachment.url == url)
            return i;
    }
    return std::nullopt;
}

/// The storage device of the bundle's own disk (the others are the user's media).
std::optional<std::size_t> bundleDiskIndex(const VirtualMachineConfiguration& configuration,
                                           const VMListing& listing) {
    const QString folder = listing.bundle.path() + QLatin1Char('/');
    for (std::size_t i = 0; i < configuration.storageDevices.size(); ++i) {
        const DiskImageAttachment& attachment = configuration.storageDevices[i].attachment;
        if (!attachment.userMedia && attachment.url.toLocalFile().startsWith(folder)) return i;
    }
    return std::nullopt;
}

/// Keeps the lock for exactly as long as the machine has not ended, whoever holds the machine.
void holdUntilEnded(VirtualMachine& machine, std::unique_ptr<BundleLock> lock) {
    auto held = std::make_shared<std::unique_ptr<BundleLock>>(std::move(lock));
    QObject::connect(&machine, &VirtualMachine::stateChanged, &machine,
                     [held](VirtualMachine::State state) {
                         if (state == VirtualMachine::State::stopped) held->reset();
                     });
}

/// A state the machine has just written is this computer's from now on. One that cannot be
/// recorded fails the save: kept, it would never resume.
std::optional<Error> recordState(int fd) {
    try {
        saved_state_records::record(fd);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

QString unremovableStateMessage(const VMListing& listing, const Error& error) {
    return QStringLiteral(
               "“%1” was resumed, but its saved state couldn't be removed, so it was "
               "stopped to keep its disk from going out of step with that state. %2")
        .arg(listing.metadata.name, error.localizedDescription());
}

void VMInstanceDelegate::guestDidStop(VirtualMachine&) {
    // Resting: a machine another program suspended has ended too.
    if (VMInstance* instance = m_owner.data()) instance->setState(instance->restingState());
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
    if (m_state.kind() == VMRunState::Kind::running && !m_control && m_runsElsewhere.isEmpty()) {
        m_control = new MachineControlServer(*this);
    } else if (!m_state.isActive() && m_control) {
        m_control->deleteLater();
        m_control = nullptr;
    }
}

void VMInstance::start() {
    if (m_state.isActive()) return;
    m_forceStopping = false;
    m_forceStopped = false;
    QPointer<VMInstance> self(this);
    if (!m_runsElsewhere.isEmpty()) {
        m_runsElsewhere.clear();
        emit runsElsewhereChanged();
        if (!self) return;
    }
    setState(VMRunState::starting());
    if (!self) return;

    std::unique_ptr<BundleLock> lock;
    VirtualMachineConfiguration configuration;
    FileDescriptor savedState;
    try {
        // The lock comes first: the builder writes into the bundle on a first start.
        lock = BundleLock::tryAcquire(m_listing.bundle.url);
        if (!lock) {
            setState(VMRunState::failed(alreadyRunningMessage(m_listing)));
            return;
        }
        // A snapshot killed while this machine last ran leaves its files for the next start.
        VMSnapshots(m_listing.bundle).sweep(*lock);
        // Checked under the lock, and handed over as opened: the engine reads what was checked.
        if (hasSavedState()) savedState = m_listing.bundle.openSavedState();
        configuration = makeConfiguration(m_engine, m_listing);
        configuration.heldLock = lock->descriptor();
    } catch (const Error& error) {
        setState(VMRunState::failed(error.localizedDescription()));
        return;
    }
    m_openForwards = configuration.networkDevices.empty()
                         ? std::vector<PortForward>()
                         : configuration.networkDevices.front().portForwards;

    std::shared_ptr<VirtualMachine> machine = m_engine.makeVirtualMachine(configuration);
    holdUntilEnded(*machine, std::move(lock));
    m_bundleDiskIndex = bundleDiskIndex(configuration, m_listing);
    if (const auto installer = installerIndex(configuration, m_listing)) {
        std::weak_ptr<VirtualMachine> weakMachine = machine;
        connect(machine.get(), &VirtualMachine::guestDidReset, this,
                [this, weakMachine, index = *installer] {
                    if (const auto resetMachine = weakMachine.lock())
                        guestDidReset(resetMachine, index);
                });
    }
    auto delegate = std::make_shared<VMInstanceDelegate>(this);
    machine->setDelegate(delegate);

    m_delegate = std::move(delegate);
    emit delegateChanged();
    if (!self) return;
    followChangesFromElsewhere(*machine);
    m_virtualMachine = machine;
    emit virtualMachineChanged();
    if (!self) return;

    if (!savedState.isValid()) {
        machine->start([self](const std::optional<Error>& error) {
            // A start ended by Force Stop is told by the stop's own completion.
            if (!self || self->m_forceStopping) return;
            self->setState(error ? VMRunState::failed(error->localizedDescription())
                                 : VMRunState::running());
        });
        return;
    }
    machine->restore(std::move(savedState), [self, machine](const std::optional<Error>& error) {
        if (!self || self->m_forceStopping) return;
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
    if (!m_runsElsewhere.isEmpty()) {
        // Only the program that drives the emulator can save its state; the end of its record
        // brings this instance to suspended.
        machine_control::askToSuspend(
            m_listing.bundle.url, this,
            [self, machine, before](const std::optional<QString>& error) {
                if (!self || !error || self->m_virtualMachine != machine) return;
                if (self->m_state.kind() == VMRunState::Kind::suspending) {
                    self->setState(machine->state() == VirtualMachine::State::stopped
                                       ? self->restingState()
                                       : before);
                }
                if (self) emit self->suspendFailed(*error);
            });
        return;
    }
    machine->saveState(
        m_listing.bundle.savedStatePath(),
        [self, machine, before](const std::optional<Error>& error) {
            if (!self) return;
            if (error) {
                // A machine that is ending (Force Stop, QEMU gone) is told of by the stop or by
                // its delegate.
                if (machine->state() != VirtualMachine::State::running &&
                    machine->state() != VirtualMachine::State::paused) {
                    return;
                }
                self->setState(before);
                if (self) emit self->suspendFailed(error->localizedDescription());
                return;
            }
            machine->stop([self](const std::optional<Error>& error) {
                if (!self) return;
                self->setState(error ? VMRunState::failed(error->localizedDescription())
                                     : self->restingState());
            });
        },
        recordState);
}

void VMInstance::takeSnapshot(const QString& name, bool includeMemory,
                              std::function<void(const std::optional<QString>& error)> done) {
    QPointer<VMInstance> self(this);
    const auto later = [self, done](const QString& error) {
        QMetaObject::invokeMethod(
            self.data(), [done, error] { done(error); }, Qt::QueuedConnection);
    };
    const auto kind = m_state.kind();
    if (!m_virtualMachine ||
        (kind != VMRunState::Kind::running && kind != VMRunState::Kind::paused)) {
        later(QStringLiteral("A snapshot of a machine in use can be taken only while it runs."));
        return;
    }
    if (m_takingSnapshot) {
        later(QStringLiteral("A snapshot of this virtual machine is already being taken."));
        return;
    }
    m_takingSnapshot = true;
    const auto finish = [self, done](const std::optional<QString>& error) {
        if (!self) return;
        self->m_takingSnapshot = false;
        emit self->snapshotsChanged();
        if (self) done(error);
    };
    if (!m_runsElsewhere.isEmpty()) {
        machine_control::askToTakeSnapshot(m_listing.bundle.url, name, includeMemory, this, finish);
        return;
    }
    VMSnapshots snapshots(m_listing.bundle);
    std::optional<VMSnapshots::Pending> pending;
    try {
        if (!m_bundleDiskIndex) throw VMError::missingBundleFile(VMBundle::diskFileName);
        pending = snapshots.prepareLive(name, includeMemory);
    } catch (const Error& error) {
        QMetaObject::invokeMethod(
            this, [finish, error = error.localizedDescription()] { finish(error); },
            Qt::QueuedConnection);
        return;
    }
    const std::optional<QString> statePath =
        includeMemory ? std::optional(snapshots.savedStatePath(pending->snapshot)) : std::nullopt;
    m_virtualMachine->snapshotStorageDevice(
        *m_bundleDiskIndex, pending->overlay, statePath,
        [finish, snapshots, pending = *pending](const std::optional<Error>& diskError,
                                                const std::optional<Error>& stateError) mutable {
            if (diskError) {
                try {
                    snapshots.abandon(pending);
                } catch (const Error&) {
                    // A stray overlay file is all that is left; nothing names it.
                }
                finish(diskError->localizedDescription());
                return;
            }
            // The machine writes the overlay now: the snapshot is kept, with its disk only
            // when the memory could not be saved.
            if (stateError) pending.snapshot.includesMemory = false;
            try {
                snapshots.completeLive(pending);
            } catch (const Error& error) {
                finish(error.localizedDescription());
                return;
            }
            if (stateError) {
                finish(QStringLiteral("The snapshot “%1” holds the disk only: %2")
                           .arg(pending.snapshot.name, stateError->localizedDescription()));
                return;
            }
            finish(std::nullopt);
        },
        recordState);
}

void VMInstance::discardSavedState() {
    if (m_state.isActive()) return;
    m_listing.bundle.removeSavedState();
    setState(VMRunState::stopped());
}

namespace {

VMRunState runStateOf(VirtualMachine::State state) {
    switch (state) {
        case VirtualMachine::State::starting:
            return VMRunState::starting();
        case VirtualMachine::State::running:
            return VMRunState::running();
        case VirtualMachine::State::paused:
            return VMRunState::paused();
        case VirtualMachine::State::stopping:
            return VMRunState::stopping();
        case VirtualMachine::State::stopped:
            break;
    }
    return VMRunState::stopped();
}

}  // namespace

void VMInstance::attach(std::shared_ptr<VirtualMachine> machine, QString whereItRuns) {
    if (m_state.isActive()) return;
    QPointer<VMInstance> self(this);
    auto delegate = std::make_shared<VMInstanceDelegate>(this);
    machine->setDelegate(delegate);
    // Everything the other program's machine does shows here as it is.
    connect(
        machine.get(), &VirtualMachine::stateChanged, this, [this](VirtualMachine::State state) {
            // A machine suspended there ends with its saved state in the bundle.
            setState(state == VirtualMachine::State::stopped ? restingState() : runStateOf(state));
        });
    m_delegate = std::move(delegate);
    m_virtualMachine = machine;
    m_runsElsewhere = std::move(whereItRuns);
    emit delegateChanged();
    if (!self) return;
    emit virtualMachineChanged();
    if (!self) return;
    emit runsElsewhereChanged();
    if (!self) return;
    setState(runStateOf(machine->state()));
}

void VMInstance::followChangesFromElsewhere(VirtualMachine& machine) {
    // A guest halted and resumed behind our back (another monitor, an I/O error), or asked to
    // stop by another program, shows so.
    using Kind = VMRunState::Kind;
    connect(&machine, &VirtualMachine::stateChanged, this, [this](VirtualMachine::State state) {
        // A machine goes stopping only when forced off, by this program or through another's
        // monitor (halvernctl stop --force).
        if (state == VirtualMachine::State::stopping) m_forceStopped = true;
        const Kind kind = m_state.kind();
        if (state == VirtualMachine::State::paused && kind == Kind::running) {
            setState(VMRunState::paused());
        } else if (state == VirtualMachine::State::running && kind == Kind::paused) {
            setState(VMRunState::running());
        } else if (state == VirtualMachine::State::stopping &&
                   (kind == Kind::running || kind == Kind::paused)) {
            setState(VMRunState::stopping());
        }
    });
    connect(&machine, &VirtualMachine::shutDownRequested, this, [this] {
        if (m_state.kind() == Kind::running) setState(VMRunState::stopping());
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
        // The machine did not hear the request and still runs: say so rather than "failed",
        // which would let its bundle be changed under it.
        qWarning("%s", qUtf8Printable(error->localizedDescription()));
        if (machine->state() == VirtualMachine::State::running) setState(VMRunState::running());
    }
}

bool VMInstance::isWaitingForGuestShutdown() const {
    return m_state == VMRunState::stopping() && m_virtualMachine &&
           m_virtualMachine->state() == VirtualMachine::State::running;
}

void VMInstance::forceStop() {
    if (!m_virtualMachine) return;
    const VirtualMachine::State machineState = m_virtualMachine->state();
    // Another program's machine is stopped by its own program, whatever it is doing; one of
    // ours also while starting: firmware under TCG or a hung emulator can keep a machine
    // starting for a minute, and the views offer Force Stop all that time.
    const bool stoppable = m_runsElsewhere.isEmpty()
                               ? machineState == VirtualMachine::State::running ||
                                     machineState == VirtualMachine::State::paused ||
                                     machineState == VirtualMachine::State::starting
                               : machineState != VirtualMachine::State::stopped;
    if (!stoppable) return;
    const std::shared_ptr<VirtualMachine> machine = m_virtualMachine;
    QPointer<VMInstance> self(this);
    m_forceStopping = true;
    m_forceStopped = true;
    setState(VMRunState::stopping());
    if (!self) return;
    machine->stop([self, machine](const std::optional<Error>& error) {
        if (!self || self->m_virtualMachine != machine) return;
        self->m_forceStopping = false;
        if (error && machine->state() != VirtualMachine::State::stopped) {
            // Still running: say so, so that its bundle stays guarded.
            qWarning("%s", qUtf8Printable(error->localizedDescription()));
            self->m_forceStopped = false;
            self->setState(runStateOf(machine->state()));
            return;
        }
        self->setState(error ? VMRunState::failed(error->localizedDescription())
                             : VMRunState::stopped());
    });
}

void VMInstance::changePortForwards(std::vector<PortForward> wanted,
                                    std::function<void(const std::optional<Error>&)> completion) {
    struct Change {
        bool add;
        PortForward forward;
    };
    auto changes = std::make_shared<std::vector<Change>>();
    const std::vector<PortForward>& open = m_openForwards;
    // Those this computer has not allowed are kept in the list but stay closed, as at start.
    const std::vector<PortForward> allowed =
        local_choices::allowedForwards(m_listing.bundle.url, wanted);
    for (const PortForward& forward : open) {
        if (std::find(allowed.begin(), allowed.end(), forward) == allowed.end())
            changes->push_back({false, forward});
    }
    for (const PortForward& forward : allowed) {
        if (std::find(open.begin(), open.end(), forward) == open.end())
            changes->push_back({true, forward});
    }
    const std::shared_ptr<VirtualMachine> machine = m_virtualMachine;
    if (!machine || !m_state.isActive() ||
        !actionsOffered(m_state).testFlag(VMAction::changePortForwards)) {
        QTimer::singleShot(0, this, [completion] {
            completion(Error(QStringLiteral("Halvern.SharingError"), 4,
                             QStringLiteral("Port forwards can be changed live only while the "
                                            "virtual machine is running or paused.")));
        });
        return;
    }
    // One change at a time, in order; each step continues from the previous one's reply. The
    // machine's reply is dropped should it end first, so its end answers instead.
    auto connection = std::make_shared<QMetaObject::Connection>();
    QPointer<VMInstance> self(this);
    auto finish = [connection, completion, self, wanted,
                   allowed](const std::optional<Error>& error) {
        if (!*connection) return;
        QObject::disconnect(*connection);
        *connection = {};
        if (!error && self) {
            self->m_listing.metadata.portForwards = wanted;
            self->m_openForwards = allowed;
        }
        completion(error);
    };
    *connection = connect(machine.get(), &VirtualMachine::stateChanged, this,
                          [finish](VirtualMachine::State state) {
                              if (state != VirtualMachine::State::stopped) return;
                              finish(Error(QStringLiteral("Halvern.SharingError"), 5,
                                           QStringLiteral("The virtual machine stopped before "
                                                          "its port forwards were changed.")));
                          });
    // Each step is kept alive by the reply it waits for, and by nothing once the last one came:
    // it holds itself only weakly.
    auto step = std::make_shared<std::function<void(size_t)>>();
    *step = [self, machine, changes, finish, weakStep = std::weak_ptr(step)](size_t index) {
        if (!self || index == changes->size()) {
            finish(std::nullopt);
            return;
        }
        const Change change = (*changes)[index];
        auto next = [self, change, finish, step = weakStep.lock(),
                     index](const std::optional<Error>& error) {
            if (error) {
                finish(error);
                return;
            }
            if (self) {
                auto& open = self->m_openForwards;
                if (change.add)
                    open.push_back(change.forward);
                else
                    open.erase(std::remove(open.begin(), open.end(), change.forward), open.end());
            }
            (*step)(index + 1);
        };
        if (change.add)
            machine->addPortForward(change.forward, next);
        else
            machine->removePortForward(change.forward, next);
    };
    (*step)(0);
}

void VMInstance::guestDidReset(const std::shared_ptr<VirtualMachine>& machine,
                               std::size_t installerIndex) {
    // An installer that has done its work reboots into the new system; left attached, it would
    // boot again and greet the user with its first screen.
    if (machine != m_virtualMachine || !VMLibrary::hasInstalledSystem(m_listing)) return;
    VMMetadata ejected = m_listing.metadata;
    ejected.needsInstall = false;
    try {
        m_listing.bundle.writeMetadata(ejected);
    } catch (const Error&) {
        // This boot goes to the disk all the same; the eject when the machine stops writes
        // it again.
    }
    m_listing.metadata = ejected;
    machine->restartWithoutStorageDevice(installerIndex, [](const std::optional<Error>&) {
        // Should QEMU refuse, the installer boots once more; the next start is without it.
    });
    emit installerEjected();
}
