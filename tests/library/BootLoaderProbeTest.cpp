/*
 * Builds disk images with test_disks, damages chosen bytes in some of them, and compares what
 * boot_loader_probe::probeRawImage finds with the expected Finding. One table drives it: a row
 * gives a layout, an optional damage function and the result, and the loop makes the disk, damages
 * the finished image and then probes it. The damage functions write at fixed offsets in the GPT
 * header, the first partition entry and the FAT boot sector, so they rely on the layout makeDisk
 * produces.
 */
#include "TestDisks.h"
#include "library/BootLoaderProbe.h"
#include "library/SafeFile.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

namespace {

using boot_loader_probe::Finding;
using Table = test_disks::Layout::Table;

// Turns a finding into a word, so that a failed EXPECT_STREQ prints names and not numbers.
const char* nameOf(Finding finding) {
    switch (finding) {
        case Finding::bootLoader:
            return "bootLoader";
        case Finding::none:
            return "none";
        case Finding::unknown:
            break;
    }
    return "unknown";
}

// GPT and FAT store their numbers little-endian, so patches go through this conversion and come
// out the same on a host of either byte order.
QByteArray le32(quint32 value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray le64(quint64 value) {
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// With sectors of 512 bytes the GPT header fills sector 1 and the entries begin at sector 2, which
// is 2 * 512 = 1024.
constexpr qint64 gptHeader = 512;
constexpr qint64 firstEntry = 1024;

// A folder whose chain leads back to itself and whose entries never end: a reader that trusts
// the chain walks it for ever.
void loopTheEfiFolder(const QString& path) {
    const test_disks::FatGeometry fat = test_disks::fatGeometry(path);
    // The patch below writes a two-byte table entry, which fits FAT16 only.
    ASSERT_EQ(fat.bits, 16);
    // The first folder made takes the first cluster.
    ASSERT_EQ(test_disks::readAt(path, fat.clusterOffset(2), 11), QByteArray(".          "));
    // Entry 2 of the table starts at byte 2 * 2 = 4. Its new value is 2, so the folder's cluster
    // names itself as the next one.
    test_disks::patch(path, fat.fatOffset + 2 * 2, QByteArray("\x02\x00", 2));
    // A first byte of 0xe5 marks a deleted entry, and with no zero byte left nothing ends the
    // folder: the reader goes on to the next cluster, the same one.
    test_disks::patch(path, fat.clusterOffset(2),
                      QByteArray(int(fat.sectorsPerCluster * fat.bytesPerSector), '\xe5'));
}

class BootLoaderProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = test_disks::unavailableReason())
            FAIL() << reason->toStdString() << " (scripts/install-deps.sh installs it)";
    }

    static Finding probe(const QString& path) {
        const QFileInfo info(path);
        const FileDescriptor fd = safe_file::open(info.absolutePath(), info.fileName(), true);
        return boot_loader_probe::probeRawImage(fd.get());
    }

    QTemporaryDir folder;
};

TEST_F(BootLoaderProbeTest, AnInstalledSystemIsToldByTheBootLoaderOnItsSystemPartition) {
    struct Case {
        const char* what;
        test_disks::Layout layout;
        // Empty for a disk left as made; the loop tests it first, because calling an empty
        // std::function throws.
        std::function<void(const QString&)> damage;
        Finding expected;
    };
    const QStringList debian = {"EFI/debian/grub.cfg", "EFI/debian/grubx64.efi",
                                "EFI/debian/shimx64.efi"};
    const Case cases[] = {
        {"an empty disk", {Table::none, 0, {}}, {}, Finding::unknown},
        {"a system partition not yet formatted", {Table::gpt, 0, {}}, {}, Finding::unknown},
        {"an empty system partition", {Table::gpt, 16, {}}, {}, Finding::none},
        {"a system partition with its folder but no loader yet",
         {Table::gpt, 16, {"EFI/debian/grub.cfg"}},
         {},
         Finding::none},
        {"a loader outside /EFI/", {Table::gpt, 16, {"shellx64.efi"}}, {}, Finding::none},
        {"Debian's loaders, FAT16", {Table::gpt, 16, debian}, {}, Finding::bootLoader},
        {"Debian's loaders, FAT12", {Table::gpt, 12, debian}, {}, Finding::bootLoader},
        {"Debian's loaders, FAT32", {Table::gpt, 32, debian}, {}, Finding::bootLoader},
        {"only the removable path",
         {Table::gpt, 32, {"EFI/BOOT/BOOTX64.EFI"}},
         {},
         Finding::bootLoader},
        {"a loader one folder deeper",
         {Table::gpt, 16, {"EFI/Microsoft/Boot/bootmgfw.efi"}},
         {},
         Finding::bootLoader},
        {"an MBR disk", {Table::mbr, 16, debian}, {}, Finding::unknown},
        {"a huge partition count",
         {Table::gpt, 16, debian},
         [](const QString& path) { test_disks::patch(path, gptHeader + 80, le32(0xffffffff)); },
         Finding::unknown},
        {"an entry size other than 128",
         {Table::gpt, 16, debian},
         [](const QString& path) { test_disks::patch(path, gptHeader + 84, le32(0x10000)); },
         Finding::unknown},
        {"entries past the disk's end",
         {Table::gpt, 16, debian},
         [](const QString& path) {
             // The value counts sectors: 2^62 * 512 is 2^71, which overflows 64 bits, so a byte
             // offset computed before the range check would wrap round to 0.
             test_disks::patch(path, gptHeader + 72, le64(quint64(1) << 62));
         },
         Finding::unknown},
        {"a partition past the disk's end",
         {Table::gpt, 16, debian},
         [](const QString& path) { test_disks::patch(path, firstEntry + 40, le64(~quint64(0))); },
         Finding::unknown},
        {"a boot sector with no sectors in a cluster",
         {Table::gpt, 16, debian},
         [](const QString& path) {
             test_disks::patch(path, test_disks::firstPartitionOffset + 13, QByteArray(1, '\0'));
         },
         Finding::unknown},
        {"a file system larger than its partition",
         {Table::gpt, 16, debian},
         [](const QString& path) {
             // FAT uses the 16-bit sector count at offset 19 unless it is zero. Clearing it makes
             // the huge 32-bit count at offset 32 the one that applies.
             test_disks::patch(path, test_disks::firstPartitionOffset + 19, QByteArray(2, '\0'));
             test_disks::patch(path, test_disks::firstPartitionOffset + 32, le32(0x7fffffff));
         },
         Finding::unknown},
        {"a folder's chain in a loop",
         {Table::gpt, 16, {"EFI/debian/grub.cfg"}},
         loopTheEfiFolder,
         Finding::unknown},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file of its own for each case, from disk1.img on, so no damage carries over.
        const QString path = folder.filePath(QStringLiteral("disk%1.img").arg(++index));
        test_disks::makeDisk(path, c.layout);
        if (c.damage) c.damage(path);
        EXPECT_STREQ(nameOf(probe(path)), nameOf(c.expected));
    }
}

}  // namespace
