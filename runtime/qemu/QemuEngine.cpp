/*
 * Turns a virtual machine configuration into a QEMU machine on this host, and refuses one that
 * QEMU cannot run here. Callers validate a configuration first and then ask for the machine: the
 * command line built later takes platform, boot loader and display variants for granted that only
 * validation establishes. Whether the machine uses KVM is decided anew when it is made, from the
 * device and from a firmware probe whose verdict is kept on disk for the boot. The notice about
 * slow machines is cached in memory and dropped whenever a new probe could change it. Requests
 * that need Mac hardware end in one shared error.
 */
#include "QemuEngine.h"

#include "KVMAccess.h"
#include "KVMProbe.h"
#include "QemuErrors.h"
#include "QemuFileDescriptors.h"
#include "SharedFolderOwner.h"
#include "engine/DiskImageFile.h"
#include "library/SafeFile.h"
#include "library/VMError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 64 bits wide, so products such as 128 * MiB are computed in the same type as the memory sizes
// they are compared with.
constexpr uint64_t MiB = uint64_t{1} << 20;
// A display larger than this is no display QEMU's virtio GPU offers.
constexpr int64_t maximumDisplaySide = 16384;

constexpr int engineErrorCode = 2;

Error engineError(const QString& description) {
    return qemu_errors::make(engineErrorCode, description);
}

Error noMacHardware() {
    return engineError(QStringLiteral("macOS can't run on this computer: it has no Mac hardware."));
}

QString fileName(const QUrl& url) { return QFileInfo(url.toLocalFile()).fileName(); }

// Asks the account database for the real user id and falls back to USER when there is no entry.
// getpwuid returns storage that a later call may overwrite, so the name is copied out at once.
QString userName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : qEnvironmentVariable("USER");
}

/// The console ports QEMU can offer: the display agent's, under a name without syntax.
void validateConsoles(const std::vector<ConsoleDevice>& consoles) {
    // The port name goes into QEMU's virtserialport option as it stands, without optionValue, so a
    // name with a comma must be refused here: "a,b" would otherwise begin a new option.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    int agentPorts = 0;
    for (const ConsoleDevice& console : consoles) {
        for (const ConsolePort& port : console.ports) {
            if (!port.attachment || !plainName.match(port.name).hasMatch()) {
                throw engineError(
                    QStringLiteral("Only a display agent port can be attached to "
                                   "the virtual machine's console."));
            }
            // Counted over all consoles together: two consoles with one agent port each are
            // refused just like one console with two.
            ++agentPorts;
        }
    }
    if (agentPorts > 1) {
        throw engineError(
            QStringLiteral("The virtual machine can have only one display agent "
                           "port."));
    }
}

// No display at all is accepted. A device that passes is a virtio one with exactly one scanout,
// which the command line relies on when it calls std::get and reads the first scanout's size.
void validateGraphics(const std::vector<GraphicsDevice>& devices) {
    if (devices.size() > 1) {
        throw engineError(QStringLiteral("The virtual machine can have only one display."));
    }
    for (const GraphicsDevice& device : devices) {
        const auto* virtio = std::get_if<VirtioGraphicsDevice>(&device);
        if (!virtio) throw noMacHardware();
        if (virtio->scanouts.size() != 1) {
            throw engineError(
                QStringLiteral("The virtual machine's display needs exactly one "
                               "screen."));
        }
        const GraphicsScanout& scanout = virtio->scanouts.front();
        // Both ends are allowed: 1 and 16384 pass, 0 and 16385 do not.
        if (scanout.widthInPixels < 1 || scanout.heightInPixels < 1 ||
            scanout.widthInPixels > maximumDisplaySide ||
            scanout.heightInPixels > maximumDisplaySide) {
            throw engineError(QStringLiteral("The display size %1 × %2 is not supported; each "
                                             "side must be between 1 and %3 pixels.")
                                  .arg(scanout.widthInPixels)
                                  .arg(scanout.heightInPixels)
                                  .arg(maximumDisplaySide));
        }
    }
}

