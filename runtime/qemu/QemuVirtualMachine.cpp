#include "QemuVirtualMachine.h"

#include "ChildProcess.h"
#include "GuestAgentClient.h"
#include "HostPorts.h"
#include "LocalSocket.h"
#include "QemuErrors.h"
#include "QemuFileDescriptors.h"
#include "QmpClient.h"
#include "engine/DiskImageFile.h"
#include "runtime/RuntimeDirectory.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// Runtime file names; short, so socket paths stay within their limit.
const QString controlSocketName = QStringLiteral("qmp.sock");
const QString spiceSocketName = QStringLiteral("spice.sock");
const QString monitorSocketName = QStringLiteral("monitor.sock");
const QString guestAgentSocketName = QStringLiteral("agent.sock");
const QString logName = QStringLiteral("qemu.log");

constexpr int machineErrorCode = 1;

// The name a state file's descriptor has inside QEMU while it migrates through it.
const QString stateDescriptorName = QStringLiteral("halvern-state");
// "fd:" makes QEMU migrate through a descriptor it was given earlier under this name, so getfd has
// to come before the command that uses it.
const QString stateURI = QStringLiteral("fd:") + stateDescriptorName;
// A paused guest has nothing to gain from a throttled save.
constexpr qint64 unthrottledBytesPerSecond = qint64{1} << 40;
// A finished migration is noticed at the next poll, so this pause is added to a save or restore at
// worst about once.
constexpr std::chrono::milliseconds migrationPollInterval{20};

Error qemuError(const QString& description) {
    return qemu_errors::make(machineErrorCode, description);
}

QString unexpectedly(const QString& what) {
    return QStringLiteral("The virtual machine stopped unexpectedly: %1").arg(what);
}

Error saveError(const QString& reason) {
    // QEMU blocks migration while the guest has a 9p export mounted ("Migration is disabled when
    // VirtFS export path … is mounted in the guest …"), which says nothing of what to do.
    if (reason.contains(QLatin1String("VirtFS"))) {
        return qemuError(QStringLiteral(
            "The virtual machine's state can't be saved while the guest has the shared folder "
            "mounted. Unmount it in the guest (umount), then try again."));
    }
    return qemuError(
        QStringLiteral("The virtual machine's state couldn't be saved: %1").arg(reason));
}

Error snapshotError(const QString& reason) {
    return qemuError(QStringLiteral("The snapshot couldn't be taken: %1").arg(reason));
}

QString notRestored(const QString& reason) {
    return QStringLiteral("The virtual machine's saved state couldn't be restored: %1").arg(reason);
}

// Callers pass errno straight after the failing call, before finishSave's close and unlink can
// overwrite it.
QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)) + '.'; }

