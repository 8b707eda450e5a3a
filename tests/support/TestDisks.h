#pragma once

// Small raw disk images as installers leave them, made with Debian's partitioning and FAT tools
// (sfdisk from fdisk, mkfs.vfat from dosfstools, mtools).

#include <QString>
#include <QStringList>

#include <optional>

namespace test_disks {

struct Layout {
    enum class Table { none, gpt, mbr };
    Table table = Table::gpt;
    /// The FAT of the first partition (the EFI system partition on a GPT disk): 12, 16 or 32;
    /// 0 leaves the partition unformatted.
    int fatBits = 16;
    /// Files written into that file system, by path ("EFI/debian/grubx64.efi"), each holding a
    /// few bytes.
    QStringList files;
};

/// Why disks cannot be made here (a missing tool), or none.
std::optional<QString> unavailableReason();

/// Writes a sparse raw image at `path`: the table with its first partition at 1 MiB, just
/// large enough for the file system, then a Linux partition of 1 MiB. Throws
/// std::runtime_error with the failing tool's output.
void makeDisk(const QString& path, const Layout& layout);

/// Where the first partition starts.
inline constexpr qint64 firstPartitionOffset = qint64{1} << 20;

/// Overwrites bytes of the file at `offset`. Throws std::runtime_error.
void patch(const QString& path, qint64 offset, const QByteArray& bytes);
/// The bytes of the file at `offset`. Throws std::runtime_error.
QByteArray readAt(const QString& path, qint64 offset, qint64 length);

/// Where things are in the FAT at firstPartitionOffset, from its boot sector.
struct FatGeometry {
    qint64 bytesPerSector = 0;
    qint64 sectorsPerCluster = 0;
    qint64 fatOffset = 0;  // on the disk
    qint64 dataOffset = 0;
    int bits = 0;

    qint64 clusterOffset(qint64 cluster) const {
        return dataOffset + (cluster - 2) * sectorsPerCluster * bytesPerSector;
    }
};
FatGeometry fatGeometry(const QString& path);

}  // namespace test_disks
