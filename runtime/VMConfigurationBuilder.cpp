/*
 * Assembles the engine's description of a virtual machine from its bundle and settings, for Linux
 * and for macOS guests, and has the engine validate it before handing it out. The Linux path
 * creates the identifier and firmware variables when they are absent, then adds the installer,
 * disk, network and shared folder, checking the choices made on this computer for what reaches
 * outside the bundle. The macOS path takes a platform that has to be loaded first and writes no
 * platform files itself. Resetting the firmware is a separate operation that needs the bundle's
 * lock.
 */
#include "VMConfigurationBuilder.h"

#include "BundleLock.h"
#include "VMSnapshots.h"
#include "library/LocalChoices.h"
#include "library/SafeFile.h"
#include "library/VMBundle.h"
#include "library/VMError.h"

#include <QDir>
#include <QFileInfo>

namespace {

/// Read errors of the Mac platform files are not passed on: a file that cannot be read is
/// as good as missing.
std::optional<QByteArray> readIfPossible(const VMBundle& bundle, const QString& name) {
    try {
        return bundle.readFile(name);
    } catch (const Error&) {
        return std::nullopt;
    }
}

VMError unreadableIdentifier() {
    return VMError::firmwareSettingsUnusable(
        QStringLiteral("The machine identifier in “%1” can't be read.")
            .arg(VMBundle::machineIdentifierFileName));
}

// Creates an identifier only when nothing has that name. One that is present but unreadable or
// malformed ends in an error and is not replaced, since a new one would change the guest's
// identity; resetFirmwareSettings() is where that is done on request.
GenericMachineIdentifier loadOrCreateGenericMachineIdentifier(const VMBundle& bundle) {
    const QString name = VMBundle::machineIdentifierFileName;
    // Anything under the name, a link or a FIFO included, is read (and refused) rather than
    // written through.
    if (safe_file::entry(bundle.path(), name) != safe_file::Entry::missing) {
        QByteArray data;
        try {
            data = bundle.readFile(name);
        } catch (const Error& error) {
            throw VMError::firmwareSettingsUnusable(error.localizedDescription());
        }
        const auto identifier = GenericMachineIdentifier::fromDataRepresentation(data);
        if (!identifier) throw unreadableIdentifier();
        return *identifier;
    }
    GenericMachineIdentifier identifier;
    // Written before it is returned, so a failed write stops the build, and the guest never starts
    // with an identity that the next build would not find again.
    bundle.writeFile(name, identifier.dataRepresentation());
    return identifier;
}

/// The disk the guest sees is the newest state: with snapshots, the current overlay over its
/// layers.
DiskImageAttachment attachBundleDisk(const Engine& engine, const VMBundle& bundle) {
    const DiskImageAttachment current = VMSnapshots(bundle).currentDisk();
    // The engine is given only the address of the top file. Format and backing come from
    // VMSnapshots, which knows the layers, and replace whatever the engine filled in.
    DiskImageAttachment attachment = engine.attachDiskImage(current.url, false);
    attachment.format = current.format;
    attachment.backing = current.backing;
    return attachment;
}

SoundDevice makeSoundDevice() {
    // One output stream and no input, so the guest can play sound but gets no recording stream.
    return SoundDevice{{SoundStream{SoundStream::Direction::output, SoundStream::Sink::hostAudio}}};
}

ConsoleDevice makeSpiceConsoleDevice() {
    return ConsoleDevice{{ConsolePort{spiceAgentPortName, SpiceAgentAttachment{true}}}};
}

void setProcessorsAndMemory(VirtualMachineConfiguration& configuration, const Engine& engine,
                            const VMMetadata& metadata) {
    // Settings outside the engine's limits are adjusted, not refused, so the configuration may
    // differ from the metadata, which stays as it was.
    const ConfigurationLimits limits = engine.limits();
    configuration.cpuCount = limits.clampCPUCount(metadata.cpuCount);
    configuration.memorySize = limits.clampMemorySize(metadata.memorySizeInBytes);
}

const QString sharingDomain = QStringLiteral("Halvern.SharingError");
const QString installerDomain = QStringLiteral("Halvern.InstallerError");

/// The machine's folder as the guest's 9p device. A folder that is gone fails the start
/// rather than starting without it: the guest would write into its own disk what the user
/// expects to find on the host.
SharedDirectoryDevice sharedDirectory(const VMBundle& bundle, const VMMetadata& metadata) {
    // The caller must have checked that a shared folder is set; the optional is dereferenced
    // without a test.
    const SharedFolder& folder = *metadata.sharedFolder;
    // A relative path would depend on the working directory of whichever process starts the
    // machine.
    if (!QDir::isAbsolutePath(folder.path)) {
        throw Error(sharingDomain, 1,
                    QStringLiteral("The shared folder “%1” isn't a full path. Choose the folder "
                                   "again in Edit.")
                        .arg(folder.path));
    }
    // Asked before the folder is looked up on disk, so a path that came with the bundle and was
    // not chosen here is refused without revealing whether it exists.
    if (!local_choices::allowsSharedFolder(bundle.url, folder)) {
        throw Error(sharingDomain, 2,
                    QStringLiteral("“%1” would share the folder “%2”, which wasn't chosen for it "
                                   "on this computer. To share it, choose it again in Edit (or "
                                   "with halvernctl edit --share).")
                        .arg(metadata.name, folder.path));
    }
    // Also refuses a path that leads to a plain file. A link to a folder passes, because QFileInfo
    // follows links.
    if (!QFileInfo(folder.path).isDir()) {
        throw Error(sharingDomain, 3,
                    QStringLiteral("The shared folder “%1” doesn't exist. Connect it or choose "
                                   "another folder in Edit, then start again.")
                        .arg(folder.path));
    }
    return SharedDirectoryDevice{folder.path, shared_folder::mountTag, folder.readOnly};
}

void validate(const Engine& engine, const VirtualMachineConfiguration& configuration) {
    // A plain Error is turned into configurationInvalid with its text kept. The VMError handler
    // has to stand first, or the one for Error would wrap those as well.
    try {
        engine.validate(configuration);
    } catch (const VMError&) {
        throw;  // already says what to do
    } catch (const Error& error) {
        throw VMError::configurationInvalid(error.localizedDescription());
    }
}

}  // namespace

