#pragma once

#include "FirmwareLocator.h"
#include "HostResources.h"
#include "KVMProbe.h"
#include "QemuEmulator.h"
#include "QemuVirtualMachine.h"
#include "engine/Engine.h"

#include <QStringList>

#include <optional>

/// The engine on this host: QEMU with KVM when /dev/kvm is usable, TCG otherwise. Runs Linux
/// (generic EFI) machines; no Mac hardware exists here, so a restore image is recognised and
/// then offers no supported configuration.
class QemuEngine : public Engine {
public:
    struct Options {
        /// Where to look for the emulator; empty means PATH.
        QStringList emulatorSearchPaths;
        QStringList firmwareDirectories = FirmwareLocator::defaultDirectories();
        QemuVirtualMachine::Timing timing;
        /// The kernel's virtualization device; machines use it whenever it opens.
        QString kvmDevicePath = QStringLiteral("/dev/kvm");
    };

    QemuEngine() : QemuEngine(Options()) {}
    explicit QemuEngine(Options options);

    const QemuEmulator& emulator() const { return m_emulator; }

    ConfigurationLimits limits() const override { return m_limits; }
    std::optional<QString> performanceNotice() const override;
    void checkPerformance() override;
    void validate(const VirtualMachineConfiguration& configuration) const override;
    std::shared_ptr<VirtualMachine> makeVirtualMachine(
        const VirtualMachineConfiguration& configuration) override;
    DiskImageAttachment attachDiskImage(const QUrl& url, bool readOnly,
                                        bool userMedia = false) const override;
    EFIVariableStore createEFIVariableStore(const QUrl& url) const override;
    bool isSupported(const MacHardwareModel& model) const override;
    MacAuxiliaryStorage createMacAuxiliaryStorage(const QUrl& url,
                                                  const MacHardwareModel& model) const override;
    void loadRestoreImage(const QUrl& url, RestoreImageCompletion completion) override;
    std::unique_ptr<MacOSInstaller> makeMacOSInstaller(std::shared_ptr<VirtualMachine> machine,
                                                       const QUrl& restoreImageURL) override;

    /// The limits of a host: 1 to all usable CPUs, 128 MiB to all physical memory.
    static ConfigurationLimits limitsFor(const HostResources& host);

private:
    std::optional<QString> program() const;
    /// Throws when no suitable firmware is installed.
    Firmware firmware() const;
    /// The KVM check for this emulator and firmware; none when either is missing.
    std::optional<KVMProbe> kvmProbe() const;

    Options m_options;
    QemuEmulator m_emulator;
    ConfigurationLimits m_limits;
    FirmwareLocator m_firmwareLocator;
    /// Worked out when first asked (a machine's pane shows it): the program's start need not
    /// open the device and look up the user for it. Left empty while the KVM check's verdict
    /// is not known.
    mutable std::optional<std::optional<QString>> m_performanceNotice;
};
