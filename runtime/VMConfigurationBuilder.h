#pragma once

#include "engine/Engine.h"
#include "engine/VirtualMachineConfiguration.h"
#include "library/VMListing.h"
#include "library/VMMetadata.h"

#include <QUrl>

/// Turns a machine's bundle and settings into a validated engine configuration. Keeps no
/// state: every call reads the bundle afresh. A Linux machine gets its "MachineIdentifier" and
/// "NVRAM" on its first build. Failures are thrown as Error (VMError for the system's own);
/// nothing written before a failure is rolled back. Runs on the caller's thread.
class VMConfigurationBuilder {
public:
    explicit VMConfigurationBuilder(const Engine& engine) : m_engine(engine) {}

    VirtualMachineConfiguration makeLinuxConfiguration(const QUrl& bundleURL,
                                                       const VMMetadata& metadata) const;
    /// The Mac platform from "HardwareModel", "MachineIdentifier" and "AuxiliaryStorage".
    MacPlatform loadMacPlatform(const QUrl& bundleURL) const;
    VirtualMachineConfiguration makeMacConfiguration(const QUrl& bundleURL,
                                                     const VMMetadata& metadata,
                                                     const MacPlatform& platform) const;

    /// Rebuilds a stopped Linux machine's firmware files: "NVRAM" from the firmware's template,
    /// and a new "MachineIdentifier" when the one there cannot be read (a readable one is kept:
    /// it is the guest's identity). Throws Error, also while the machine runs anywhere.
    void resetFirmwareSettings(const VMListing& listing) const;

private:
    const Engine& m_engine;
};
