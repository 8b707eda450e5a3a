#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// The QEMU system emulator for this host's architecture and how to drive it.
struct QemuEmulator {
    /// "x86_64" or "aarch64": the architecture name firmware descriptors use.
    QString architecture;
    /// e.g. "qemu-system-x86_64".
    QString programName;
    /// The machine type given to -machine ("q35", "virt").
    QString machineType;
    /// A versioned name of machineType, as firmware descriptors' machine patterns match it.
    QString versionedMachineName;
    /// The virtio display device that carries the scanout.
    QString graphicsDevice;

    /// For the architecture this program was built for.
    static QemuEmulator forHost();

    /// The emulator's path, or none when it is not installed. Searches searchPaths, or PATH
    /// when they are empty.
    std::optional<QString> findProgram(const QStringList& searchPaths = {}) const;
};