/// Flushes a folder's entries, so a rename in it survives a power loss.
bool syncFolder(const QString& path) {
    // A folder can be flushed through a read-only descriptor; O_DIRECTORY makes the open fail for
    // anything else.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

QemuVirtualMachine::QemuVirtualMachine(VirtualMachineConfiguration configuration,
                                       std::optional<QString> program, QemuLaunch launch,
                                       Timing timing)
    : m_configuration(std::move(configuration)),
      m_program(std::move(program)),
      m_launch(std::move(launch)),
      m_timing(timing) {}

QemuVirtualMachine::~QemuVirtualMachine() {
    if (m_process) {
        // Only at teardown: a live process means the program itself is ending.
        m_process->disconnect(this);
        // The disconnect has to come before this: the wait below can emit finished, which would
        // run processFinished on an object being destroyed.
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

// Empty before the launch and after the end, when the folder is gone. While the machine is
// starting the path is already given, although QEMU may not listen there yet.
QString QemuVirtualMachine::displaySocketPath() const {
    return m_runtime && state() != State::stopped ? m_runtime->filePath(spiceSocketName)
                                                  : QString();
}

QString QemuVirtualMachine::monitorSocketPath() const {
    return m_runtime && state() != State::stopped ? m_runtime->filePath(monitorSocketName)
                                                  : QString();
}

// Zero means there is no process.
qint64 QemuVirtualMachine::processId() const { return m_process ? m_process->processId() : 0; }

QString QemuVirtualMachine::runtimeDirectoryPath() const {
    return m_runtime ? m_runtime->path() : QString();
}

void QemuVirtualMachine::start(Completion completion) { begin(std::move(completion)); }

void QemuVirtualMachine::restore(FileDescriptor state, Completion completion) {
    if (!m_started) {
        m_restoreFile = std::move(state);
        m_restoring = true;
        m_launch.incoming = true;
    }
    begin(std::move(completion));
}

void QemuVirtualMachine::begin(Completion completion) {
    if (m_started) {
        // Refused from the event loop, so the completion doesn't run inside the caller's own call.
        QTimer::singleShot(0, this, [completion = std::move(completion)] {
            completion(qemuError(QStringLiteral("This virtual machine has already been started.")));
        });
        return;
    }
    // Nothing here sets this back, so a stopped machine can't be started again; another run needs
    // a new object.
    m_started = true;
    m_startCompletion = std::move(completion);
    // Keeps the machine alive while QEMU runs, even if the caller lets go of it; end gives this
    // reference up. A shared_ptr must own the machine already, or shared_from_this throws.
    m_self = shared_from_this();
    setState(State::starting);
    try {
        launch();
    } catch (const Error& error) {
        // launch throws before the process is started, so no signal of the process will bring
        // about the end; it is arranged here.
        failStartLater(error);
    }
}

void QemuVirtualMachine::launch() {
    if (!m_program)
        throw qemu_errors::emulatorNotInstalled(machineErrorCode, m_launch.emulator.programName);
    // QEMU only says which rule failed; this names the port and what to do.
    for (const NetworkDevice& device : m_configuration.networkDevices) {
        for (const PortForward& forward : device.portForwards) {
            if (auto busy = host_ports::checkFree(forward)) throw *busy;
        }
    }
    m_runtime = RuntimeDirectory::create();
    m_launch.qmpSocketPath = m_runtime->filePath(controlSocketName);
    m_launch.displaySocketPath = m_runtime->filePath(spiceSocketName);
    m_launch.monitorSocketPath = m_runtime->filePath(monitorSocketName);
    if (m_configuration.guestAgent) {
        m_launch.guestAgentSocketPath = m_runtime->filePath(guestAgentSocketName);
        m_guestAgent = new GuestAgentClient(m_launch.guestAgentSocketPath, this);
    }

    // QEMU connects to us: no socket of QEMU's has to appear before we can talk to it.
    m_controlServer = new LocalServer(this);
    if (!m_controlServer->listen(m_launch.qmpSocketPath)) {
        throw qemuError(QStringLiteral("The virtual machine's control channel could not be "
                                       "opened: %1")
                            .arg(m_controlServer->errorString()));
    }
    connect(m_controlServer, &LocalServer::newConnection, this,
            &QemuVirtualMachine::acceptControlConnection);

    // QEMU gets the images as the descriptors opened and checked here, never by path.
    QemuFileDescriptors files;
    if (m_configuration.bootLoader) {
        if (const auto* efi = std::get_if<EFIBootLoader>(&*m_configuration.bootLoader)) {
            m_launch.passedFiles.insert(efi->variableStore.url.toLocalFile(),
                                        files.add(openVariableStore(efi->variableStore.url)));
        }
    }
    for (const StorageDevice& device : m_configuration.storageDevices) {
        m_launch.passedFiles.insert(device.attachment.url.toLocalFile(),
                                    files.add(openDiskImage(device.attachment)));
        for (const DiskImageLayer& layer : device.attachment.backing)
            m_launch.passedFiles.insert(layer.url.toLocalFile(),
                                        files.add(openDiskImageLayer(layer)));
    }
    m_arguments = files.arguments() + qemuArguments(m_configuration, m_launch);

    m_process = new QProcess(this);
    m_process->setProgram(*m_program);
    m_process->setArguments(m_arguments);
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(m_runtime->filePath(logName));
    // A terminal's Ctrl+C goes to its whole foreground group; QEMU must hear of it from us,
    // as a shut-down request, not quit on its own.
    const auto ownGroup = [] { ::setpgid(0, 0); };
    std::vector<int> inherited;
    if (m_configuration.heldLock >= 0) inherited.push_back(m_configuration.heldLock);
    child_process::endWithOwner(
        *m_process,
        [ownGroup, &files] {
            ownGroup();
            files.prepareChild();
        },
        inherited);
    connect(m_process, &QProcess::finished, this, &QemuVirtualMachine::processFinished);
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) processFailedToStart();
    });

    // However the snapshot goes, the guest's writers wait no longer than this.
    m_thawTimer = new QTimer(this);
    m_thawTimer->setSingleShot(true);
    connect(m_thawTimer, &QTimer::timeout, this, &QemuVirtualMachine::thawGuest);

    m_startTimer = new QTimer(this);
    m_startTimer->setSingleShot(true);
    connect(m_startTimer, &QTimer::timeout, this, [this] {
        failStart(QStringLiteral("QEMU did not get the virtual machine ready in time."));
    });
    m_startTimer->start(m_timing.startTimeout);

    m_process->start();
    // The child has its copies now (start() forks before it returns); ours close with `files`.
    child_process::endWithOwner(*m_process, ownGroup);
}

void QemuVirtualMachine::acceptControlConnection() {
    LocalSocket* socket = m_controlServer->nextPendingConnection();
    if (!socket || m_qmp) {
        delete socket;
        return;
    }
    // One connection is all there will be.
    m_controlServer->close();
    m_qmp = new QmpClient(socket, this);
    connect(m_qmp, &QmpClient::eventReceived, this, &QemuVirtualMachine::handleEvent);
    connect(m_qmp, &QmpClient::protocolError, this, [this](const QString& description) {
        if (!m_startCompletion) return;
        failStart(description);
    });
    connect(m_qmp, &QmpClient::ready, this, [this] {
        if (m_stopRequested) {
            m_qmp->execute("quit");
            return;
        }
        if (m_restoring) {
            receiveState();
        } else {
            resumeGuest();
        }
    });
}

void QemuVirtualMachine::resumeGuest() {
    m_qmp->execute("cont", {}, [this](const QJsonValue&, const QString& error) {
        // A stop asked for meanwhile ends the start as a failure once QEMU has gone.
        if (!m_startCompletion || m_stopRequested) return;
        if (!error.isEmpty()) {
            failStart(error);
            return;
        }
        m_startTimer->stop();
        setState(State::running);
        if (m_restoring) setGuestClock();
        std::exchange(m_startCompletion, nullptr)(std::nullopt);
    });
}

