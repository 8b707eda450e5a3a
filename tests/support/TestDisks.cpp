/*
 * Builds small raw disk images by running command-line tools, and reads or changes bytes in them.
 * makeDisk sizes the file and has a partition table written into it, then formats and fills the
 * FAT volume as a separate file and copies it into place with patch, so nothing has to be mounted.
 * fatGeometry reads the boot sector back to work out where the FAT and its clusters lie.
 * unavailableReason tells beforehand whether the tools are there.
 */
#include "TestDisks.h"

#include <QFile>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <stdexcept>

namespace test_disks {
namespace {

// Returns an empty string when the tool is in neither place, which unavailableReason takes as
// missing.
QString tool(const QString& name) {
    // Partitioning tools live in sbin, which a user's PATH may leave out.
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty()) found = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"});
    return found;
}

void run(const QString& name, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    // Merged so that the exception's text holds what the tool wrote to either stream.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // mtools complains of a disk that is not a floppy's size unless told to let it be.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MTOOLS_SKIP_CHECK", "1");
    process.setProcessEnvironment(environment);
    process.start(tool(name), arguments);
    if (!process.waitForStarted()) throw std::runtime_error(name.toStdString() + " did not start");
    process.write(input);
    // Ends the tool's input; sfdisk reads its script up to this point.
    process.closeWriteChannel();
    process.waitForFinished(60000);
    // The exit status is tested as well because an exit code means nothing after a crash.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error(name.toStdString() +
                                 " failed: " + process.readAll().toStdString());
    }
}

qint64 fatSizeFor(int bits) {
    // Each just above the cluster count that makes mkfs.vfat choose that FAT.
    switch (bits) {
        case 12:
            return qint64{2} << 20;
        case 32:
            return qint64{40} << 20;
        // Also serves 0, so an unformatted partition gets 16 MiB.
        default:
            return qint64{16} << 20;
    }
}

}  // namespace

std::optional<QString> unavailableReason() {
    // Stops at the first tool not found and names only that one.
    for (const char* name : {"sfdisk", "mkfs.vfat", "mmd", "mcopy"})
        if (tool(name).isEmpty()) return QStringLiteral("%1 is missing").arg(name);
    return std::nullopt;
}

void makeDisk(const QString& path, const Layout& layout) {
    const qint64 partitionSize = fatSizeFor(layout.fatBits);
    const qint64 mib = qint64{1} << 20;
    // The lead, the partition, a Linux partition and room for the table's backup.
    const qint64 diskSize = mib + partitionSize + mib + mib;
    {
        // The inner block closes the file before sfdisk opens it. Resizing an empty file leaves it
        // sparse and reading as zeros; with FAT16 it is 1 + 16 + 1 + 1 = 19 MiB long.
        QFile disk(path);
        if (!disk.open(QIODevice::WriteOnly | QIODevice::Truncate) || !disk.resize(diskSize))
            throw std::runtime_error("the disk image could not be made: " +
                                     disk.errorString().toStdString());
    }
    if (layout.table != Layout::Table::none) {
        const bool gpt = layout.table == Layout::Table::gpt;
        // Counted in sectors of 512 bytes: start 2048 is 1 MiB and must agree with
        // firstPartitionOffset, and 16 MiB gives a size of 32768. The second partition names no
        // start, so sfdisk places it after the first.
        const QString script =
            QStringLiteral("label: %1\nstart=2048, size=%2, type=%3\nsize=2048, type=%4\n")
                .arg(gpt ? "gpt" : "dos")
                .arg(partitionSize / 512)
                .arg(gpt ? "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" : "ef")
                .arg(gpt ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4" : "83");
        run("sfdisk", {"--quiet", "--no-reread", "--no-tell-kernel", path}, script.toUtf8());
    }
    if (layout.fatBits == 0) return;

    QTemporaryDir work;
    const QString volume = work.filePath("volume.img");
    // -C makes the volume file itself, with its size given in KiB: 16384 for 16 MiB.
    QStringList format = {"-C", "-F", QString::number(layout.fatBits), "-n", "ESP"};
    // One sector a cluster: enough clusters for FAT32 on a small partition.
    if (layout.fatBits == 32)
        format << "-s"
               << "1";
    run("mkfs.vfat", format << volume << QString::number(partitionSize / 1024));
    const QString content = work.filePath("content");
    QFile bytes(content);
    if (!bytes.open(QIODevice::WriteOnly) || bytes.write("MZ boot loader") < 0)
        throw std::runtime_error("a file could not be written");
    bytes.close();
    // mmd fails on a folder that exists, so those made are remembered when files share a path.
    QSet<QString> folders;
    for (const QString& file : layout.files) {
        const QStringList parts = file.split('/');
        QString folder;
        // Leaves out the last part, the file's name. "EFI/debian/grubx64.efi" makes /EFI, then
        // /EFI/debian; a file at the top makes none.
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            folder += "/" + parts[i];
            if (folders.contains(folder)) continue;
            run("mmd", {"-i", volume, "::" + folder});
            folders.insert(folder);
        }
        run("mcopy", {"-i", volume, content, "::/" + file});
    }
    QFile source(volume);
    if (!source.open(QIODevice::ReadOnly)) throw std::runtime_error("the volume is gone");
    // Without a table the file system starts at the very beginning of the disk. The volume is
    // exactly the partition's size, so it doesn't run into the next one.
    patch(path, layout.table == Layout::Table::none ? 0 : firstPartitionOffset, source.readAll());
}

void patch(const QString& path, qint64 offset, const QByteArray& bytes) {
    QFile file(path);
    // ReadWrite keeps the rest of the image, where WriteOnly would empty the file. A short write
    // counts as a failure.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset) ||
        file.write(bytes) != bytes.size()) {
        throw std::runtime_error("the disk image could not be changed");
    }
}

QByteArray readAt(const QString& path, qint64 offset, qint64 length) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        throw std::runtime_error("the disk image could not be read");
    // Near the end of the file this returns fewer bytes than asked for, without throwing.
    return file.read(length);
}

// Reads at firstPartitionOffset, so it suits disks made with a table, not those whose file system
// starts at 0.
FatGeometry fatGeometry(const QString& path) {
    const QByteArray boot = readAt(path, firstPartitionOffset, 512);
    const auto* b = reinterpret_cast<const uchar*>(boot.constData());
    FatGeometry g;
    g.bytesPerSector = qFromLittleEndian<quint16>(b + 11);
    g.sectorsPerCluster = b[13];
    const qint64 reserved = qFromLittleEndian<quint16>(b + 14);
    const qint64 fats = b[16];
    const qint64 rootEntries = qFromLittleEndian<quint16>(b + 17);
    const quint16 fatSize16 = qFromLittleEndian<quint16>(b + 22);
    // FAT32 leaves the 16-bit size at zero and keeps the real one in a 32-bit field.
    const qint64 fatSectors = fatSize16 ? fatSize16 : qFromLittleEndian<quint32>(b + 36);
    // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries fill 32 sectors of
    // 512 bytes. FAT32 has none here, which gives 0.
    const qint64 rootSectors = (rootEntries * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
    g.fatOffset = firstPartitionOffset + reserved * g.bytesPerSector;
    g.dataOffset = g.fatOffset + (fats * fatSectors + rootSectors) * g.bytesPerSector;
    // FAT12 and FAT16 share a boot sector layout, so the type text that the formatter wrote tells
    // them apart.
    g.bits = fatSize16 == 0 ? 32 : boot.mid(54, 5) == "FAT12" ? 12 : 16;
    return g;
}

}  // namespace test_disks
