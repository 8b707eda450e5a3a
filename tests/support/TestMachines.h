#pragma once

// Machine bundles for tests, written with the library's own file operations.

#include "library/VMListing.h"
#include "runtime/engine/Devices.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace test_machines {

/// The settings of a small Linux machine: 1 CPU, 256 MiB, 1280 × 720.
VMMetadata linuxMetadata(const QString& name, std::optional<QString> installerPath = std::nullopt,
                         bool needsInstall = true);

/// A bundle "<name>.halvern" in folder with Config.json and a sparse Disk.img, its installer
/// chosen on this computer as at creation; throws Error.
VMListing makeMachine(const QString& folder, const VMMetadata& metadata,
                      uint64_t diskSize = uint64_t{64} << 20);

/// Runs a qemu-io command on a disk as the guest sees it, every layer named explicitly; true
/// when it succeeded (a "read -P" that finds other bytes fails).
bool qemuIo(const DiskImageAttachment& disk, const QString& command);

}  // namespace test_machines
