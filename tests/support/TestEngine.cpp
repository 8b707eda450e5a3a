/*
 * Stands in for a virtual machine engine in tests, with outcomes read from plain script members
 * instead of a hypervisor. Machine and installer calls record what they were asked and answer
 * through zero-delay timers, so a Qt event loop must run before their completions arrive. Where a
 * script turns the automatic answer off, the completion stays stored until the test calls the
 * matching complete method. The engine copies its machine and installer scripts into the objects
 * it makes, so a later change to them reaches only objects made afterwards. Validation and file
 * creation answer at once, by returning or throwing.
 */
#include "TestEngine.h"

#include "runtime/engine/DiskImageFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

void writeFile(const QUrl& url, const QByteArray& data) {
    QFile file(url.toLocalFile());
    // A short write fails like a failed open: write() returns the bytes it took, or -1, and either
    // differs from the size.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        throw Error::fileDevice(
            QStringLiteral("The file “%1” couldn't be saved.").arg(QFileInfo(file).fileName()),
            file);
    }
}

/// Writes the state as an engine does and shows it to the seal; a refused state goes.
std::optional<Error> writeState(const QString& path, const StateSeal& seal) {
    // writeFile() closes its file on return, so the descriptor opened below sees the complete
    // contents.
    writeFile(QUrl::fromLocalFile(path), TestVirtualMachine::savedStateContents());
    if (!seal) return std::nullopt;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    std::optional<Error> refused = seal(fd);
    ::close(fd);
    if (refused) QFile::remove(path);
    return refused;
}

}  // namespace

TestVirtualMachine::TestVirtualMachine(VirtualMachineConfiguration configuration, Script script)
    : m_configuration(std::move(configuration)), m_script(std::move(script)) {
    // Only the first network device seeds the list; forwards on further devices are not taken
    // over.
    if (!m_configuration.networkDevices.empty())
        m_portForwards = m_configuration.networkDevices.front().portForwards;
}

void TestVirtualMachine::addPortForward(const PortForward& forward, Completion completion) {
    // The scripted error is used up by this call, so the next one succeeds if the machine is
    // running.
    std::optional<Error> error = std::exchange(m_script.addPortForwardError, std::nullopt);
    if (!error && state() != State::running)
        error = Error(QStringLiteral("Test"), 1, QStringLiteral("The test machine isn't running."));
    // The list changes now but the completion comes later, so portForwards() already shows the
    // forward while the caller still waits.
    if (!error) m_portForwards.push_back(forward);
    // With this as the timer's context, a machine destroyed before the timer fires never calls the
    // completion.
    QTimer::singleShot(0, this, [completion = std::move(completion), error] { completion(error); });
}

void TestVirtualMachine::removePortForward(const PortForward& forward, Completion completion) {
    const auto found = std::find(m_portForwards.begin(), m_portForwards.end(), forward);
    std::optional<Error> error;
    // Only the first equal entry is erased: a forward added twice needs two removals.
    if (found == m_portForwards.end() || state() != State::running)
        error = Error(QStringLiteral("Test"), 2, QStringLiteral("No such forward."));
    else
        m_portForwards.erase(found);
    QTimer::singleShot(0, this, [completion = std::move(completion), error] { completion(error); });
}

void TestVirtualMachine::start(Completion completion) {
    ++m_startCount;
    // Stored before the state changes, so whatever reacts to starting already finds
    // hasPendingStart() true.
    m_startCompletion = std::move(completion);
    setState(State::starting);
    if (m_script.completesStartAutomatically) {
        QTimer::singleShot(0, this, [this] {
            // The test may have completed the start by hand, or a stop may have failed it, before
            // this timer fires. The script is read here, so an error set after start() still
            // counts.
            if (hasPendingStart()) completeStart(m_script.startError);
        });
    }
}

void TestVirtualMachine::restore(FileDescriptor state, Completion completion) {
    // On Linux this link resolves to the file behind an open descriptor, which recovers the path
    // although only the descriptor was passed.
    const QString link = QStringLiteral("/proc/self/fd/%1").arg(state.get());
    m_restoredFrom = QFileInfo(link).symLinkTarget();
    QFile file;
    if (file.open(state.get(), QIODevice::ReadOnly)) m_restoredContents = file.readAll();
    // From here a restore is an ordinary start: it raises startCount(), uses startError and is
    // ended by completeStart().
    start(std::move(completion));
}

void TestVirtualMachine::saveState(const QString& stateFilePath, Completion completion,
                                   StateSeal seal) {
    // completeSave() writes to the last path in this list, so the path must be recorded before the
    // save can complete.
    m_savedTo.append(stateFilePath);
    m_seal = std::move(seal);
    m_saveCompletion = std::move(completion);
    if (m_script.completesSaveAutomatically) {
        QTimer::singleShot(0, this, [this] {
            if (hasPendingSave()) completeSave(m_script.saveError);
        });
    }
}