void QemuVirtualMachine::setGuestClock() {
    if (!m_guestAgent) return;
    // The host's time as the command leaves, not as it was queued; a guest without an agent
    // keeps the clock it had, as nothing here depends on the answer.
    m_guestAgent->execute(
        "guest-set-time",
        [] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            return QJsonObject{
                {"time",
                 qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())}};
        },
        // The guest has only just resumed and nothing waits for it: it may take its time.
        {m_timing.agentCommandTimeout, m_timing.agentCommandTimeout});
}

void QemuVirtualMachine::failStart(const QString& description) {
    if (!m_startCompletion) return;
    m_startFailure = qemuError(m_restoring ? notRestored(description) : description);
    kill();
}

void QemuVirtualMachine::receiveState() {
    // The descriptor the caller checked, not a path QEMU would resolve: nothing can be
    // swapped in between, and the bundle's path never reaches QEMU. Ours closes once sent.
    const FileDescriptor state = std::exchange(m_restoreFile, FileDescriptor());
    const int fd = state.get();
    if (fd < 0) {
        failStart(QStringLiteral("The saved state was not given."));
        return;
    }
    const auto failOn = [this](const QString& error) {
        if (error.isEmpty()) return false;
        failStart(error);
        return true;
    };
    const bool sent = m_qmp->executeWithDescriptor(
        "getfd", {{"fdname", stateDescriptorName}}, fd,
        [this, failOn](const QJsonValue&, const QString& error) {
            if (!m_startCompletion || failOn(error)) return;
            m_qmp->execute("migrate-incoming", {{"uri", stateURI}},
                           [this, failOn](const QJsonValue&, const QString& error) {
                               if (!m_startCompletion || failOn(error)) return;
                               watchMigration([this](bool completed, const QString& error) {
                                   if (!m_startCompletion) return;
                                   if (completed) {
                                       resumeGuest();
                                   } else {
                                       failStart(error);
                                   }
                               });
                           });
        });
    if (!sent) failStart(QStringLiteral("QEMU could not be given the file."));
}

// Serves saving and loading alike. It reports completed, failed or cancelled once, and asks again
// later on any other status, such as "active".
void QemuVirtualMachine::watchMigration(MigrationOutcome outcome) {
    m_qmp->execute(
        "query-migrate", {}, [this, outcome](const QJsonValue& result, const QString& error) {
            if (!error.isEmpty()) {
                outcome(false, error);
                return;
            }
            const QJsonObject info = result.toObject();
            const QString status = info.value("status").toString();
            if (status == QLatin1String("completed")) {
                outcome(true, {});
            } else if (status == QLatin1String("failed") || status == QLatin1String("cancelled")) {
                // QEMU may leave the description out, so there is a text of our own for that case.
                const QString reason = info.value("error-desc").toString();
                outcome(false, reason.isEmpty() ? QStringLiteral("QEMU gave up.") : reason);
            } else {
                // The timer is bound to this object and stops mattering when it is destroyed.
                QTimer::singleShot(migrationPollInterval, this, [this, outcome] {
                    // If the channel has gone, the outcome isn't reported at all; end settles the
                    // start or save that was waiting for it.
                    if (m_qmp && m_qmp->isReady()) watchMigration(outcome);
                });
            }
        });
}

void QemuVirtualMachine::saveState(const QString& stateFilePath, Completion completion,
                                   StateSeal seal) {
    if (m_snapshot) {
        // Its disk may be half switched: the state waits for it.
        QTimer::singleShot(0, this, [completion = std::move(completion)] {
            completion(
                saveError(QStringLiteral("A snapshot is being taken; try again once it "
                                         "is done.")));
        });
        return;
    }
    if (m_save || m_stopRequested || !m_qmp || !m_qmp->isReady() ||
        (state() != State::running && state() != State::paused)) {
        QTimer::singleShot(0, this, [completion = std::move(completion)] {
            completion(saveError(QStringLiteral("The virtual machine isn't running.")));
        });
        return;
    }
    m_save =
        Save{stateFilePath, -1, state() == State::running, std::move(seal), std::move(completion)};
    m_qmp->execute("stop", {}, [this](const QJsonValue&, const QString& error) {
        if (!m_save) return;
        if (!error.isEmpty()) {
            finishSave(saveError(error));
            return;
        }
        sendState();
    });
}

void QemuVirtualMachine::sendState() {
    // A new file, never whatever a bundle brought under that name: opening a FIFO there to
    // write would wait for a reader that never comes.
    const QByteArray partial = QFile::encodeName(m_save->path + QStringLiteral(".partial"));
    ::unlink(partial.constData());
    m_save->fd =
        ::open(partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_save->fd < 0) {
        finishSave(saveError(errnoText(errno)));
        return;
    }
    const auto failOn = [this](const QString& error) {
        if (!m_save) return true;
        if (error.isEmpty()) return false;
        finishSave(saveError(error));
        return true;
    };
    m_qmp->execute("migrate-set-parameters", {{"max-bandwidth", unthrottledBytesPerSecond}});
    const bool sent = m_qmp->executeWithDescriptor(
        "getfd", {{"fdname", stateDescriptorName}}, m_save->fd,
        [this, failOn](const QJsonValue&, const QString& error) {
            if (failOn(error)) return;
            m_qmp->execute("migrate", {{"uri", stateURI}},
                           [this, failOn](const QJsonValue&, const QString& error) {
                               if (failOn(error)) return;
                               watchMigration([this](bool completed, const QString& error) {
                                   if (!m_save) return;
                                   if (completed) {
                                       commitState();
                                   } else {
                                       finishSave(saveError(error));
                                   }
                               });
                           });
        });
    if (!sent) finishSave(saveError(QStringLiteral("QEMU could not be given the file.")));
}

