#include "VMBundle.h"

#include "BundleLayout.h"
#include "SafeFile.h"
#include "SavedStateRecords.h"
#include "VMError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <system_error>

namespace {

QString displayName(const QString& path) { return QDir(path).dirName(); }

std::optional<struct stat> statOf(const QString& path) {
    struct stat info;
    // A link could report any file of the host; only the bundle's own regular file counts.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info;
}

}  // namespace

QString VMBundle::filePath(const QString& fileName) const {
    return path() + QLatin1Char('/') + fileName;
}

void VMBundle::createDirectory() const {
    std::error_code ec;
    // With an error code the call does not throw std::filesystem errors, and a directory that
    // already exists is no failure.
    std::filesystem::create_directories(
        std::filesystem::path(QFile::encodeName(path()).toStdString()), ec);
    if (ec) {
        throw Error::fileSystem(
            QStringLiteral("The folder “%1” couldn't be created.").arg(displayName(path())),
            ec.value());
    }
}

QByteArray VMBundle::readFile(const QString& fileName) const {
    return safe_file::read(path(), fileName, maxFileSize);
}

void VMBundle::writeFile(const QString& fileName, const QByteArray& data) const {
    safe_file::write(path(), fileName, data);
}

VMMetadata VMBundle::readMetadata() const {
    return VMMetadata::decodeJSON(readFile(configFileName));
}

void VMBundle::writeMetadata(const VMMetadata& metadata) const {
    writeFile(configFileName, metadata.encodeJSON());
}

void VMBundle::createDiskImage(uint64_t sizeInBytes) const {
    const QByteArray disk = QFile::encodeName(filePath(diskFileName));
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and O_NONBLOCK keeps a FIFO
    // without a reader from blocking it. O_TRUNC empties an existing image, so the new size is
    // made up entirely of unwritten space.
    const int fd = ::open(disk.constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) throw VMError::diskCreationFailed(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info;
    // The open can still succeed on something like a device, which cannot serve as an image; this
    // is checked on the descriptor, so the name cannot be swapped in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw VMError::diskCreationFailed();
    }
    const QString action =
        QStringLiteral("The disk image “%1” couldn't be sized.").arg(diskFileName);
    // Extending without writing keeps the image sparse: it occupies space only as the guest writes.
    const bool tooLarge = sizeInBytes > uint64_t(std::numeric_limits<off_t>::max());
    // A size of 2^63 does not fit a signed 64-bit off_t and would turn negative in the cast, so it
    // is reported as EFBIG without calling ftruncate.
    const int result = tooLarge ? -1 : ::ftruncate(fd, off_t(sizeInBytes));
    // Taken before close(), which may overwrite errno; it has meaning only when the result is not
    // 0.
    const int truncateError = tooLarge ? EFBIG : errno;
    ::close(fd);
    if (result != 0) throw Error::fileSystem(action, truncateError);
}

bool VMBundle::hasSavedState() const {
    // A link is no state of ours: it could point anywhere on the host.
    const QFileInfo info(savedStatePath());
    return info.exists() || info.isSymLink();
}

FileDescriptor VMBundle::openSavedState() const {
    FileDescriptor state = safe_file::open(
        path(), savedStateFileName, true,
        QStringLiteral("The saved state of “%1” couldn't be opened.").arg(displayName(path())));
    if (!saved_state_records::isRecorded(state.get())) throw VMError::foreignSavedState();
    return state;
}

void VMBundle::removeSavedState() const {
    const auto failed = [this](int error) {
        return Error::fileSystem(
            QStringLiteral("The saved state of “%1” couldn't be removed.").arg(displayName(path())),
            error);
    };
    // Open while its name goes: a snapshot's memory can be the same file under a second name,
    // and that name keeps the record, under the change time the removal gives the file.
    std::optional<FileDescriptor> state;
    struct stat before {};
    try {
        if (safe_file::entry(path(), savedStateFileName) == safe_file::Entry::regularFile) {
            state = safe_file::open(path(), savedStateFileName, true);
            if (::fstat(state->get(), &before) != 0 ||
                !saved_state_records::isRecorded(state->get()))
                state.reset();
        }
    } catch (const Error&) {
        // Not a state of ours: nothing to forget.
    }
    for (const QString& name : {savedStateFileName, partialSavedStateFileName}) {
        const QByteArray file = QFile::encodeName(filePath(name));
        if (::unlink(file.constData()) != 0 && errno != ENOENT) throw failed(errno);
    }
    if (!state) return;
    // The state is gone whatever the record says: a record left behind names no file, and a
    // snapshot's memory that lost its record only counts as foreign, never as ours.
    try {
        struct stat after {};
        if (::fstat(state->get(), &after) == 0 && after.st_nlink > 0)
            saved_state_records::carryOver(FileStamp::of(before), state->get());
        else
            saved_state_records::forget(FileStamp::of(before));
    } catch (const Error& error) {
        qWarning("%s", qUtf8Printable(error.localizedDescription()));
    }
}

std::optional<uint64_t> VMBundle::diskLogicalSize() const {
    const auto info = statOf(filePath(diskFileName));
    if (!info) return std::nullopt;
    return uint64_t(info->st_size);
}

std::optional<uint64_t> VMBundle::diskAllocatedSize() const {
    const auto info = statOf(filePath(diskFileName));
    if (!info) return std::nullopt;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. For a sparse image this can be far below st_size.
    uint64_t total = uint64_t(info->st_blocks) * 512u;
    // With snapshots, what the disk holds is spread over the layers of its chain.
    const QString layers = filePath(snapshotsFolderName);
    struct stat folder;
    // lstat keeps a linked snapshots folder out of the sum, as its layers would lie outside the
    // bundle.
    if (::lstat(QFile::encodeName(layers).constData(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
        const QStringList names =
            QDir(layers).entryList({QStringLiteral("*.qcow2")}, QDir::Files | QDir::Hidden);
        for (const QString& name : names) {
            // Links to files pass the listing's filter but not statOf(), and a layer deleted since
            // the listing is skipped.
            if (const auto layer = statOf(layers + QLatin1Char('/') + name))
                total += uint64_t(layer->st_blocks) * 512u;
        }
    }
    return total;
}
