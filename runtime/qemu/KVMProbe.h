#pragma once

#include <QString>

#include <chrono>
#include <optional>

/// Whether KVM runs the firmware's first instructions on this host. A device that opens is not
/// enough: a host can offer a KVM that fails on them (a paravirtual one in a cloud sandbox
/// reports an internal error at the firmware's start), and QEMU then stops the guest for good
/// with a black screen. The emulator is started once with the firmware alone and asked for
/// the guest's state until `watch` has passed since its monitor came up. The verdict is kept for
/// the rest of the boot in Halvern's private runtime folder, so one start a boot pays for the look.
struct KVMProbe {
    QString program;       ///< the emulator
    QString machineType;   ///< as given to -machine
    QString firmwarePath;  ///< the firmware's code, read-only
    std::chrono::milliseconds watch{500};
    /// The bundle lock's descriptor when a machine's start looks, or -1: the emulator holds
    /// the lock as well, as every child of a start does, until it has ended.
    int heldLock = -1;

    bool runsFirmware() const;
    /// The verdict kept this boot, without looking: none when no start has looked yet.
    std::optional<bool> keptVerdict() const;
};