// Host ports must be distinct across all network devices, since they share the host's loopback
// address. Guest ports may repeat: host ports 2222 and 2223 can both lead to guest port 22.
void validateNetwork(const std::vector<NetworkDevice>& devices) {
    std::vector<std::pair<PortForward::Protocol, uint16_t>> seen;
    for (const NetworkDevice& device : devices) {
        for (const PortForward& forward : device.portForwards) {
            if (forward.hostPort == 0 || forward.guestPort == 0)
                throw engineError(QStringLiteral(
                    "A port forward needs a host and a guest port from 1 to 65535."));
            // The protocol is part of the key, so TCP 2222 and UDP 2222 can stand side by side
            // while a second TCP 2222 is refused.
            const auto key = std::pair(forward.protocol, forward.hostPort);
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
                throw engineError(QStringLiteral("Port %1 (%2) is forwarded more than once.")
                                      .arg(forward.hostPort)
                                      .arg(port_forward::protocolName(forward.protocol).toUpper()));
            }
            seen.push_back(key);
        }
    }
}

// Tags are compared over all the folders, and must be plain because they enter QEMU's mount_tag
// option without escaping. The path needs no such pattern, as its commas are doubled, but it must
// be absolute and name an existing folder.
void validateSharedDirectories(const std::vector<SharedDirectoryDevice>& directories) {
    static const QRegularExpression plainTag(QStringLiteral("^[A-Za-z0-9._-]{1,31}$"));
    QStringList tags;
    for (const SharedDirectoryDevice& directory : directories) {
        if (!plainTag.match(directory.tag).hasMatch() || tags.contains(directory.tag))
            throw engineError(
                QStringLiteral("Each shared folder needs a plain, distinct mount tag."));
        tags << directory.tag;
        if (!QDir::isAbsolutePath(directory.path) || !QFileInfo(directory.path).isDir()) {
            throw engineError(
                QStringLiteral("The shared folder “%1” doesn't exist.").arg(directory.path));
        }
    }
}

/// QEMU has no Mac installer: an installation here ends at once with the reason.
class UnavailableMacOSInstaller : public MacOSInstaller {
public:
    double fractionCompleted() const override { return 0; }
    // The completion runs from the event loop, after install has returned. With this object as the
    // timer's context, an installer destroyed before then never calls it.
    void install(Completion completion) override {
        QTimer::singleShot(0, this,
                           [completion = std::move(completion)] { completion(noMacHardware()); });
    }
};

}  // namespace

// The locator reads m_options, not the parameter, which has been moved from by then; m_options
// must therefore stay declared before m_firmwareLocator in the class.
QemuEngine::QemuEngine(Options options)
    : m_options(std::move(options)),
      m_emulator(QemuEmulator::forHost()),
      m_limits(limitsFor(HostResources::current())),
      m_firmwareLocator(m_options.firmwareDirectories) {}

// None when the emulator or the firmware is missing, as there is nothing to run. The verdict's key
// is computed from these fields, so the notice and the start must both build their probe here to
// find the same verdict.
std::optional<KVMProbe> QemuEngine::kvmProbe() const {
    const auto emulator = program();
    const auto found =
        m_firmwareLocator.find(m_emulator.architecture, m_emulator.versionedMachineName);
    if (!emulator || !found) return std::nullopt;
    return KVMProbe{*emulator, m_emulator.machineType, found->executablePath};
}

// The cache has two levels: the outer optional tells whether the answer is known, the inner one
// whether there is anything to say. A machine at full speed is thus remembered as a known "no
// notice" and not looked at again.
std::optional<QString> QemuEngine::performanceNotice() const {
    if (m_performanceNotice) return *m_performanceNotice;
    KVMDevice device = kvmDevice(m_options.kvmDevicePath, userName());
    if (device.access == KVMAccess::usable) {
        const auto probe = kvmProbe();
        // Only reads the kept verdict and never starts the emulator, so asking for the notice does
        // not wait for a probe.
        const std::optional<bool> verdict = probe ? probe->keptVerdict() : std::nullopt;
        // Not known until a start (or checkPerformance) has looked: asked again next time.
        if (!verdict) return std::nullopt;
        device.failsFirmware = !*verdict;
    }
    m_performanceNotice = kvmNotice(device, userName());
    return *m_performanceNotice;
}

void QemuEngine::checkPerformance() {
    if (kvmAccess(m_options.kvmDevicePath) != KVMAccess::usable) return;
    // Can block for seconds while the emulator runs, unless a verdict is already kept. The result
    // is not needed here: runsFirmware stores it, and the next performanceNotice reads it from
    // there.
    if (const auto probe = kvmProbe()) probe->runsFirmware();
    m_performanceNotice.reset();
}

