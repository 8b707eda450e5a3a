#pragma once

#include "BootLoader.h"
#include "Devices.h"
#include "Platform.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

/// Everything a machine is made of, independent of the engine that runs it. A plain value:
/// the engine validates it (Engine::validate) and makes a machine from it.
struct VirtualMachineConfiguration {
    /// What the host calls the machine (process lists, display clients); the guest never
    /// sees it. Any text.
    QString name;
    std::optional<std::variant<GenericPlatform, MacPlatform>> platform;
    std::optional<std::variant<EFIBootLoader, MacOSBootLoader>> bootLoader;
    int64_t cpuCount = 0;
    uint64_t memorySize = 0;
    /// In boot order: the first device that boots is used.
    std::vector<StorageDevice> storageDevices;
    std::vector<NetworkDevice> networkDevices;
    std::vector<GraphicsDevice> graphicsDevices;
    std::vector<KeyboardDevice> keyboards;
    std::vector<PointingDevice> pointingDevices;
    std::vector<SoundDevice> audioDevices;
    std::vector<ConsoleDevice> consoleDevices;
    std::vector<SharedDirectoryDevice> sharedDirectories;
    /// The descriptor of the bundle's lock (BundleLock) held for this machine, or -1: the
    /// machine's process holds it too, so the lock is free only once that process has ended,
    /// even when the program that started it is killed first.
    int heldLock = -1;
    std::optional<GuestAgentDevice> guestAgent;

    friend bool operator==(const VirtualMachineConfiguration&,
                           const VirtualMachineConfiguration&) = default;
};

/// The CPU and memory an engine accepts on this host.
struct ConfigurationLimits {
    int64_t minimumCPUCount = 1;
    int64_t maximumCPUCount = 1;
    uint64_t minimumMemorySize = 0;
    uint64_t maximumMemorySize = 0;

    /// The request clamped into the limits: the lower bound first, then the upper one.
    int64_t clampCPUCount(int64_t requested) const;
    uint64_t clampMemorySize(uint64_t requested) const;

    friend bool operator==(const ConfigurationLimits&, const ConfigurationLimits&) = default;
};