// The identifier and the firmware variables are settled before the installer and shared folder are
// checked. A build refused over one of those therefore leaves both files in the bundle, and the
// next build picks them up.
VirtualMachineConfiguration VMConfigurationBuilder::makeLinuxConfiguration(
    const QUrl& bundleURL, const VMMetadata& metadata) const {
    const VMBundle bundle{bundleURL};
    VirtualMachineConfiguration configuration;
    configuration.name = metadata.name;
    setProcessorsAndMemory(configuration, m_engine, metadata);

    configuration.platform = GenericPlatform{loadOrCreateGenericMachineIdentifier(bundle)};

    // The store is created only when nothing has that name. Calling createEFIVariableStore() on
    // every build would rebuild it and lose the guest's boot settings, which is just what
    // resetFirmwareSettings() uses it for.
    const QUrl nvramURL = bundle.fileURL(VMBundle::nvramFileName);
    configuration.bootLoader = EFIBootLoader{
        safe_file::entry(bundle.path(), VMBundle::nvramFileName) != safe_file::Entry::missing
            ? EFIVariableStore{nvramURL}
            : m_engine.createEFIVariableStore(nvramURL)};

    // Both conditions count: a path that is still in the settings after installation is ignored,
    // and the machine gets its own disk alone.
    if (metadata.needsInstall && metadata.installerMediaPath) {
        // Whatever the settings name would be read by the guest: only a file the user chose
        // for this machine is looked at at all.
        if (!local_choices::allowsInstaller(bundleURL, *metadata.installerMediaPath)) {
            throw Error(installerDomain, 1,
                        QStringLiteral("“%1” would start from the installer “%2”, which wasn't "
                                       "chosen for it on this computer. To use it, choose it in "
                                       "Edit (Installer ISO, Choose…) or with halvernctl edit "
                                       "NAME --iso PATH.")
                            .arg(metadata.name, *metadata.installerMediaPath));
        }
        // Checked here for its own sentences (a relative path, a FIFO, a missing file); the
        // engine opens it again under the same rules.
        safe_file::openInstallerMedia(*metadata.installerMediaPath);
        const QUrl installerURL = QUrl::fromLocalFile(*metadata.installerMediaPath);
        configuration.storageDevices.push_back(
            {StorageDevice::Bus::usbMassStorage,
             m_engine.attachDiskImage(installerURL, true, true)});
    }
    configuration.storageDevices.push_back(
        {StorageDevice::Bus::virtioBlock, attachBundleDisk(m_engine, bundle)});

    // A forward is a convenience: those not allowed here stay closed and the machine starts.
    configuration.networkDevices = {
        NetworkDevice{NetworkDevice::Attachment::nat,
                      local_choices::allowedForwards(bundleURL, metadata.portForwards)}};
    if (metadata.sharedFolder)
        configuration.sharedDirectories = {sharedDirectory(bundle, metadata)};
    configuration.graphicsDevices = {VirtioGraphicsDevice{
        {GraphicsScanout{metadata.displayWidthInPixels, metadata.displayHeightInPixels}}}};
    configuration.audioDevices = {makeSoundDevice()};
    configuration.keyboards = {KeyboardDevice{}};
    configuration.pointingDevices = {PointingDevice{}};
    configuration.consoleDevices = {makeSpiceConsoleDevice()};
    configuration.guestAgent = GuestAgentDevice{};

    // Has to stay after the last device is added, since whatever is set later would reach the
    // engine unchecked.
    validate(m_engine, configuration);
    return configuration;
}

