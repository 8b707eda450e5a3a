#pragma once

#include "SafeFile.h"
#include "VMMetadata.h"

#include <QUrl>

#include <cstdint>
#include <optional>

/// Handle of one bundle directory (a local-file QUrl without a trailing slash).
/// Every path of the bundle derives from url; file operations run synchronously.
struct VMBundle {
    QUrl url;

    /// Stored in files: do not rename.
    static inline const QString configFileName = QStringLiteral("Config.json");
    static inline const QString diskFileName = QStringLiteral("Disk.img");
    static inline const QString nvramFileName = QStringLiteral("NVRAM");
    static inline const QString machineIdentifierFileName = QStringLiteral("MachineIdentifier");
    static inline const QString hardwareModelFileName = QStringLiteral("HardwareModel");
    static inline const QString auxiliaryStorageFileName = QStringLiteral("AuxiliaryStorage");
    static inline const QString extension = QStringLiteral("halvern");
    /// A suspended machine's memory and devices; present only while it is suspended.
    static inline const QString savedStateFileName = QStringLiteral("SavedState");
    /// Where a state being saved is written before it is complete; never read.
    static inline const QString partialSavedStateFileName = QStringLiteral("SavedState.partial");

    QString path() const { return url.toLocalFile(); }
    /// The path of a file directly inside the bundle.
    QString filePath(const QString& fileName) const;
    QUrl fileURL(const QString& fileName) const { return QUrl::fromLocalFile(filePath(fileName)); }
    QUrl configURL() const { return fileURL(configFileName); }
    QUrl diskURL() const { return fileURL(diskFileName); }

    /// Creates the directory (and missing parents). Linux file managers have no
    /// extension-hidden attribute, so the folder keeps its name as it is. Throws Error.
    void createDirectory() const;
    /// The settings and identifiers are a few hundred bytes; anything beyond this is not ours.
    static constexpr qint64 maxFileSize = 1 << 20;

    /// A regular file of the bundle, whole (links, special files and files over maxFileSize
    /// are refused). Throws Error.
    QByteArray readFile(const QString& fileName) const;
    /// Replaces a file of the bundle atomically: the old file stays when the write fails.
    /// Throws Error.
    void writeFile(const QString& fileName, const QByteArray& data) const;
    VMMetadata readMetadata() const;
    /// Replaces Config.json atomically. Throws Error.
    void writeMetadata(const VMMetadata& metadata) const;
    /// A sparse Disk.img of the full size. Throws VMError::diskCreationFailed when the file
    /// cannot be created, Error for the rest.
    void createDiskImage(uint64_t sizeInBytes) const;
    QString savedStatePath() const { return filePath(savedStateFileName); }
    /// The machine is suspended: its next start resumes from the saved state.
    bool hasSavedState() const;
    /// The saved state open for reading, to be resumed: only one this computer wrote and
    /// nothing changed since (VMError::foreignSavedState otherwise), and only a regular file
    /// (a FIFO or device would block or never end). Throws Error.
    FileDescriptor openSavedState() const;
    /// Removes the saved state and any partial one left by a save that never finished, so
    /// the next start boots afresh, and its record. Throws Error when the state stays.
    void removeSavedState() const;
    /// Logical size of Disk.img, fresh on every call; none when it cannot be read.
    std::optional<uint64_t> diskLogicalSize() const;
    /// Space Disk.img occupies on the volume (blocks × 512), fresh on every call.
    std::optional<uint64_t> diskAllocatedSize() const;

    friend bool operator==(const VMBundle&, const VMBundle&) = default;
};