void QemuVirtualMachine::commitState() {
    // Only a state that is whole on the disk may take the final name: a machine with that
    // file always resumes from it.
    const QString partial = m_save->path + QStringLiteral(".partial");
    if (::fsync(m_save->fd) != 0) {
        finishSave(saveError(errnoText(errno)));
        return;
    }
    if (::rename(QFile::encodeName(partial).constData(),
                 QFile::encodeName(m_save->path).constData()) != 0) {
        finishSave(saveError(errnoText(errno)));
        return;
    }
    syncFolder(QFileInfo(m_save->path).path());
    // Told after the rename, which moves the file's change time, through the file itself.
    if (m_save->seal) {
        if (std::optional<Error> refused = m_save->seal(m_save->fd)) {
            ::unlink(QFile::encodeName(m_save->path).constData());
            finishSave(refused);
            return;
        }
    }
    finishSave(std::nullopt);
}

// Settles a save whatever its outcome: closes the file, cleans up and answers. Without a save it
// does nothing, which lets end call it unconditionally.
void QemuVirtualMachine::finishSave(std::optional<Error> error) {
    if (!m_save) return;
    // Taken out of the member first, so the completion finds no save under way and may begin
    // another.
    Save save = std::exchange(m_save, std::nullopt).value();
    if (save.fd >= 0) ::close(save.fd);
    // After a success the guest is left standing: running on would take it past the state just
    // written.
    if (error) {
        ::unlink(QFile::encodeName(save.path + QStringLiteral(".partial")).constData());
        // The guest goes on as if nothing had been tried.
        if (save.wasRunning && m_qmp && m_qmp->isReady() && !m_stopRequested) {
            // A guest that was paused beforehand stays paused. Saves made for a snapshot also
            // record that it wasn't running, which leaves letting the guest go to finishSnapshot.
            m_qmp->execute("cont");
        }
    }
    save.completion(error);
}

void QemuVirtualMachine::handleEvent(const QString& name, const QJsonObject& data) {
    if (name == QLatin1String("SHUTDOWN")) {
        // Kept for processFinished, which reads "guest" and "reason" to tell a power-off by the
        // guest from a quit or an unexpected end.
        m_shutdownEvent = data;
        // Another program of ours stopped it through the shared monitor.
        if (data.value("reason").toString() == QLatin1String("host-qmp-quit") && !m_stopRequested &&
            !m_startCompletion) {
            setState(State::stopping);
        }
    } else if (name == QLatin1String("POWERDOWN")) {
        emit shutDownRequested();
    } else if (name == QLatin1String("STOP")) {
        // Stops sent for a restart or a snapshot are passing ones and must not show as a pause;
        // the two flags hide them. saveState sets neither, so during a save the machine does show
        // as paused.
        if (state() == State::running && !m_restartingWithoutDevice && !m_holdingForSnapshot)
            setState(State::paused);
    } else if (name == QLatin1String("RESUME")) {
        // A RESUME during the start changes nothing here, because the state is starting then and
        // resumeGuest sets it to running.
        if (state() == State::paused) setState(State::running);
    } else if (name == QLatin1String("RESET")) {
        // Our own system_reset says guest false.
        if (data.value("guest").toBool() && state() == State::running) emit guestDidReset();
    }
}

void QemuVirtualMachine::restartWithoutStorageDevice(std::size_t index, Completion completion) {
    const auto later = [this](Completion done, std::optional<Error> error) {
        QTimer::singleShot(0, this, [done = std::move(done), error] { done(error); });
    };
    // The two flags keep this apart from another restart and from a snapshot, which send stop and
    // cont of their own.
    if (!m_qmp || !m_qmp->isReady() || state() != State::running || m_restartingWithoutDevice ||
        m_snapshot) {
        later(std::move(completion),
              qemuError(QStringLiteral("The virtual machine's storage can't be changed while it "
                                       "isn't running.")));
        return;
    }
    if (index >= m_configuration.storageDevices.size()) {
        later(std::move(completion), qemuError(QStringLiteral("There is no such storage device.")));
        return;
    }
    // The firmware may already be running again after the guest's reset: hold the processors,
    // take the device away, then reset once more, so the firmware looks for boot devices only
    // after the device has gone. QEMU carries the commands out in this order.
    m_restartingWithoutDevice = true;
    // Shared by the replies below. note keeps the first error alone, so the completion gets the
    // cause and not what followed from it.
    auto failure = std::make_shared<std::optional<Error>>();
    const auto note = [failure](const QString& error) {
        if (!error.isEmpty() && !*failure) *failure = qemuError(error);
    };
    m_qmp->execute("stop", {}, [note](const QJsonValue&, const QString& error) { note(error); });
    m_qmp->execute(
        "device_del", {{"id", storageDeviceId(index)}},
        [this, note, index](const QJsonValue&, const QString& error) {
            note(error);
            if (!error.isEmpty() || !m_qmp) return;
            // The image file is let go too; a node still in use simply stays.
            for (const QString& node : {storageNodeName(index), storageNodeName(index) + "-file"}) {
                // Sent without a reply handler, so a failure here doesn't count against the
                // restart. The format node goes before its "-file" node, because a node that
                // another one uses can't be deleted.
                m_qmp->execute("blockdev-del", {{"node-name", node}});
            }
        });
    m_qmp->execute("system_reset", {},
                   [note](const QJsonValue&, const QString& error) { note(error); });
    // Replies arrive in the order of the commands, so by this one the errors of stop, device_del
    // and system_reset have been noted. cont is sent even if one of them failed, so the guest
    // isn't left held.
    m_qmp->execute("cont", {},
                   [this, note, failure, completion = std::move(completion)](const QJsonValue&,
                                                                             const QString& error) {
                       note(error);
                       // From here on a STOP event counts as a pause again.
                       m_restartingWithoutDevice = false;
                       completion(*failure);
                   });
}

