#include "SharedFolderOwner.h"

#include <QFile>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cstdint>

namespace shared_folder_owner {

namespace {

/// Stored in files (QEMU's names and layout, 32 bits little-endian): do not rename.
constexpr auto uidAttribute = "user.virtfs.uid";
constexpr auto gidAttribute = "user.virtfs.gid";

bool has(int fd, const char* name) { return ::fgetxattr(fd, name, nullptr, 0) >= 0; }

void set(int fd, const char* name, uint32_t id) {
    const unsigned char value[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16),
                                    uint8_t(id >> 24)};
    ::fsetxattr(fd, name, value, sizeof value, XATTR_CREATE);
}

}  // namespace

void giveToGuestUser(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // A chown in the guest writes both; either one there is the guest's choice.
    if (!has(fd, uidAttribute) && !has(fd, gidAttribute)) {
        set(fd, uidAttribute, guestUser);
        set(fd, gidAttribute, guestGroup);
    }
    ::close(fd);
}

}  // namespace shared_folder_owner