// The upper memory limit never falls below the lower one: a host reporting 64 MiB gets a range of
// 128 to 128 MiB.
ConfigurationLimits QemuEngine::limitsFor(const HostResources& host) {
    return ConfigurationLimits{1, host.usableCPUCount, 128 * MiB,
                               std::max(host.physicalMemorySize, 128 * MiB)};
}

std::optional<QString> QemuEngine::program() const {
    return m_emulator.findProgram(m_options.emulatorSearchPaths);
}

// Looks the firmware up at each call, so a package installed while the program runs is found the
// next time.
Firmware QemuEngine::firmware() const {
    const auto found =
        m_firmwareLocator.find(m_emulator.architecture, m_emulator.versionedMachineName);
    if (!found) {
        throw engineError(
            QStringLiteral("No EFI firmware for QEMU was found. Install the %1 "
                           "package.")
                .arg(m_emulator.architecture == "aarch64" ? "qemu-efi-aarch64" : "ovmf"));
    }
    return *found;
}

// Throws at the first rule that fails and returns nothing otherwise. The checks on platform and
// boot loader come first because the later steps dereference both and take the EFI loader out of
// its variant.
void QemuEngine::validate(const VirtualMachineConfiguration& configuration) const {
    if (!program())
        throw qemu_errors::emulatorNotInstalled(engineErrorCode, m_emulator.programName);
    if (!configuration.platform || !configuration.bootLoader)
        throw engineError(QStringLiteral("The virtual machine has no platform or boot loader."));
    if (std::holds_alternative<MacPlatform>(*configuration.platform) ||
        std::holds_alternative<MacOSBootLoader>(*configuration.bootLoader)) {
        throw noMacHardware();
    }

    const Firmware firmware = this->firmware();
    const QUrl nvram = std::get<EFIBootLoader>(*configuration.bootLoader).variableStore.url;
    const FileDescriptor store = openVariableStore(nvram);
    struct stat info;
    // The size is taken from the opened descriptor, so it belongs to the very file that was
    // opened. It must equal the template's size exactly; a store made from a firmware with a
    // differently sized template is refused.
    if (::fstat(store.get(), &info) != 0 || uint64_t(info.st_size) != firmware.nvramTemplateSize) {
        throw VMError::firmwareSettingsUnusable(
            QStringLiteral("The EFI variable store “%1” does not fit the installed firmware.")
                .arg(fileName(nvram)));
    }

    if (configuration.cpuCount < m_limits.minimumCPUCount ||
        configuration.cpuCount > m_limits.maximumCPUCount) {
        throw engineError(QStringLiteral("The number of CPUs (%1) must be between %2 and %3.")
                              .arg(configuration.cpuCount)
                              .arg(m_limits.minimumCPUCount)
                              .arg(m_limits.maximumCPUCount));
    }
    if (configuration.memorySize < m_limits.minimumMemorySize ||
        configuration.memorySize > m_limits.maximumMemorySize) {
        // The division rounds down for the message only: a size one byte short of 128 MiB is
        // refused and shown as 127 MiB.
        throw engineError(QStringLiteral("The memory size (%1 MiB) must be between %2 MiB and "
                                         "%3 MiB.")
                              .arg(configuration.memorySize / MiB)
                              .arg(m_limits.minimumMemorySize / MiB)
                              .arg(m_limits.maximumMemorySize / MiB));
    }
    for (const StorageDevice& device : configuration.storageDevices) {
        checkDiskImageOpenable(device.attachment);
    }
    validateGraphics(configuration.graphicsDevices);
    validateConsoles(configuration.consoleDevices);
    validateNetwork(configuration.networkDevices);
    validateSharedDirectories(configuration.sharedDirectories);
}