void TestVirtualMachine::completeSave(const std::optional<Error>& error) {
    // Emptied before the callback runs, so hasPendingSave() is already false inside it and the
    // callback can begin another save.
    Completion completion = std::exchange(m_saveCompletion, nullptr);
    std::optional<Error> outcome = error;
    // The seal can still turn a save without a scripted error into a failure; the state then stays
    // as it was and the completion gets the seal's error.
    if (!outcome) outcome = writeState(m_savedTo.last(), m_seal);
    if (!outcome) setState(State::paused);
    if (completion) completion(outcome);
}

void TestVirtualMachine::completeStart(const std::optional<Error>& error) {
    Completion completion = std::exchange(m_startCompletion, nullptr);
    // The state settles before the completion runs, so the callback sees running or stopped, not
    // starting.
    setState(error ? State::stopped : State::running);
    if (completion) completion(error);
}

// Only counts and answers; the state does not move. A test that wants the guest to obey calls
// guestStops() afterwards.
std::optional<Error> TestVirtualMachine::requestStop() {
    ++m_requestStopCount;
    return m_script.requestStopError;
}

void TestVirtualMachine::stop(Completion completion) {
    ++m_stopCount;
    m_stopCompletion = std::move(completion);
    // Kept so that a scripted failure can return to it. A paused machine with a stopError goes
    // paused, stopping, paused.
    const State before = state();
    setState(State::stopping);
    if (m_script.completesStopAutomatically) {
        QTimer::singleShot(0, this, [this, before] {
            if (!hasPendingStop()) return;
            // Must come before completeStop(), which turns a machine still in stopping into a
            // running one on error. With the state already put back, that branch is skipped.
            if (m_script.stopError) setState(before);
            completeStop(m_script.stopError);
        });
    }
}

void TestVirtualMachine::completeStop(const std::optional<Error>& error) {
    Completion completion = std::exchange(m_stopCompletion, nullptr);
    if (!error) {
        setState(State::stopped);
        // As a real engine does: a start that a stop cut short fails first.
        if (Completion start = std::exchange(m_startCompletion, nullptr)) {
            // The stored start was taken out first, so its queued timer finds nothing pending and
            // cannot set the machine running again.
            start(Error(QStringLiteral("Test"), 1,
                        QStringLiteral("The virtual machine was stopped before it finished "
                                       "starting.")));
        }
    } else if (state() == State::stopping) {
        // Reached when a test fails the stop by hand: the state before the stop is not known here,
        // so the machine goes to running.
        setState(State::running);
    }
    if (completion) completion(error);
}

// Leaves a pending stop() alone; its completion is still answered by completeStop().
void TestVirtualMachine::guestStops() {
    setState(State::stopped);
    if (const auto delegate = this->delegate()) delegate->guestDidStop(*this);
}

void TestVirtualMachine::forcedOffElsewhere() {
    setState(State::stopping);
    guestStops();
}

void TestVirtualMachine::stopsWithError(const Error& error) {
    setState(State::stopped);
    if (const auto delegate = this->delegate()) delegate->didStopWithError(*this, error);
}

void TestVirtualMachine::pause() { setState(State::paused); }

void TestVirtualMachine::resume() { setState(State::running); }

void TestVirtualMachine::guestResets() { emit guestDidReset(); }

// The error is copied at the call, so later script changes do not affect this answer. The
// machine's state is left alone.
void TestVirtualMachine::restartWithoutStorageDevice(std::size_t index, Completion completion) {
    m_restarts.push_back(index);
    QTimer::singleShot(
        0, this,
        [completion = std::move(completion), error = m_script.restartError] { completion(error); });
}

void TestVirtualMachine::snapshotStorageDevice(std::size_t index, const DiskImageLayer& overlay,
                                               const std::optional<QString>& stateFilePath,
                                               SnapshotCompletion completion, StateSeal seal) {
    m_snapshots.push_back({index, overlay, stateFilePath});
    QTimer::singleShot(
        0, this, [this, stateFilePath, seal = std::move(seal), completion = std::move(completion)] {
            // Read when the timer fires, unlike the path and seal, which are captured at the call.
            if (m_script.snapshotError) {
                completion(m_script.snapshotError, std::nullopt);
                return;
            }
            if (!stateFilePath) {
                completion(std::nullopt, std::nullopt);
                return;
            }
            std::optional<Error> stateError = m_script.snapshotStateError;
            if (!stateError) stateError = writeState(*stateFilePath, seal);
            // The first argument reports the disk switch and the second the state file, so a
            // failed state write still counts as a switched disk.
            completion(std::nullopt, stateError);
        });
}

QString TestVirtualMachine::displaySocketPath() const {
    // Any state but stopped, starting included, gives the scripted path.
    return state() == State::stopped ? QString() : m_script.displaySocketPath;
}

