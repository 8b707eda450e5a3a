#include "SafeFile.h"
#include "SafeFileCreate.h"

#include "Error.h"
#include "VMError.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

namespace safe_file {

namespace {

/// Names a write gives its new file until the rename: hidden, and never a bundle file's name.
const QByteArray newFileMarker = ".halvern-new-";

QString folderName(const QString& folder) { return QDir(folder).dirName(); }

Error notRegular(const QString& fileName) {
    return Error(Error::fileDomain, EINVAL,
                 QStringLiteral("The file “%1” can't be used because it is a link or a special "
                                "file, not a regular file.")
                     .arg(fileName));
}

Error notPlainFolder(const QString& name, int error) {
    return Error(Error::fileDomain, error,
                 QStringLiteral("The folder “%1” can't be used because it is not a plain folder.")
                     .arg(name));
}

Error tooLarge(const QString& fileName, qint64 maxBytes) {
    return Error(Error::fileDomain, EFBIG,
                 QStringLiteral("The file “%1” couldn't be read because it is larger than %2 "
                                "bytes.")
                     .arg(fileName)
                     .arg(maxBytes));
}

/// The folder, refused when its own name is a symbolic link.
FileDescriptor openFolder(const QString& folder, const QString& action) {
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) throw notPlainFolder(folderName(folder), error);
        throw Error::fileSystem(action, error);
    }
    return FileDescriptor(fd);
}

/// The rest of an open regular file of `size` bytes (fstat's word), into `data`. A regular
/// file answers a read with less than asked only at its end, so once `size` bytes are in, a
/// short read ends it without the read that would answer nothing. The file can grow while it
/// is read: the buffer grows too, but never past the bound.
void readToEnd(int fd, qint64 size, const QString& fileName, qint64 maxBytes, QByteArray& data) {
    if (size > maxBytes) throw tooLarge(fileName, maxBytes);
    // One byte more than the size: a file that grew since fstat fills it and is read on.
    data.resize(qsizetype(size) + 1);
    qsizetype total = 0;
    for (;;) {
        if (total == data.size()) {
            if (total > maxBytes) throw tooLarge(fileName, maxBytes);
            data.resize(qsizetype(std::min<qint64>(qint64(total) * 2 + 4096, maxBytes + 1)));
        }
        const qsizetype wanted = data.size() - total;
        const ssize_t got = ::read(fd, data.data() + total, size_t(wanted));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Error::fileSystem(QStringLiteral("The file “%1” couldn't be read.").arg(fileName),
                                    errno);
        }
        total += got;
        if (got == 0 || (got < wanted && total >= size)) break;
    }
    if (total > maxBytes) throw tooLarge(fileName, maxBytes);
    data.truncate(total);
}