// Expects a validated configuration and does not check it again. The call can block while the
// firmware probe runs, which happens when no verdict is kept for this boot, emulator and firmware.
std::shared_ptr<VirtualMachine> QemuEngine::makeVirtualMachine(
    const VirtualMachineConfiguration& configuration) {
    QemuLaunch launch;
    launch.emulator = m_emulator;
    // Asked again at each start: access granted since (an ACL, a new group) is used at once.
    launch.useKVM = kvmAccess(m_options.kvmDevicePath) == KVMAccess::usable;
    // Validation found the firmware; should it have gone since, the start reports it.
    if (const auto found =
            m_firmwareLocator.find(m_emulator.architecture, m_emulator.versionedMachineName)) {
        launch.firmware = *found;
        // A KVM that opens but cannot run the firmware would leave the guest stopped on a
        // black screen: such a host runs machines emulated, like one without KVM.
        if (launch.useKVM) {
            if (auto probe = kvmProbe()) {
                // Set before runsFirmware, so that an emulator started for the probe holds the
                // bundle lock too.
                probe->heldLock = configuration.heldLock;
                launch.useKVM = probe->runsFirmware();
                // The machine's pane tells why it runs slowly from now on.
                if (!launch.useKVM) m_performanceNotice.reset();
            }
        }
    }
    // Read-only shares are left as they are, since the guest writes nothing there.
    for (const SharedDirectoryDevice& directory : configuration.sharedDirectories)
        if (!directory.readOnly) shared_folder_owner::giveToGuestUser(directory.path);
    return std::make_shared<QemuVirtualMachine>(configuration, program(), launch, m_options.timing);
}

// Checks the image when it is attached, so a bad one is reported then; validate repeats the check,
// as the file can change in between.
DiskImageAttachment QemuEngine::attachDiskImage(const QUrl& url, bool readOnly,
                                                bool userMedia) const {
    const DiskImageAttachment attachment{url, readOnly, userMedia};
    checkDiskImageOpenable(attachment);
    return attachment;
}

EFIVariableStore QemuEngine::createEFIVariableStore(const QUrl& url) const {
    const Firmware firmware = this->firmware();
    const QString action =
        QStringLiteral("The EFI variable store “%1” couldn't be created.").arg(fileName(url));
    QFile templateFile(firmware.nvramTemplatePath);
    if (!templateFile.open(QIODevice::ReadOnly)) throw Error::fileDevice(action, templateFile);
    const QByteArray contents = templateFile.readAll();
    // readAll returns whatever it got and does not itself signal a failure, so the error is
    // checked before a truncated template could become a store.
    if (templateFile.error() != QFileDevice::NoError) throw Error::fileDevice(action, templateFile);
    const QFileInfo store(url.toLocalFile());
    safe_file::write(store.absolutePath(), store.fileName(), contents);
    return EFIVariableStore{url};
}

bool QemuEngine::isSupported(const MacHardwareModel&) const { return false; }

MacAuxiliaryStorage QemuEngine::createMacAuxiliaryStorage(const QUrl&,
                                                          const MacHardwareModel&) const {
    throw noMacHardware();
}

// Each path calls the completion once, with either an image or an error. The lambda captures no
// engine, so it may run after the engine is gone.
void QemuEngine::loadRestoreImage(const QUrl& url, RestoreImageCompletion completion) {
    // Answered from the event loop, as a load that takes time would be.
    QTimer::singleShot(0, [url, completion = std::move(completion)] {
        QFile file(url.toLocalFile());
        if (!file.open(QIODevice::ReadOnly)) {
            completion(std::nullopt,
                       Error::fileDevice(QStringLiteral("The restore image “%1” couldn't be "
                                                        "opened.")
                                             .arg(fileName(url)),
                                         file));
            return;
        }
        // An IPSW is a zip archive: it starts with a local file header.
        if (file.read(4) != QByteArrayLiteral("PK\x03\x04")) {
            // A file shorter than four bytes ends here as well, because the read returns fewer
            // bytes than the signature has.
            completion(std::nullopt,
                       engineError(QStringLiteral("The file “%1” is not a macOS restore image "
                                                  "(IPSW).")
                                       .arg(fileName(url))));
            return;
        }
        // Only the signature has been looked at; the archive's contents are not examined.
        completion(MacOSRestoreImage{url, std::nullopt}, std::nullopt);
    });
}

// Succeeds whatever it is given; the refusal arrives through the installer's completion.
std::unique_ptr<MacOSInstaller> QemuEngine::makeMacOSInstaller(std::shared_ptr<VirtualMachine>,
                                                               const QUrl&) {
    return std::make_unique<UnavailableMacOSInstaller>();
}
