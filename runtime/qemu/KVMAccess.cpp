/*
 * Finds out whether this process can use the KVM device and, when it can't, words a notice with
 * the remedy. kvmAccess() tries to open the device; kvmDevice() adds the facts that explain a
 * refusal (owner, mode, groups) or, for an absent device, whether the processor shows
 * virtualization. kvmNotice() then decides from that record and the user name alone, going from
 * the narrowest cause to the most general, so the order of its cases matters.
 */
#include "KVMAccess.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

namespace {

/// Read and write for the group.
constexpr unsigned groupReadWrite = S_IRGRP | S_IWGRP;
constexpr unsigned othersReadWrite = S_IROTH | S_IWOTH;

// Asks for the groups this process really carries, which are set at login and do not follow later
// changes to the group database. The effective group is checked on its own because getgroups()
// need not include it.
bool inThisSession(gid_t group) {
    if (::getegid() == group) return true;
    // A size of zero only returns the count. Should the second call fail, it gives -1 and the loop
    // does not run.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(std::size_t(count), 0);
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[std::size_t(i)] == group) return true;
    return false;
}

// Asks the group database, unlike inThisSession(). A user's primary group is recorded in the
// account entry and often not in the member list, so both are looked at.
bool listsUser(const group& entry, const QByteArray& user) {
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (user == *member) return true;
    if (const passwd* account = ::getpwnam(user.constData()))
        return account->pw_gid == entry.gr_gid;
    return false;
}

bool processorShowsVirtualization() {
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (!cpuinfo.open(QIODevice::ReadOnly)) return false;
    // Multiline mode lets ^ match at each line's start, not just the text's. The word boundaries
    // want the whole flag: "svm" matches, "svm_lock" alone does not, since an underscore counts as
    // part of a word.
    static const QRegularExpression flag(QStringLiteral("^flags\\s*:.*\\b(vmx|svm)\\b"),
                                         QRegularExpression::MultilineOption);
    return flag.match(QString::fromLatin1(cpuinfo.readAll())).hasMatch();
}

// Without a name, the shell fills in $USER when the suggested command is run.
QString user(const QString& userName) {
    return userName.isEmpty() ? QStringLiteral("$USER") : userName;
}

}  // namespace

