#include "KVMAccess.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

KVMAccess kvmAccess(const QString& devicePath) {
    const int fd = ::open(QFile::encodeName(devicePath).constData(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return KVMAccess::usable;
    }
    // The node's permissions, or a sandbox or security module in the way: all say "not you".
    // Anything else (no node, no driver behind it) is a host without KVM.
    return errno == EACCES || errno == EPERM ? KVMAccess::denied : KVMAccess::absent;
}

std::optional<QString> kvmNotice(KVMAccess access, const QString& userName) {
    if (access != KVMAccess::denied) return std::nullopt;
    return QStringLiteral(
               "Virtual machines run slowly: you may not use KVM (/dev/kvm), so the processor is "
               "emulated. Add yourself to the kvm group (sudo adduser %1 kvm), then log out and "
               "back in.")
        .arg(userName.isEmpty() ? QStringLiteral("$USER") : userName);
}
