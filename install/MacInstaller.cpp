/*
 * Carries out one installation at a time as a chain of callbacks: load the restore image, write
 * the bundle and build the machine, run the engine's installer, record the success. Each chain has
 * its own Attempt, and m_attempt names the current one; a callback that finds another attempt
 * there, or this object gone, does nothing. Errors along the chain end in fail(). Both endings
 * stop the progress observation and clear m_attempt before announcing the last phase, so a
 * listener may start a new installation right from that signal.
 */
#include "MacInstaller.h"

#include "InstallFailureReport.h"
#include "library/VMLibrary.h"
#include "runtime/VMConfigurationBuilder.h"

#include <QCoreApplication>

#include <algorithm>

// What one installation carries from callback to callback. The library is held by reference and
// must outlive the attempt.
struct MacInstaller::Attempt {
    Request request;
    VMLibrary& library;
    VMBundle bundle;
    VMMetadata metadata;
    std::shared_ptr<VirtualMachine> machine;
    std::unique_ptr<MacOSInstaller> platformInstaller;

    ~Attempt() {
        // The engine's installer may be inside one of its own callbacks when the attempt ends.
        if (platformInstaller) platformInstaller.release()->deleteLater();
    }
};

MacInstaller::MacInstaller(Engine& engine, QObject* parent) : QObject(parent), m_engine(engine) {}

// The engine's installer is deleted later and may still report after this object is gone. The
// connection is cut directly, because setProgressObservation would emit a signal from a
// destructor.
MacInstaller::~MacInstaller() {
    if (m_progressObservation) QObject::disconnect(*m_progressObservation);
}

void MacInstaller::setPhase(const Phase& phase) {
    // A fraction reported twice thus gives one signal.
    if (m_phase == phase) return;
    m_phase = phase;
    emit phaseChanged(m_phase);
}

void MacInstaller::setProgressObservation(std::optional<QMetaObject::Connection> observation) {
    // Listeners hear only of a switch between on and off; replacing one connection with another
    // stays silent.
    const bool wasObserving = isObservingProgress();
    if (m_progressObservation) QObject::disconnect(*m_progressObservation);
    m_progressObservation = std::move(observation);
    if (wasObserving != isObservingProgress())
        emit progressObservationChanged(isObservingProgress());
}

bool MacInstaller::isCurrent(const std::shared_ptr<Attempt>& attempt) const {
    // The null test matters: an expired weak pointer locks to null, which would equal m_attempt
    // after an attempt has ended.
    return attempt && attempt == m_attempt;
}

void MacInstaller::install(const Request& request, VMLibrary& into) {
    if (m_phase.isBusy()) return;
    auto attempt = std::shared_ptr<Attempt>(new Attempt{request, into, {}, {}, {}, {}});
    // The attempt and the phase are set before the engine is called, so a callback that comes at
    // once finds its attempt current.
    m_attempt = attempt;
    setPhase(Phase::preparing());

    m_engine.loadRestoreImage(
        request.ipswURL, [self = QPointer(this), attempt](std::optional<MacOSRestoreImage> image,
                                                          std::optional<Error> error) {
            if (!self || !self->isCurrent(attempt)) return;
            if (error) return self->fail(*error);
            // Neither image nor error also counts as a failure; otherwise the phase would stay at
            // preparing and block further calls.
            if (!image) return self->fail(VMError::unsupportedHardwareModel());
            self->restoreImageLoaded(attempt, *image);
        });
}