KVMAccess kvmAccess(const QString& devicePath) {
    // Opened for reading and writing, because permission bits alone would not show a sandbox's
    // refusal.
    const int fd = ::open(QFile::encodeName(devicePath).constData(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return KVMAccess::usable;
    }
    // The node's permissions, or a sandbox or security module in the way: all say "not you".
    // Anything else (no node, no driver behind it) is a host without KVM.
    return errno == EACCES || errno == EPERM ? KVMAccess::denied : KVMAccess::absent;
}

KVMDevice kvmDevice(const QString& devicePath, const QString& userName) {
    KVMDevice device;
    device.path = devicePath;
    device.access = kvmAccess(devicePath);
    // There is no node to describe, so the owner, mode and group fields stay as they were
    // initialised.
    if (device.access == KVMAccess::absent) {
        device.processorHasVirtualization = processorShowsVirtualization();
        return device;
    }
    struct stat info;
    if (::stat(QFile::encodeName(devicePath).constData(), &info) != 0) return device;
    // Drops the file type and keeps the permission bits: a character device's 020660 becomes 0660.
    device.mode = info.st_mode & 07777;
    const passwd* owner = ::getpwuid(info.st_uid);
    device.owner = owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(info.st_uid);
    device.groupIsRoot = info.st_gid == 0;
    device.inGroup = inThisSession(info.st_gid);
    if (const group* entry = ::getgrgid(info.st_gid)) {
        device.group = QString::fromLocal8Bit(entry->gr_name);
        // The database lists the user but this process lacks the group: the membership is newer
        // than the login session.
        device.joinedSinceLogin = !device.inGroup && listsUser(*entry, userName.toLocal8Bit());
    } else {
        device.group = QString::number(info.st_gid);
    }
    // Looked up only after the entry above has been copied from, since getgrnam() may overwrite
    // the storage getgrgid() returned.
    device.kvmGroupExists = ::getgrnam("kvm") != nullptr;
    return device;
}

// Returns none only for a usable device that does not fail firmware; otherwise the sentence says
// why the processor is emulated.
std::optional<QString> kvmNotice(const KVMDevice& device, const QString& userName) {
    const QString slowly = QStringLiteral("Virtual machines run slowly: ");
    switch (device.access) {
        case KVMAccess::usable:
            // kvmDevice() does not fill in failsFirmware, so this case depends on the record's
            // holder having set it.
            if (!device.failsFirmware) return std::nullopt;
            return slowly + QStringLiteral(
                                "KVM (%1) opens but stops at a virtual machine’s first "
                                "instructions, as in some cloud sandboxes and nested virtual "
                                "machines, so the processor is emulated. Only the host this "
                                "computer runs on can change that.")
                                .arg(device.path);
        case KVMAccess::absent:
            if (device.processorHasVirtualization) {
                return slowly + QStringLiteral(
                                    "the processor has virtualization, but the kernel offers no "
                                    "KVM (%1 doesn’t exist), so the processor is emulated. Load "
                                    "its module (sudo modprobe kvm_intel, or kvm_amd); should "
                                    "that fail, switch virtualization on in the computer’s "
                                    "firmware settings.")
                                    .arg(device.path);
            }
            return slowly + QStringLiteral(
                                "this computer offers no KVM (%1 doesn’t exist), so the "
                                "processor is emulated. Switch the processor’s virtualization "
                                "(VT-x or AMD-V) on in the computer’s firmware settings; in a "
                                "virtual machine, its host must offer nested virtualization.")
                                .arg(device.path);
        case KVMAccess::denied:
            break;
    }
    // Both bits are needed: 0660 grants the group access, 0640 does not. Root's group is left out,
    // so that nobody is told to join it.
    const bool groupGrants =
        (device.mode & groupReadWrite) == groupReadWrite && !device.groupIsRoot;
    // Open to everyone or to a group this process is in, and still refused: not a matter of
    // permissions the user can change.
    if ((device.mode & othersReadWrite) == othersReadWrite || (groupGrants && device.inGroup)) {
        return slowly + QStringLiteral(
                            "%1 is open to you, yet this program may not use it (a sandbox or a "
                            "security module stands in the way), so the processor is emulated. "
                            "Run Halvern outside the sandbox, or let it use %1.")
                            .arg(device.path);
    }
    // Comes before the general group case, which would tell a user who is already a member to join
    // again.
    if (groupGrants && device.joinedSinceLogin) {
        return slowly + QStringLiteral(
                            "you joined the %1 group, which may use KVM (%2), after you logged "
                            "in, so the processor is emulated. Log out and back in.")
                            .arg(device.group, device.path);
    }
    // The group has access and the user is not in it, so joining is enough and the device's mode
    // can stay.
    if (groupGrants) {
        return slowly + QStringLiteral(
                            "you may not use KVM (%3), so the processor is emulated. Add "
                            "yourself to the %2 group (sudo adduser %1 %2), then log out and "
                            "back in.")
                            .arg(user(userName), device.group, device.path);
    }
    // Joining the device's group would not help: it must be opened to a group first.
    const QString group =
        device.groupIsRoot || device.group.isEmpty() ? QStringLiteral("kvm") : device.group;
    // The chgrp in the command fails for a group that does not exist, so kvm is created first
    // where it is missing; otherwise this adds nothing.
    const QString create = group == QStringLiteral("kvm") && !device.kvmGroupExists
                               ? QStringLiteral("sudo groupadd --system kvm && ")
                               : QString();
    // For a node root:root with mode 0600, the suggested group is kvm and the mode is printed in
    // octal, padded to four digits. The values go in together, so a percent sign inside one is not
    // taken for a marker.
    return slowly +
           QStringLiteral(
               "only %1 may use KVM (%2 is %1:%3, mode %4), so the processor is emulated, and "
               "joining a group does not help. An administrator can open it to the %5 group and "
               "add you to it: %6sudo chgrp %5 %2 && sudo chmod 0660 %2 && sudo adduser %7 %5 "
               "(a udev rule, KERNEL==\"kvm\", GROUP=\"%5\", MODE=\"0660\", keeps this across "
               "restarts), then log out and back in.")
               .arg(device.owner, device.path, device.group,
                    QStringLiteral("%1").arg(device.mode, 4, 8, QLatin1Char('0')), group, create,
                    user(userName));
}