TestMacOSInstaller::TestMacOSInstaller(std::shared_ptr<VirtualMachine> machine,
                                       QUrl restoreImageURL, Script script)
    : m_machine(std::move(machine)),
      m_restoreImageURL(std::move(restoreImageURL)),
      m_script(std::move(script)) {}

TestMacOSInstaller::~TestMacOSInstaller() {
    if (m_reporter) {
        // The reporter thread uses this object, so it must end before the members go; deleting a
        // QThread that still runs aborts the program.
        m_reporter->wait();
        delete m_reporter;
    }
}

void TestMacOSInstaller::report(double fraction) {
    // Stored before the signal, so a slot that asks fractionCompleted() gets the new value. The
    // field is atomic because the reporter thread may write it while another thread reads.
    m_fraction = fraction;
    emit fractionCompletedChanged(fraction);
}

void TestMacOSInstaller::reportAll() {
    for (const double fraction : m_script.progress) report(fraction);
}

void TestMacOSInstaller::complete(const std::optional<Error>& error) {
    Completion completion = std::exchange(m_completion, nullptr);
    if (completion) completion(error);
}

double TestMacOSInstaller::fractionCompleted() const { return m_fraction; }

void TestMacOSInstaller::install(Completion completion) {
    m_completion = std::move(completion);
    const auto finish = [this] {
        if (m_script.completesAutomatically) complete(m_script.error);
    };
    if (m_script.reportsFromAnotherThread) {
        m_reporter = QThread::create([this] { reportAll(); });
        // The installer is the context object, so finish runs on the installer's thread rather
        // than the reporter's. Connecting before start() means even a very short run cannot end
        // unnoticed.
        connect(m_reporter, &QThread::finished, this, finish);
        m_reporter->start();
    } else {
        // Waits for the event loop, so install() returns before the first progress report.
        QTimer::singleShot(0, this, [this, finish] {
            reportAll();
            finish();
        });
    }
}

TestVirtualMachine* TestEngine::lastMachine() const {
    return m_machines.empty() ? nullptr : m_machines.back().get();
}

void TestEngine::validate(const VirtualMachineConfiguration& configuration) const {
    // Recorded before the throw, so refused configurations are listed too.
    m_validated.push_back(configuration);
    if (validationError) throw *validationError;
}

std::shared_ptr<VirtualMachine> TestEngine::makeVirtualMachine(
    const VirtualMachineConfiguration& configuration) {
    auto machine = std::make_shared<TestVirtualMachine>(configuration, machineScript);
    // The engine shares ownership, so a test can still inspect a machine after the code under test
    // has let go of it.
    m_machines.push_back(machine);
    return machine;
}

DiskImageAttachment TestEngine::attachDiskImage(const QUrl& url, bool readOnly,
                                                bool userMedia) const {
    // Checked before the file system, so a URL named here fails with its own error whether or not
    // the file exists; the first match wins.
    for (const auto& [failing, error] : attachErrors) {
        if (failing == url) throw error;
    }
    const DiskImageAttachment attachment{url, readOnly, userMedia};
    checkDiskImageOpenable(attachment);
    return attachment;
}

EFIVariableStore TestEngine::createEFIVariableStore(const QUrl& url) const {
    // Thrown before anything is written, so a scripted failure leaves no file behind.
    if (createVariableStoreError) throw *createVariableStoreError;
    writeFile(url, variableStoreContents());
    return EFIVariableStore{url};
}

bool TestEngine::isSupported(const MacHardwareModel&) const { return macHardwareSupported; }

MacAuxiliaryStorage TestEngine::createMacAuxiliaryStorage(const QUrl& url,
                                                          const MacHardwareModel& model) const {
    if (createAuxiliaryStorageError) throw *createAuxiliaryStorageError;
    // The model's own bytes become the contents, so a test can tell from the file which model was
    // passed.
    writeFile(url, model.dataRepresentation());
    return MacAuxiliaryStorage{url};
}

void TestEngine::loadRestoreImage(const QUrl& url, RestoreImageCompletion completion) {
    std::optional<MacOSRestoreImage> image;
    if (!restoreImageError) {
        // Without a scripted image a default-constructed one answers, so success still delivers an
        // image.
        image = restoreImage.value_or(MacOSRestoreImage{});
        image->url = url;
    }
    // Captures copies and has no context object, so the answer arrives even if the engine is gone
    // by then.
    QTimer::singleShot(0, [completion = std::move(completion), image, error = restoreImageError] {
        completion(image, error);
    });
}

std::unique_ptr<MacOSInstaller> TestEngine::makeMacOSInstaller(
    std::shared_ptr<VirtualMachine> machine, const QUrl& restoreImageURL) {
    auto installer =
        std::make_unique<TestMacOSInstaller>(std::move(machine), restoreImageURL, installerScript);
    // The caller owns the installer; this QPointer turns null when it is destroyed.
    m_lastInstaller = installer.get();
    return installer;
}
