#include "VMBundle.h"

#include "VMError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace {

QString displayName(const QString& path) {
    return QDir(path).dirName();
}

std::optional<struct stat> statOf(const QString& path) {
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

}  // namespace

QString VMBundle::filePath(const QString& fileName) const {
    return path() + QLatin1Char('/') + fileName;
}

void VMBundle::createDirectory() const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path()).toStdString()), ec);
    if (ec) {
        throw Error::fileSystem(
            QStringLiteral("The folder “%1” couldn't be created.").arg(displayName(path())), ec.value());
    }
}

QByteArray VMBundle::readFile(const QString& fileName) const {
    QFile file(filePath(fileName));
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error::fileDevice(QStringLiteral("The file “%1” couldn't be opened.").arg(fileName),
                                file);
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw Error::fileDevice(QStringLiteral("The file “%1” couldn't be read.").arg(fileName),
                                file);
    }
    return data;
}

void VMBundle::writeFile(const QString& fileName, const QByteArray& data) const {
    QSaveFile file(filePath(fileName));
    const QString action = QStringLiteral("The file “%1” couldn't be saved in the folder “%2”.")
                               .arg(fileName, displayName(path()));
    if (!file.open(QIODevice::WriteOnly)) throw Error::fileDevice(action, file);
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        throw Error::fileDevice(action, file);
    }
    // commit() flushes to disk and renames over the old file: readers see the old or the new one.
    if (!file.commit()) throw Error::fileDevice(action, file);
}

VMMetadata VMBundle::readMetadata() const { return VMMetadata::decodeJSON(readFile(configFileName)); }

void VMBundle::writeMetadata(const VMMetadata& metadata) const {
    writeFile(configFileName, metadata.encodeJSON());
}

void VMBundle::createDiskImage(uint64_t sizeInBytes) const {
    const QByteArray disk = QFile::encodeName(filePath(diskFileName));
    const int fd = ::open(disk.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw VMError::diskCreationFailed();
    const QString action = QStringLiteral("The disk image “%1” couldn't be sized.").arg(diskFileName);
    // Extending without writing keeps the image sparse: it occupies space only as the guest writes.
    const bool tooLarge = sizeInBytes > uint64_t(std::numeric_limits<off_t>::max());
    const int result = tooLarge ? -1 : ::ftruncate(fd, off_t(sizeInBytes));
    const int truncateError = tooLarge ? EFBIG : errno;
    ::close(fd);
    if (result != 0) throw Error::fileSystem(action, truncateError);
}

bool VMBundle::hasSavedState() const {
    // A link is no state of ours: it could point anywhere on the host.
    const QFileInfo info(savedStatePath());
    return info.exists() || info.isSymLink();
}

void VMBundle::removeSavedState() const {
    for (const QString& name : {savedStateFileName, partialSavedStateFileName}) {
        const QByteArray file = QFile::encodeName(filePath(name));
        if (::unlink(file.constData()) != 0 && errno != ENOENT) {
            throw Error::fileSystem(QStringLiteral("The saved state of “%1” couldn't be removed.")
                                        .arg(displayName(path())),
                                    errno);
        }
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
    return uint64_t(info->st_blocks) * 512u;
}
