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

/// The device as far as the advice on it goes: who may use it, and what would let this user.
struct KVMDevice {
    QString path;
    KVMAccess access = KVMAccess::absent;
    QString owner;  ///< the node's owner, by name
    QString group;  ///< the node's group, by name
    bool groupIsRoot = false;
    unsigned mode = 0;  ///< the permission bits
    /// The user is in the node's group in the system's list but not in this session: joined
    /// since logging in.
    bool joinedSinceLogin = false;
    /// This process is in the node's group already.
    bool inGroup = false;
    /// A group named kvm exists, to give the device to.
    bool kvmGroupExists = false;
    /// With no device: the processor shows its virtualization extension (vmx or svm).
    bool processorHasVirtualization = false;
    /// The device opens but KVM stopped at the firmware's first instructions (KVMProbe).
    bool failsFirmware = false;
};

/// Looks at devicePath (and, with no device there, at the processor) for `userName`.
KVMDevice kvmDevice(const QString& devicePath, const QString& userName);

/// Why machines run slowly and what, if anything, makes them run at full speed; none when
/// they run at full speed. userName goes into the commands to run.
std::optional<QString> kvmNotice(const KVMDevice& device, const QString& userName);