// After a snapshot the device writes to the overlay's node, and the next overlay must go on top of
// that one. For device 0 the first snapshot starts from storageNodeName(0), the second from the
// node the first one added.
QString QemuVirtualMachine::activeNode(std::size_t index) const {
    const auto overlay = m_overlayNodes.find(index);
    return overlay != m_overlayNodes.end() ? overlay->second : storageNodeName(index);
}

void QemuVirtualMachine::snapshotStorageDevice(std::size_t index, const DiskImageLayer& overlay,
                                               const std::optional<QString>& stateFilePath,
                                               SnapshotCompletion completion, StateSeal seal) {
    const auto refuse = [this, &completion](const Error& error) {
        QTimer::singleShot(0, this, [completion = std::move(completion), error] {
            completion(error, std::nullopt);
        });
    };
    if (m_save || m_snapshot || m_stopRequested || m_restartingWithoutDevice || !m_qmp ||
        !m_qmp->isReady() || (state() != State::running && state() != State::paused)) {
        refuse(snapshotError(QStringLiteral("The virtual machine isn't running.")));
        return;
    }
    if (index >= m_configuration.storageDevices.size()) {
        refuse(snapshotError(QStringLiteral("There is no such storage device.")));
        return;
    }
    FileDescriptor file;
    try {
        // Checked like every image of ours, and handed over open: QEMU never sees its path.
        file = openDiskImage({overlay.url, false, false, DiskImageFormat::qcow2});
    } catch (const Error& error) {
        refuse(error);
        return;
    }
    m_snapshot = Snapshot{};
    m_snapshot->index = index;
    m_snapshot->node =
        QStringLiteral("%1-overlay%2").arg(storageNodeName(index)).arg(++m_overlayCount);
    m_snapshot->stateFilePath = stateFilePath;
    m_snapshot->seal = std::move(seal);
    m_snapshot->completion = std::move(completion);
    if (!stateFilePath) {
        if (state() == State::running) {
            freezeGuestThenAddOverlay(std::move(file));
        } else {
            addOverlay(std::move(file));
        }
        return;
    }
    if (state() != State::running) {
        addOverlay(std::move(file));
        return;
    }
    // The state written must be that of the disk under the overlay: nothing may reach the
    // disk between the switch and the save.
    m_snapshot->held = true;
    m_holdingForSnapshot = true;
    auto shared = std::make_shared<FileDescriptor>(std::move(file));
    m_qmp->execute("stop", {}, [this, shared](const QJsonValue&, const QString& error) {
        if (!m_snapshot) return;
        if (!error.isEmpty()) {
            finishSnapshot(snapshotError(error), std::nullopt);
            return;
        }
        addOverlay(std::move(*shared));
    });
}

void QemuVirtualMachine::freezeGuestThenAddOverlay(FileDescriptor overlay) {
    // With the guest's file systems frozen, what it has written is on the disk before the
    // disk switches, not half of it. A snapshot with the guest's memory needs no freeze: the
    // guest is held instead, and a frozen guest saved would be frozen again after a revert.
    if (!m_guestAgent) {
        addOverlay(std::move(overlay));
        return;
    }
    auto shared = std::make_shared<FileDescriptor>(std::move(overlay));
    m_guestAgent->execute(
        "guest-fsfreeze-freeze", {m_timing.agentAnswerTimeout, m_timing.agentCommandTimeout},
        [this, shared](const GuestAgentClient::Reply& reply) {
            // Even a freeze that failed or is late may have frozen some of them.
            if (reply.reached) {
                m_guestFrozen = true;
                m_thawTimer->start(m_timing.agentCommandTimeout);
            }
            if (!m_snapshot) {
                thawGuest();
                return;
            }
            if (!m_qmp || !m_qmp->isReady() || m_stopRequested) {
                finishSnapshot(snapshotError(QStringLiteral("The virtual machine isn't running.")),
                               std::nullopt);
                return;
            }
            addOverlay(std::move(*shared));
        });
}

void QemuVirtualMachine::thawGuest() {
    if (!m_guestFrozen) return;
    m_guestFrozen = false;
    m_thawTimer->stop();
    if (m_guestAgent)
        m_guestAgent->execute("guest-fsfreeze-thaw",
                              {m_timing.agentCommandTimeout, m_timing.agentCommandTimeout});
}

