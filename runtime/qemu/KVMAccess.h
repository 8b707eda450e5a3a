#pragma once

#include <QString>

#include <optional>

/// What opening the kernel's virtualization device tells about this process's use of it.
enum class KVMAccess {
    usable,  ///< opened for reading and writing: machines run at full speed
    absent,  ///< no such device: the processor or the kernel offers none
    denied,  ///< the device is there but this user may not open it
};

/// Opens devicePath for reading and writing, as QEMU will, and closes it again.
KVMAccess kvmAccess(const QString& devicePath = QStringLiteral("/dev/kvm"));

/// Why machines run slowly and how the user can change that, when it is something they can
/// change (the device is there but closed to them); none otherwise. userName goes into the
/// command to run.
std::optional<QString> kvmNotice(KVMAccess access, const QString& userName);