// Absent, unreadable and undecodable files all end as missingBundleFile with the file's name.
// Unlike the Linux path, nothing is created in their place.
MacPlatform VMConfigurationBuilder::loadMacPlatform(const QUrl& bundleURL) const {
    const VMBundle bundle{bundleURL};

    const QString modelName = VMBundle::hardwareModelFileName;
    const auto modelData = readIfPossible(bundle, modelName);
    const auto model =
        modelData ? MacHardwareModel::fromDataRepresentation(*modelData) : std::nullopt;
    if (!model) throw VMError::missingBundleFile(modelName);
    // Comes before the identifier is read, so on a host that can't run this model the user learns
    // that first, even if the identifier is damaged too.
    if (!m_engine.isSupported(*model)) throw VMError::unsupportedHardwareModel();

    const QString identifierName = VMBundle::machineIdentifierFileName;
    const auto identifierData = readIfPossible(bundle, identifierName);
    const auto identifier = identifierData
                                ? MacMachineIdentifier::fromDataRepresentation(*identifierData)
                                : std::nullopt;
    if (!identifier) throw VMError::missingBundleFile(identifierName);

    // The auxiliary storage is only named here, not opened, so its absence does not show at this
    // point.
    return MacPlatform{*model, *identifier,
                       MacAuxiliaryStorage{bundle.fileURL(VMBundle::auxiliaryStorageFileName)}};
}

// Uses the platform as passed in, normally from loadMacPlatform(), and does not compare it with
// the bundle. An installer, port forwards or a shared folder in the metadata have no effect here.
VirtualMachineConfiguration VMConfigurationBuilder::makeMacConfiguration(
    const QUrl& bundleURL, const VMMetadata& metadata, const MacPlatform& platform) const {
    const VMBundle bundle{bundleURL};
    VirtualMachineConfiguration configuration;
    configuration.name = metadata.name;
    configuration.platform = platform;
    configuration.bootLoader = MacOSBootLoader{};
    setProcessorsAndMemory(configuration, m_engine, metadata);

    configuration.graphicsDevices = {MacGraphicsDevice{{MacGraphicsDisplay{
        metadata.displayWidthInPixels, metadata.displayHeightInPixels, metadata.pixelsPerInch}}}};
    configuration.storageDevices = {
        {StorageDevice::Bus::virtioBlock, attachBundleDisk(m_engine, bundle)}};
    configuration.networkDevices = {NetworkDevice{}};
    configuration.keyboards = {KeyboardDevice{}};
    configuration.pointingDevices = {PointingDevice{}};
    configuration.audioDevices = {makeSoundDevice()};

    validate(m_engine, configuration);
    return configuration;
}

void VMConfigurationBuilder::resetFirmwareSettings(const VMListing& listing) const {
    const VMBundle& bundle = listing.bundle;
    // Both kinds of guest keep their identifier under the same file name but in different formats.
    // Without this check, a Mac identifier that doesn't decode as a generic one would be
    // overwritten below.
    if (listing.metadata.guestOS != GuestOS::linux) {
        throw Error(VMError::errorDomain, int(VMError::Kind::firmwareSettingsUnusable),
                    QStringLiteral("The firmware settings of a macOS virtual machine can't be "
                                   "reset."));
    }
    // Not under a running machine's feet, in this program or another.
    const auto lock = BundleLock::tryAcquire(bundle.url);
    // The lock stays in a local variable until the function returns, so it covers both writes
    // below.
    if (!lock) {
        throw Error(VMError::errorDomain, int(VMError::Kind::firmwareSettingsUnusable),
                    QStringLiteral("The virtual machine “%1” is running. Its firmware settings "
                                   "can be reset once it has stopped.")
                        .arg(listing.metadata.name));
    }
    // Rebuilt even if the old store was fine. If this throws, the identifier has not been touched
    // yet.
    m_engine.createEFIVariableStore(bundle.fileURL(VMBundle::nvramFileName));
    const QString name = VMBundle::machineIdentifierFileName;
    // An identifier that is absent, unreadable or malformed gets a new one; one that decodes is
    // left alone.
    const auto data = readIfPossible(bundle, name);
    if (!data || !GenericMachineIdentifier::fromDataRepresentation(*data))
        bundle.writeFile(name, GenericMachineIdentifier().dataRepresentation());
}
