#include "BootLoaderProbe.h"

#include "BundleLayout.h"
#include "Error.h"
#include "SafeFile.h"
#include "VMBundle.h"

#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace boot_loader_probe {
namespace {

constexpr uint64_t diskSectorSize = 512;
// A table of more entries, or of entries of another size, is not one an installer writes.
constexpr uint32_t maxPartitionEntries = 128;
constexpr uint32_t partitionEntrySize = 128;
constexpr int maxSystemPartitions = 8;
// Below /EFI/: the vendor's folder, and one more for those that nest (Microsoft/Boot).
constexpr int maxFolderDepth = 3;
constexpr std::size_t maxSubfolders = 16;
constexpr int maxFoldersPerPartition = 64;
constexpr int maxEntriesPerFolder = 512;
// A backstop over all the other caps together.
constexpr int maxReads = 1 << 16;
constexpr std::size_t maxFatSectorSize = 4096;

// C12A7328-F81F-11D2-BA4B-00A0C93EC93B as it is stored: the first three fields little-endian.
constexpr unsigned char systemPartitionType[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                                   0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

uint16_t le16(const unsigned char* p) { return qFromLittleEndian<quint16>(p); }
uint32_t le32(const unsigned char* p) { return qFromLittleEndian<quint32>(p); }
uint64_t le64(const unsigned char* p) { return qFromLittleEndian<quint64>(p); }

/// The disk, read only within its size and within the read budget.
class Disk {
public:
    Disk(const Reader& read, uint64_t size) : m_read(read), m_size(size) {}

    bool read(uint64_t offset, void* into, std::size_t length) {
        if (offset > m_size || length > m_size - offset || m_reads >= maxReads) return false;
        ++m_reads;
        return m_read(offset, into, length);
    }

private:
    const Reader& m_read;
    uint64_t m_size;
    int m_reads = 0;
};

struct Partition {
    uint64_t offset;
    uint64_t size;
};

enum class Outcome { found, notFound, unreadable };

char upper(unsigned char c) { return char(c >= 'a' && c <= 'z' ? c - 32 : c); }

struct DirectoryEntry {
    /// The short name as stored: eight characters and three of extension, padded with spaces.
    unsigned char shortName[11];
    bool isFolder;
    uint32_t firstCluster;
    uint32_t size;

    /// Short names are stored in upper case; a lower-case flag only changes how they show.
    bool hasName(const char (&padded)[12]) const {
        for (std::size_t i = 0; i < 11; ++i)
            if (upper(shortName[i]) != padded[i]) return false;
        return true;
    }
    /// A long name's short form keeps the first three characters of its last extension.
    bool hasExtension(const char (&extension)[4]) const {
        for (std::size_t i = 0; i < 3; ++i)
            if (upper(shortName[8 + i]) != extension[i]) return false;
        return true;
    }
};

/// A FAT12, FAT16 or FAT32 file system within a partition.
class FatVolume {
public:
    /// False when the boot sector is not one of a FAT file system that fits its partition.
    bool open(Disk& disk, const Partition& partition) {
        m_disk = &disk;
        m_partition = partition;
        unsigned char boot[512];
        if (partition.size < sizeof boot || !disk.read(partition.offset, boot, sizeof boot))
            return false;
        if (boot[510] != 0x55 || boot[511] != 0xaa) return false;
        m_bytesPerSector = le16(boot + 11);
        m_sectorsPerCluster = boot[13];
        const uint32_t reserved = le16(boot + 14);
        const uint32_t fatCount = boot[16];
        const uint32_t rootEntries = le16(boot + 17);
        const uint64_t fatSectors = le16(boot + 22) ? le16(boot + 22) : le32(boot + 36);
        const uint64_t totalSectors = le16(boot + 19) ? le16(boot + 19) : le32(boot + 32);
        const bool sectorSizeValid = m_bytesPerSector == 512 || m_bytesPerSector == 1024 ||
                                     m_bytesPerSector == 2048 || m_bytesPerSector == 4096;
        const bool clusterSizeValid =
            m_sectorsPerCluster != 0 && (m_sectorsPerCluster & (m_sectorsPerCluster - 1)) == 0;
        if (!sectorSizeValid || !clusterSizeValid || reserved == 0 || fatCount == 0 ||
            fatCount > 4 || fatSectors == 0 || totalSectors == 0 ||
            totalSectors > partition.size / m_bytesPerSector) {
            return false;
        }
        m_rootSectors = (rootEntries * 32 + m_bytesPerSector - 1) / m_bytesPerSector;
        const uint64_t metadataSectors = reserved + fatCount * fatSectors + m_rootSectors;
        if (metadataSectors >= totalSectors) return false;
        m_clusterCount = (totalSectors - metadataSectors) / m_sectorsPerCluster;
        m_bits = m_clusterCount < 4085 ? 12 : m_clusterCount < 65525 ? 16 : 32;
        if ((m_bits == 32) != (rootEntries == 0)) return false;
        m_fatOffset = uint64_t(reserved) * m_bytesPerSector;
        m_fatBytes = fatSectors * m_bytesPerSector;
        m_rootOffset = m_fatOffset + fatCount * m_fatBytes;
        m_dataOffset = metadataSectors * m_bytesPerSector;
        m_rootCluster = m_bits == 32 ? le32(boot + 44) : 0;
        return true;
    }

    /// Calls `visit` with each entry of the folder starting at `cluster` (0: the root folder)
    /// until it returns true. False when the folder cannot be read to its end or is too long.
    template <typename Visit>
    bool forEachEntry(uint32_t cluster, Visit visit) {
        int entries = 0;
        bool done = false;
        const auto sector = [&](uint64_t offset) {
            std::array<unsigned char, maxFatSectorSize> bytes;
            if (!m_disk->read(m_partition.offset + offset, bytes.data(), m_bytesPerSector))
                return false;
            for (uint32_t at = 0; at < m_bytesPerSector && !done; at += 32) {
                const unsigned char* raw = bytes.data() + at;
                if (raw[0] == 0x00) {
                    done = true;
                    break;
                }
                if (++entries > maxEntriesPerFolder) return false;
                const unsigned char attributes = raw[11];
                // Deleted entries, pieces of long names, the volume's label, "." and "..".
                if (raw[0] == 0xe5 || (attributes & 0x0f) == 0x0f || (attributes & 0x08) != 0 ||
                    raw[0] == '.') {
                    continue;
                }
                DirectoryEntry entry;
                std::memcpy(entry.shortName, raw, sizeof entry.shortName);
                entry.isFolder = (attributes & 0x10) != 0;
                entry.firstCluster =
                    (m_bits == 32 ? uint32_t(le16(raw + 20)) << 16 : 0u) | le16(raw + 26);
                entry.size = le32(raw + 28);
                done = visit(entry);
            }
            return true;
        };

        if (cluster == 0 && m_bits != 32) {
            for (uint32_t i = 0; i < m_rootSectors && !done; ++i)
                if (!sector(m_rootOffset + uint64_t(i) * m_bytesPerSector)) return false;
            return true;
        }
        if (cluster == 0) cluster = m_rootCluster;
        // A chain that loops ends at the entry cap: every cluster holds at least a sector of
        // entries.
        for (;;) {
            if (!isDataCluster(cluster)) return false;
            const uint64_t first =
                m_dataOffset + uint64_t(cluster - 2) * m_sectorsPerCluster * m_bytesPerSector;
            for (uint32_t i = 0; i < m_sectorsPerCluster && !done; ++i)
                if (!sector(first + uint64_t(i) * m_bytesPerSector)) return false;
            if (done) return true;
            const std::optional<uint32_t> next = nextCluster(cluster);
            if (!next) return false;
            if (*next == endOfChain) return true;
            cluster = *next;
        }
    }

private:
    static constexpr uint32_t endOfChain = 0xffffffff;

    bool isDataCluster(uint32_t cluster) const {
        return cluster >= 2 && uint64_t(cluster) - 2 < m_clusterCount;
    }

    /// The cluster after `cluster`, endOfChain, or none for a free, bad or foreign value.
    std::optional<uint32_t> nextCluster(uint32_t cluster) {
        const uint64_t offset = m_bits == 12   ? uint64_t(cluster) + cluster / 2
                                : m_bits == 16 ? uint64_t(cluster) * 2
                                               : uint64_t(cluster) * 4;
        const std::size_t width = m_bits == 32 ? 4 : 2;
        if (offset + width > m_fatBytes) return std::nullopt;
        unsigned char bytes[4] = {};
        if (!m_disk->read(m_partition.offset + m_fatOffset + offset, bytes, width))
            return std::nullopt;
        uint32_t value = 0;
        uint32_t firstEnd = 0;
        if (m_bits == 12) {
            value = cluster % 2 ? le16(bytes) >> 4 : le16(bytes) & 0x0fffu;
            firstEnd = 0x0ff8;
        } else if (m_bits == 16) {
            value = le16(bytes);
            firstEnd = 0xfff8;
        } else {
            value = le32(bytes) & 0x0fffffffu;
            firstEnd = 0x0ffffff8;
        }
        if (value >= firstEnd) return endOfChain;
        if (!isDataCluster(value)) return std::nullopt;
        return value;
    }

    Disk* m_disk = nullptr;
    Partition m_partition{};
    uint32_t m_bytesPerSector = 0;
    uint32_t m_sectorsPerCluster = 0;
    int m_bits = 0;
    uint64_t m_clusterCount = 0;
    uint64_t m_fatOffset = 0;
    uint64_t m_fatBytes = 0;
    uint64_t m_rootOffset = 0;
    uint32_t m_rootSectors = 0;
    uint64_t m_dataOffset = 0;
    uint32_t m_rootCluster = 0;
};

/// Looks for a boot loader below /EFI/ of one volume.
class BootLoaderSearch {
public:
    explicit BootLoaderSearch(FatVolume& volume) : m_volume(volume) {}

    Outcome run() {
        std::optional<uint32_t> efi;
        const bool read = m_volume.forEachEntry(0, [&](const DirectoryEntry& entry) {
            if (!entry.isFolder || !entry.hasName("EFI        ")) return false;
            efi = entry.firstCluster;
            return true;
        });
        if (!read) return Outcome::unreadable;
        if (!efi) return Outcome::notFound;
        return search(*efi, 1);
    }

private:
    Outcome search(uint32_t cluster, int depth) {
        // First cluster 0 names the root folder: a folder that holds itself.
        if (cluster == 0 || ++m_folders > maxFoldersPerPartition) return Outcome::unreadable;
        std::array<uint32_t, maxSubfolders> subfolders;
        std::size_t subfolderCount = 0;
        bool tooMany = false;
        bool found = false;
        const bool read = m_volume.forEachEntry(cluster, [&](const DirectoryEntry& entry) {
            if (!entry.isFolder) {
                // An empty file is what an installer cut short leaves behind.
                found = entry.size > 0 && entry.hasExtension("EFI");
                return found;
            }
            if (depth < maxFolderDepth) {
                if (subfolderCount == subfolders.size())
                    tooMany = true;
                else
                    subfolders[subfolderCount++] = entry.firstCluster;
            }
            return false;
        });
        if (found) return Outcome::found;
        if (!read || tooMany) return Outcome::unreadable;
        Outcome outcome = Outcome::notFound;
        for (std::size_t i = 0; i < subfolderCount; ++i) {
            const Outcome inner = search(subfolders[i], depth + 1);
            if (inner == Outcome::found) return inner;
            if (inner == Outcome::unreadable) outcome = inner;
        }
        return outcome;
    }

    FatVolume& m_volume;
    int m_folders = 0;
};

Outcome searchSystemPartition(Disk& disk, const Partition& partition) {
    FatVolume volume;
    if (!volume.open(disk, partition)) return Outcome::unreadable;
    return BootLoaderSearch(volume).run();
}

}  // namespace

Finding probe(const Reader& read, uint64_t diskSize) {
    Disk disk(read, diskSize);
    const uint64_t diskSectors = diskSize / diskSectorSize;
    unsigned char header[512];
    if (!disk.read(diskSectorSize, header, sizeof header)) return Finding::unknown;
    if (std::memcmp(header, "EFI PART", 8) != 0) return Finding::unknown;
    // The checksums are not looked at: they guard against decay, not against a disk made to
    // mislead, and every value is bounded here anyway.
    const uint32_t headerSize = le32(header + 12);
    const uint64_t entriesLBA = le64(header + 72);
    const uint32_t entryCount = le32(header + 80);
    const uint32_t entrySize = le32(header + 84);
    if (headerSize < 92 || headerSize > sizeof header || entriesLBA < 2 ||
        entriesLBA >= diskSectors || entryCount > maxPartitionEntries ||
        entrySize != partitionEntrySize) {
        return Finding::unknown;
    }
    int systemPartitions = 0;
    bool anyUnreadable = false;
    for (uint32_t i = 0; i < entryCount && systemPartitions < maxSystemPartitions; ++i) {
        unsigned char entry[partitionEntrySize];
        if (!disk.read(entriesLBA * diskSectorSize + uint64_t(i) * entrySize, entry, sizeof entry))
            return Finding::unknown;
        if (std::memcmp(entry, systemPartitionType, sizeof systemPartitionType) != 0) continue;
        ++systemPartitions;
        const uint64_t first = le64(entry + 32);
        const uint64_t last = le64(entry + 40);
        if (first < 2 || first > last || last >= diskSectors) {
            anyUnreadable = true;
            continue;
        }
        const Partition partition{first * diskSectorSize, (last - first + 1) * diskSectorSize};
        switch (searchSystemPartition(disk, partition)) {
            case Outcome::found:
                return Finding::bootLoader;
            case Outcome::unreadable:
                anyUnreadable = true;
                break;
            case Outcome::notFound:
                break;
        }
    }
    if (systemPartitions == 0 || anyUnreadable) return Finding::unknown;
    return Finding::none;
}

Finding probeRawImage(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return Finding::unknown;
    const Reader read = [fd](uint64_t offset, void* into, std::size_t length) {
        auto* bytes = static_cast<unsigned char*>(into);
        while (length > 0) {
            const ssize_t count = ::pread(fd, bytes, length, off_t(offset));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            bytes += count;
            offset += uint64_t(count);
            length -= std::size_t(count);
        }
        return true;
    };
    return probe(read, uint64_t(info.st_size));
}

Finding probeBundleDisk(const VMBundle& bundle) {
    Finding finding = Finding::unknown;
    try {
        const FileDescriptor disk = safe_file::open(bundle.path(), VMBundle::diskFileName, true);
        finding = probeRawImage(disk.get());
        if (finding == Finding::none &&
            safe_file::entry(bundle.path(), snapshotsFolderName) != safe_file::Entry::missing) {
            finding = Finding::unknown;
        }
    } catch (const Error&) {
        // No disk to read: the allocation decides, as for any disk that says nothing.
    }
    return finding;
}

}  // namespace boot_loader_probe