void QemuVirtualMachine::addOverlay(FileDescriptor overlay) {
    // Block nodes take files by name, so this uses add-fd and not getfd: without a set id in the
    // request QEMU makes a new fd set and returns its number, which becomes "/dev/fdset/N".
    const bool sent = m_qmp->executeWithDescriptor(
        "add-fd", {}, overlay.get(), [this](const QJsonValue& result, const QString& error) {
            if (!m_snapshot) return;
            if (!error.isEmpty()) {
                finishSnapshot(snapshotError(error), std::nullopt);
                return;
            }
            // A reply without the number gives -1, which finishSnapshot reads as no set to remove.
            m_snapshot->fdSet = result.toObject().value("fdset-id").toInteger(-1);
            switchToOverlay();
        });
    if (!sent)
        finishSnapshot(snapshotError(QStringLiteral("QEMU could not be given the file.")),
                       std::nullopt);
}

void QemuVirtualMachine::switchToOverlay() {
    const QString node = m_snapshot->node;
    // Like the overlays of the command line: the backing node is named here, never read from
    // the image, and space the guest frees goes back to the host.
    const QJsonObject file{{"driver", "file"},
                           {"filename", QStringLiteral("/dev/fdset/%1").arg(m_snapshot->fdSet)},
                           {"node-name", node + "-file"},
                           {"locking", "on"},
                           {"discard", "unmap"}};
    const QJsonObject image{{"driver", "qcow2"},
                            {"node-name", node},
                            {"file", file},
                            {"backing", QJsonValue::Null},
                            {"discard", "unmap"}};
    m_qmp->execute("blockdev-add", image, [this](const QJsonValue&, const QString& error) {
        if (!m_snapshot) return;
        if (!error.isEmpty()) {
            finishSnapshot(snapshotError(error), std::nullopt);
            return;
        }
        m_snapshot->nodeAdded = true;
        m_qmp->execute("blockdev-snapshot",
                       {{"node", activeNode(m_snapshot->index)}, {"overlay", m_snapshot->node}},
                       [this](const QJsonValue&, const QString& error) {
                           if (!m_snapshot) return;
                           if (!error.isEmpty()) {
                               finishSnapshot(snapshotError(error), std::nullopt);
                               return;
                           }
                           m_snapshot->switched = true;
                           m_overlayNodes[m_snapshot->index] = m_snapshot->node;
                           if (!m_snapshot->stateFilePath) {
                               finishSnapshot(std::nullopt, std::nullopt);
                               return;
                           }
                           // The guest is held already: a failed save must not let it go before the
                           // snapshot is finished.
                           m_save = Save{*m_snapshot->stateFilePath, -1, false, m_snapshot->seal,
                                         [this](const std::optional<Error>& error) {
                                             if (m_snapshot) finishSnapshot(std::nullopt, error);
                                         }};
                           sendState();
                       });
    });
}

void QemuVirtualMachine::finishSnapshot(std::optional<Error> diskError,
                                        std::optional<Error> stateError) {
    if (!m_snapshot) return;
    Snapshot snapshot = std::exchange(m_snapshot, std::nullopt).value();
    thawGuest();
    const bool alive = m_qmp && m_qmp->isReady() && !m_stopRequested;
    if (!snapshot.switched && alive) {
        if (snapshot.nodeAdded) m_qmp->execute("blockdev-del", {{"node-name", snapshot.node}});
        if (snapshot.fdSet >= 0) m_qmp->execute("remove-fd", {{"fdset-id", snapshot.fdSet}});
    }
    const auto report = [diskError, stateError, completion = std::move(snapshot.completion)] {
        completion(diskError, stateError);
    };
    if (!snapshot.held || !alive) {
        m_holdingForSnapshot = false;
        QTimer::singleShot(0, this, report);
        return;
    }
    // After a save QEMU has let go of the images for a migration's receiver; `cont` takes
    // them back.
    m_qmp->execute("cont", {}, [this, report](const QJsonValue&, const QString& error) {
        m_holdingForSnapshot = false;
        if (!error.isEmpty() && state() == State::running) setState(State::paused);
        report();
    });
}

// An empty result means no more than that the request was sent. Whether the guest shuts down shows
// later, when the process finishes; a guest may ignore the button.
std::optional<Error> QemuVirtualMachine::requestStop() {
    if (!m_qmp || !m_qmp->isReady() || (state() != State::running && state() != State::paused)) {
        return qemuError(
            QStringLiteral("The virtual machine can't be asked to shut down "
                           "while it isn't running."));
    }
    // The ACPI power button: the guest decides what to do with it.
    m_qmp->execute("system_powerdown");
    return std::nullopt;
}