/// `path` ("subfolder/name") below the folder `parentFD`, opened with `flags` without
/// following a symbolic link anywhere on the way; -1 and errno when it cannot be.
int openBelow(int parentFD, const QByteArray& subfolder, const QByteArray& name,
              const QByteArray& path, int flags) {
    // openat2() does it in one call; kernels before 5.6 lack it and some sandboxes filter it.
    static std::atomic<bool> withoutOpenat2{false};
    if (!withoutOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = std::uint64_t(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, parentFD, path.constData(), &how, sizeof how);
        if (fd >= 0) return int(fd);
        if (errno == ENOSYS)
            withoutOpenat2.store(true, std::memory_order_relaxed);
        else if (errno != EPERM)
            return -1;
    }
    const int folder =
        ::openat(parentFD, subfolder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    const int fd = ::openat(folder, name.constData(), flags);
    const int error = errno;
    ::close(folder);
    errno = error;
    return fd;
}

/// Opens `fileName` in the folder only when it is a regular file, looking before opening so
/// that no device or FIFO is ever opened, and after, so that nothing swapped in between is used.
FileDescriptor openRegular(int folderFD, const QString& fileName, int accessMode,
                           const QString& action, struct stat* info) {
    const QByteArray name = QFile::encodeName(fileName);
    struct stat before;
    if (::fstatat(folderFD, name.constData(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        throw Error::fileSystem(action, errno);
    if (!S_ISREG(before.st_mode)) throw notRegular(fileName);
    const int fd = ::openat(folderFD, name.constData(),
                            accessMode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) throw notRegular(fileName);
        throw Error::fileSystem(action, error);
    }
    FileDescriptor file(fd);
    if (::fstat(fd, info) != 0) throw Error::fileSystem(action, errno);
    if (!S_ISREG(info->st_mode) || info->st_ino != before.st_ino || info->st_dev != before.st_dev)
        throw notRegular(fileName);
    return file;
}

bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool isNewFileName(const QByteArray& name) {
    return name.startsWith('.') && name.contains(newFileMarker);
}

QByteArray newFileName(const QByteArray& fileName) {
    return '.' + fileName + newFileMarker +
           QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

/// A new file in the folder under a hidden name. O_TMPFILE keeps it nameless while its data
/// is written, so a process killed meanwhile leaves nothing behind; the name it gets just
/// before the rename lives for microseconds.
std::pair<FileDescriptor, QByteArray> createNewFile(int folderFD, const QByteArray& fileName,
                                                    mode_t mode, const QString& action,
                                                    bool& named) {
    const int fd = ::openat(folderFD, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        named = false;
        return {FileDescriptor(fd), QByteArray()};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw Error::fileSystem(action, errno);
    // File systems without unnamed files: a named one, removed on every failure.
    for (;;) {
        const QByteArray name = newFileName(fileName);
        const int named_fd = ::openat(folderFD, name.constData(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (named_fd >= 0) {
            named = true;
            return {FileDescriptor(named_fd), name};
        }
        if (errno != EEXIST) throw Error::fileSystem(action, errno);
    }
}

}  // namespace

Entry entry(const QString& folder, const QString& fileName) {
    struct stat info;
    if (::lstat(QFile::encodeName(folder + QLatin1Char('/') + fileName).constData(), &info) != 0)
        return Entry::missing;
    return S_ISREG(info.st_mode) ? Entry::regularFile : Entry::other;
}

QByteArray read(const QString& folder, const QString& fileName, qint64 maxBytes) {
    const QString action = QStringLiteral("The file “%1” couldn't be opened.").arg(fileName);
    const FileDescriptor dir = openFolder(folder, action);
    struct stat info;
    const FileDescriptor file = openRegular(dir.get(), fileName, O_RDONLY, action, &info);
    QByteArray data;
    readToEnd(file.get(), info.st_size, fileName, maxBytes, data);
    return data;
}

namespace {

Error cannotOpen(const QString& fileName, int error) {
    return Error::fileSystem(QStringLiteral("The file “%1” couldn't be opened.").arg(fileName),
                             error);
}

}  // namespace

SubfolderFile lookInSubfolder(int parentFD, const QByteArray& subfolder, const QString& fileName) {
    SubfolderFile seen;
    if (::fstatat(parentFD, subfolder.constData(), &seen.folder, AT_SYMLINK_NOFOLLOW) != 0)
        throw cannotOpen(fileName, errno);
    if (!S_ISDIR(seen.folder.st_mode)) {
        throw notPlainFolder(QFile::decodeName(subfolder),
                             S_ISLNK(seen.folder.st_mode) ? ELOOP : ENOTDIR);
    }
    seen.fileName = fileName;
    seen.subfolder = subfolder;
    seen.name = QFile::encodeName(fileName);
    seen.path = subfolder + '/' + seen.name;
    // As openRegular: looked at first so that no device or FIFO is ever opened, and after
    // (readInSubfolder), so that nothing swapped in between is used. Should the subfolder
    // become a link in the meantime, this only looks through it; the open refuses it.
    if (::fstatat(parentFD, seen.path.constData(), &seen.file, AT_SYMLINK_NOFOLLOW) != 0)
        throw cannotOpen(fileName, errno);
    if (!S_ISREG(seen.file.st_mode)) throw notRegular(fileName);
    return seen;
}

void readInSubfolder(int parentFD, const SubfolderFile& seen, qint64 maxBytes, QByteArray& buffer) {
    const FileDescriptor file(openBelow(parentFD, seen.subfolder, seen.name, seen.path,
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid()) {
        if (errno == ELOOP) throw notRegular(seen.fileName);
        throw cannotOpen(seen.fileName, errno);
    }
    struct stat info;
    if (::fstat(file.get(), &info) != 0) throw cannotOpen(seen.fileName, errno);
    if (!S_ISREG(info.st_mode) || info.st_ino != seen.file.st_ino ||
        info.st_dev != seen.file.st_dev)
        throw notRegular(seen.fileName);
    readToEnd(file.get(), info.st_size, seen.fileName, maxBytes, buffer);
}

FileDescriptor open(const QString& folder, const QString& fileName, bool readOnly,
                    const QString& failure) {
    const QString action = failure.isEmpty()
                               ? QStringLiteral("The file “%1” couldn't be opened.").arg(fileName)
                               : failure;
    const FileDescriptor dir = openFolder(folder, action);
    struct stat info;
    FileDescriptor file =
        openRegular(dir.get(), fileName, readOnly ? O_RDONLY : O_RDWR, action, &info);
    // The descriptor goes to QEMU and other readers that expect ordinary blocking semantics;
    // read() needs no such care: a regular file never blocks.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

FileDescriptor create(const QString& folder, const QString& fileName) {
    const QString action = QStringLiteral("The file “%1” couldn't be created in the folder “%2”.")
                               .arg(fileName, folderName(folder));
    const FileDescriptor dir = openFolder(folder, action);
    const int fd = ::openat(dir.get(), QFile::encodeName(fileName).constData(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw Error::fileSystem(action, errno);
    return FileDescriptor(fd);
}

void write(const QString& folder, const QString& fileName, const QByteArray& data) {
    const QString action = QStringLiteral("The file “%1” couldn't be saved in the folder “%2”.")
                               .arg(fileName, folderName(folder));
    const FileDescriptor dir = openFolder(folder, action);
    const QByteArray name = QFile::encodeName(fileName);

    // The new file keeps the permissions of the one it replaces.
    mode_t mode = 0666;
    struct stat old;
    if (::fstatat(dir.get(), name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    }

    bool named = false;
    std::pair<FileDescriptor, QByteArray> created =
        createNewFile(dir.get(), name, mode, action, named);
    const FileDescriptor file = std::move(created.first);
    QByteArray newName = created.second;
    const auto fail = [&](int error) {
        if (named) ::unlinkat(dir.get(), newName.constData(), 0);
        throw Error::fileSystem(action, error);
    };
    if (named && ::fchmod(file.get(), mode) != 0) fail(errno);
    if (!writeAll(file.get(), data.constData(), data.size())) fail(errno);
    // The data must be on the disk before the name points at it: a crash after the rename
    // would otherwise leave an empty file under the old name.
    if (::fsync(file.get()) != 0) fail(errno);

    if (!named) {
        newName = newFileName(name);
        const QByteArray procPath = "/proc/self/fd/" + QByteArray::number(file.get());
        if (::linkat(AT_FDCWD, procPath.constData(), dir.get(), newName.constData(),
                     AT_SYMLINK_FOLLOW) != 0) {
            fail(errno);
        }
        named = true;
    }
    if (::renameat(dir.get(), newName.constData(), dir.get(), name.constData()) != 0) fail(errno);
    named = false;
    // The rename itself is made durable by syncing the folder. It has happened whatever this
    // reports, so a failure here (some file systems cannot sync folders) is not a failed write.
    ::fsync(dir.get());
}

void removeLeftovers(const QString& folder) {
    const FileDescriptor dir(::open(QFile::encodeName(folder).constData(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.isValid()) return;
    DIR* stream = ::fdopendir(::dup(dir.get()));
    if (!stream) return;
    while (const dirent* item = ::readdir(stream)) {
        if (isNewFileName(QByteArray(item->d_name))) ::unlinkat(dir.get(), item->d_name, 0);
    }
    ::closedir(stream);
}

bool isLeftover(const QString& fileName) { return isNewFileName(QFile::encodeName(fileName)); }

FileDescriptor openInstallerMedia(const QString& path) {
    const QString shown = QDir(path).dirName();
    if (!QDir::isAbsolutePath(path)) {
        throw Error(Error::fileDomain, EINVAL,
                    QStringLiteral("The installer “%1” can't be used because its path is not "
                                   "absolute.")
                        .arg(path));
    }
    const QString action = QStringLiteral("The installer “%1” couldn't be opened.").arg(shown);
    const QByteArray encoded = QFile::encodeName(path);
    struct stat before;
    if (::stat(encoded.constData(), &before) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw VMError::installerMediaMissing(path);
        throw Error::fileSystem(action, errno);
    }
    const auto refuse = [&] {
        return Error(Error::fileDomain, EINVAL,
                     QStringLiteral("The installer “%1” can't be used because it is neither a "
                                    "regular file nor a disk drive.")
                         .arg(shown));
    };
    if (!S_ISREG(before.st_mode) && !S_ISBLK(before.st_mode)) throw refuse();
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Error::fileSystem(action, errno);
    FileDescriptor file(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) throw Error::fileSystem(action, errno);
    if ((!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) || info.st_ino != before.st_ino ||
        info.st_dev != before.st_dev) {
        throw refuse();
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

}  // namespace safe_file