void MacInstaller::restoreImageLoaded(const std::shared_ptr<Attempt>& attempt,
                                      const MacOSRestoreImage& image) {
    try {
        if (!image.mostFeaturefulSupportedConfiguration) throw VMError::unsupportedHardwareModel();
        const MacOSConfigurationRequirements& requirements =
            *image.mostFeaturefulSupportedConfiguration;
        const MacHardwareModel& model = requirements.hardwareModel;
        if (!m_engine.isSupported(model)) throw VMError::unsupportedHardwareModel();
        // Nothing is on disk up to here.

        const Request& request = attempt->request;
        VMBundle& bundle = attempt->bundle;
        bundle = VMBundle{attempt->library.uniqueBundleURL(request.name)};
        bundle.createDirectory();
        bundle.createDiskImage(request.diskBytes);
        bundle.writeFile(VMBundle::hardwareModelFileName, model.dataRepresentation());
        // The same identifier goes into the file and into the platform below, so the bundle
        // matches the machine being installed.
        const MacMachineIdentifier identifier;
        bundle.writeFile(VMBundle::machineIdentifierFileName, identifier.dataRepresentation());
        const MacAuxiliaryStorage auxiliaryStorage = m_engine.createMacAuxiliaryStorage(
            bundle.fileURL(VMBundle::auxiliaryStorageFileName), model);

        VMMetadata& metadata = attempt->metadata;
        metadata.name = request.name;
        metadata.guestOS = GuestOS::macOS;
        // The image's minimums win over a smaller request; that is what the machine keeps.
        metadata.cpuCount = std::max(request.cpuCount, requirements.minimumSupportedCPUCount);
        // With a minimum of 8 GiB, a request for 4 becomes 8 and one for 16 stays 16.
        metadata.memorySizeInBytes =
            std::max(request.memoryBytes, requirements.minimumSupportedMemorySize);
        metadata.displayWidthInPixels = request.displayWidth;
        metadata.displayHeightInPixels = request.displayHeight;
        metadata.pixelsPerInch = request.displayPixelsPerInch;
        // On disk before the installation begins, so a bundle left by a failed or broken-off one
        // stays marked as not installed.
        metadata.needsInstall = true;
        metadata.installerMediaPath = std::nullopt;
        metadata.dynamicResolution = request.dynamicResolution;
        bundle.writeMetadata(metadata);

        const MacPlatform platform{model, identifier, auxiliaryStorage};
        // Built from the metadata and not the request, so the machine gets the raised minimums.
        const VirtualMachineConfiguration configuration =
            VMConfigurationBuilder(m_engine).makeMacConfiguration(bundle.url, metadata, platform);

        attempt->machine = m_engine.makeVirtualMachine(configuration);
        attempt->platformInstaller = m_engine.makeMacOSInstaller(attempt->machine, request.ipswURL);
    } catch (const Error& error) {
        return fail(error);
    }

    // Comes before the observation, since a fraction reported at once would otherwise be reset to
    // 0. The observation in turn comes before install(), so that early reports aren't missed.
    setPhase(Phase::installing(0.0));
    observeProgress(attempt);
    // The engine's installer keeps its completion, and the attempt keeps the installer: the
    // completion holds the attempt weakly so that neither keeps the other alive.
    attempt->platformInstaller->install(
        [self = QPointer(this),
         weakAttempt = std::weak_ptr(attempt)](const std::optional<Error>& error) {
            const std::shared_ptr<Attempt> attempt = weakAttempt.lock();
            if (!self || !self->isCurrent(attempt)) return;
            self->platformInstallerEnded(attempt, error);
        });
}

void MacInstaller::observeProgress(const std::shared_ptr<Attempt>& attempt) {
    // A plain pointer is enough: the installer is both sender and context of the connection, which
    // ends with it.
    MacOSInstaller* installer = attempt->platformInstaller.get();
    const std::weak_ptr<Attempt> weakAttempt = attempt;
    // Runs on whichever thread reports: it reads the installer's fraction there and hands it
    // to the main thread, where the attempt may have ended or the sheet may have closed.
    auto onChange = [self = QPointer(this), installer, weakAttempt](double) {
        const double fraction = installer->fractionCompleted();
        auto apply = [self, weakAttempt, fraction] {
            // A report queued just before the end may run after it; these checks keep it from
            // turning finished or failed back into installing.
            if (!self || !self->isObservingProgress()) return;
            if (!self->isCurrent(weakAttempt.lock())) return;
            self->setPhase(Phase::installing(fraction));
        };
        // At once on the main thread, queued to it from any other.
        QMetaObject::invokeMethod(QCoreApplication::instance(), apply);
    };
    setProgressObservation(QObject::connect(installer, &MacOSInstaller::fractionCompletedChanged,
                                            installer, onChange, Qt::DirectConnection));
}

void MacInstaller::platformInstallerEnded(const std::shared_ptr<Attempt>& attempt,
                                          const std::optional<Error>& error) {
    if (error) return fail(*error);
    setProgressObservation(std::nullopt);
    try {
        // Cleared only after the engine reports success. If the write fails, the attempt fails
        // too, although the guest is installed.
        attempt->metadata.needsInstall = false;
        attempt->bundle.writeMetadata(attempt->metadata);
    } catch (const Error& writeError) {
        return fail(writeError);
    }
    // Reloaded only now, so that the library reads the bundle with its final settings.
    attempt->library.reload();
    // The caller still holds the attempt, so it lives until the callback returns.
    m_attempt.reset();
    setPhase(Phase::finished());
}

void MacInstaller::fail(const Error& error) {
    // Stopped first so that late progress is ignored; the report is written before listeners hear
    // of the failure.
    setProgressObservation(std::nullopt);
    install_failure::reportFailure(error);
    m_attempt.reset();
    setPhase(Phase::failed(install_failure::failureMessage(error)));
}