void QemuVirtualMachine::stop(Completion completion) {
    if (!m_process) {
        // Never started, or already ended: nothing to stop.
        QTimer::singleShot(0, this,
                           [completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    // Later callers just join the list; the first one sets the stop going, and end answers them
    // all together.
    m_stopCompletions.push_back(std::move(completion));
    if (m_stopRequested) return;
    m_stopRequested = true;
    if (m_startCompletion) {
        // processFinished uses this reason before it looks for one in QEMU's log.
        m_startFailure = qemuError(
            QStringLiteral("The virtual machine was stopped before it finished starting."));
    }
    setState(State::stopping);
    if (m_qmp && m_qmp->isReady()) {
        // Ends QEMU without asking the guest, unlike the power button in requestStop.
        m_qmp->execute("quit");
    }
    m_killTimer = new QTimer(this);
    m_killTimer->setSingleShot(true);
    connect(m_killTimer, &QTimer::timeout, this, &QemuVirtualMachine::kill);
    // A QEMU that was sent quit gets the grace period to leave by itself. One that can't be
    // reached yet is killed as soon as the event loop runs.
    m_killTimer->start(m_qmp && m_qmp->isReady() ? m_timing.stopGracePeriod
                                                 : std::chrono::milliseconds(0));
}

// Answers nobody itself: the finished signal that follows leads to processFinished and end.
// Without a running process it does nothing.
void QemuVirtualMachine::kill() {
    if (m_process && m_process->state() != QProcess::NotRunning) m_process->kill();
}

void QemuVirtualMachine::failStartLater(const Error& error) {
    // No finished signal will follow in these cases, so end is called directly, once the caller's
    // own call has returned.
    QTimer::singleShot(0, this, [this, error] { end(error, std::nullopt); });
}

void QemuVirtualMachine::processFailedToStart() {
    // Reported later: QProcess may say so from inside start().
    failStartLater(qemuError(QStringLiteral("QEMU (%1) could not be started: %2")
                                 .arg(m_launch.emulator.programName, m_process->errorString())));
}

void QemuVirtualMachine::processFinished(int exitCode, QProcess::ExitStatus exitStatus) {
    // The events QEMU sent on its way out decide how its end is told.
    if (m_qmp) m_qmp->readPending();
    if (m_startCompletion) {
        std::optional<Error> failure = m_startFailure;
        if (!failure) {
            const QString line = firstErrorLine();
            const QString reason =
                !line.isEmpty() ? line
                                : unexpectedEndError(exitCode, exitStatus).localizedDescription();
            failure = qemuError(m_restoring ? notRestored(reason) : reason);
            // A port taken between the check before the launch and QEMU's own bind.
            for (const NetworkDevice& device : m_configuration.networkDevices) {
                for (const PortForward& forward : device.portForwards) {
                    if (line.contains(QLatin1Char('\'') + hostForwardRule(forward) +
                                      QLatin1Char('\'')))
                        failure = host_ports::busy(forward);
                }
            }
        }
        end(failure, std::nullopt);
        return;
    }
    if (m_stopRequested) {
        end(std::nullopt, std::nullopt);
        return;
    }
    const bool cleanExit = exitStatus == QProcess::NormalExit && exitCode == 0;
    const bool guestPoweredOff =
        m_shutdownEvent && m_shutdownEvent->value("guest").toBool() && cleanExit;
    // Only our own programs reach the monitors: a quit through one is a Force Stop from elsewhere.
    const bool stoppedElsewhere =
        m_shutdownEvent &&
        m_shutdownEvent->value("reason").toString() == QLatin1String("host-qmp-quit") && cleanExit;
    if (stoppedElsewhere) {
        end(std::nullopt, std::nullopt);
        return;
    }
    end(std::nullopt, guestPoweredOff
                          ? std::nullopt
                          : std::optional<Error>(unexpectedEndError(exitCode, exitStatus)));
}

Error QemuVirtualMachine::unexpectedEndError(int exitCode, QProcess::ExitStatus exitStatus) const {
    if (exitStatus == QProcess::CrashExit) {
        // Qt reports the terminating signal as the exit code of a crashed process.
        return qemuError(unexpectedly(QStringLiteral("QEMU was ended by signal %1 (%2).")
                                          .arg(exitCode)
                                          .arg(QString::fromLocal8Bit(strsignal(exitCode)))));
    }
    if (exitCode != 0) {
        const QString line = firstErrorLine();
        return qemuError(unexpectedly(
            line.isEmpty()
                ? QStringLiteral("QEMU exited with status %1.").arg(exitCode)
                : QStringLiteral("QEMU exited with status %1 (%2).").arg(exitCode).arg(line)));
    }
    // The exit status is 0 from here on, so the event's reason, "host-signal" for instance, is the
    // best explanation left.
    if (m_shutdownEvent) {
        return qemuError(unexpectedly(QStringLiteral("QEMU was told to quit (%1).")
                                          .arg(m_shutdownEvent->value("reason").toString())));
    }
    return qemuError(unexpectedly(QStringLiteral("QEMU quit without the guest shutting down.")));
}

void QemuVirtualMachine::end(std::optional<Error> startError, std::optional<Error> unexpectedEnd) {
    // Callbacks may drop every other reference to this machine.
    const std::shared_ptr<QemuVirtualMachine> self = std::exchange(m_self, nullptr);
    if (m_startTimer) m_startTimer->stop();
    if (m_killTimer) m_killTimer->stop();
    // The guest has gone with QEMU: nothing is left to thaw or to answer.
    if (m_guestAgent) {
        m_guestAgent->deleteLater();
        m_guestAgent = nullptr;
    }
    m_guestFrozen = false;
    if (m_thawTimer) m_thawTimer->stop();
    if (m_qmp) {
        m_qmp->disconnect(this);
        m_qmp->deleteLater();
        m_qmp = nullptr;
    }
    if (m_controlServer) {
        m_controlServer->close();
        m_controlServer->deleteLater();
        m_controlServer = nullptr;
    }
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    m_runtime.reset();
    setState(State::stopped);
    finishSave(saveError(QStringLiteral("QEMU ended before the state was written.")));
    if (m_snapshot) {
        const Error gone = snapshotError(QStringLiteral("QEMU ended."));
        finishSnapshot(m_snapshot->switched ? std::nullopt : std::optional<Error>(gone),
                       m_snapshot->switched && m_snapshot->stateFilePath
                           ? std::optional<Error>(gone)
                           : std::nullopt);
    }

    if (Completion completion = std::exchange(m_startCompletion, nullptr)) {
        completion(startError);
    }
    for (Completion& completion : std::exchange(m_stopCompletions, {})) completion(std::nullopt);
    if (m_stopRequested) return;
    if (const auto delegate = this->delegate()) {
        if (unexpectedEnd) {
            delegate->didStopWithError(*this, *unexpectedEnd);
        } else if (!startError) {
            delegate->guestDidStop(*this);
        }
    }
}

void QemuVirtualMachine::addPortForward(const PortForward& forward, Completion completion) {
    // Skipped when the machine isn't running: changeForward refuses then, and its message fits
    // better than one about a busy port.
    if (state() == State::running || state() == State::paused) {
        if (auto busy = host_ports::checkFree(forward)) {
            QTimer::singleShot(0, this, [completion, error = *busy] { completion(error); });
            return;
        }
    }
    // Success prints nothing; a refusal says it could not set the rule up.
    changeForward(
        QStringLiteral("hostfwd_add %1 %2").arg(networkDeviceId(0), hostForwardRule(forward)),
        [forward](const QString& output) -> std::optional<Error> {
            if (output.trimmed().isEmpty()) return std::nullopt;
            if (output.contains(QLatin1String("host forwarding rule"), Qt::CaseInsensitive))
                return host_ports::busy(forward);
            return qemuError(output.trimmed());
        },
        std::move(completion));
}

void QemuVirtualMachine::removePortForward(const PortForward& forward, Completion completion) {
    const QString source = QStringLiteral("%1:127.0.0.1:%2")
                               .arg(port_forward::protocolName(forward.protocol))
                               .arg(forward.hostPort);
    changeForward(
        QStringLiteral("hostfwd_remove %1 %2").arg(networkDeviceId(0), source),
        [forward](const QString& output) -> std::optional<Error> {
            // Success is recognised by this word in the printed text; any other output, even none,
            // is reported as a port that isn't forwarded.
            if (output.contains(QLatin1String("removed"))) return std::nullopt;
            return qemuError(QStringLiteral("Port %1 (%2) isn't forwarded to the guest.")
                                 .arg(forward.hostPort)
                                 .arg(port_forward::protocolName(forward.protocol).toUpper()));
        },
        std::move(completion));
}

void QemuVirtualMachine::changeForward(const QString& command,
                                       std::function<std::optional<Error>(const QString&)> failure,
                                       Completion completion) {
    // Both commands name network device 0, so a machine without one is refused too.
    if (!m_qmp || !m_qmp->isReady() || (state() != State::running && state() != State::paused) ||
        m_configuration.networkDevices.empty()) {
        QTimer::singleShot(0, this, [completion = std::move(completion)] {
            completion(
                qemuError(QStringLiteral("Port forwards can be changed only while the "
                                         "virtual machine is running.")));
        });
        return;
    }
    // QMP has no command of its own for forwards: the human monitor's, through QMP.
    m_qmp->execute(
        "human-monitor-command", {{"command-line", command}},
        [failure = std::move(failure), completion](const QJsonValue& result, const QString& error) {
            // This error is QMP's own. What the monitor command printed arrives as the result, and
            // failure decides from that text whether it worked.
            if (!error.isEmpty()) {
                completion(qemuError(error));
                return;
            }
            completion(failure(result.toString()));
        });
}

// Returns the first line of QEMU's log that is neither empty nor a warning, without the program's
// name and the echoed option. From "qemu-system-x86_64: -device foo: no such device" it makes "no
// such device", provided "-device" and "foo" stand side by side in m_arguments.
QString QemuVirtualMachine::firstErrorLine() const {
    if (!m_runtime) return {};
    QFile log(m_runtime->filePath(logName));
    if (!log.open(QIODevice::ReadOnly)) return {};
    // A runtime folder exists only after a launch, which needs the program.
    const QString programPath = m_program.value_or(QString());
    const QString programName = QFileInfo(programPath).fileName();
    // Only the beginning is read, because the first message is what counts and the log can grow
    // long.
    const QStringList lines = QString::fromUtf8(log.read(64 * 1024)).split('\n');
    for (QString line : lines) {
        line = line.trimmed();
        // The prefix can be the path the program was started by or just its file name; at most one
        // of them is cut.
        for (const QString& prefix : {programPath, programName}) {
            if (line.startsWith(prefix + QStringLiteral(": "))) {
                // The 2 is the length of the colon and space after the name.
                line = line.mid(prefix.size() + 2);
                break;
            }
        }
        // Tested after the prefix is cut, since "warning:" stands at the start of the line only
        // then.
        if (line.isEmpty() || line.startsWith(QLatin1String("warning:"))) continue;
        // "-option value: message": the echo of our own argument says nothing to a user.
        for (qsizetype i = 0; i + 1 < m_arguments.size(); ++i) {
            // Arguments are tried in neighbouring pairs; the loop's bound keeps i + 1 inside the
            // list.
            const QString echo = m_arguments[i] + ' ' + m_arguments[i + 1] + QStringLiteral(": ");
            // The first of the pair must be an option, or a value and the option after it could be
            // taken for an echo.
            if (m_arguments[i].startsWith('-') && line.startsWith(echo)) {
                line = line.mid(echo.size());
                break;
            }
        }
        return line;
    }
    return {};
}
