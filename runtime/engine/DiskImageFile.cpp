/*
 * Turns a disk image attachment into an open descriptor and decodes the few qcow2 header fields
 * needed here. Layers and the openability check both go through openDiskImage, so one set of rules
 * covers them. The header is read through the same descriptor that is returned, not by opening the
 * path again.
 */
#include "DiskImageFile.h"

#include "library/Error.h"

#include <QFileInfo>
#include <QtEndian>

#include <unistd.h>

namespace {

QString fileName(const QUrl& url) { return QFileInfo(url.toLocalFile()).fileName(); }

Error damagedImage(const QUrl& url) {
    return Error(Error::fileDomain, 1,
                 QStringLiteral("The disk image “%1” is damaged or not one Halvern made.")
                     .arg(fileName(url)));
}

/// A qcow2 header can name an external data file, which QEMU would open by that name: a
/// bundle from elsewhere could have the guest read or write any file of the host through it.
void checkQcow2Header(int fd, const QUrl& url) {
    // An unreadable header, a file that isn't qcow2 and an external data file all end in the same
    // error.
    const auto header = readQcow2Header(fd);
    if (!header || header->externalDataFile) throw damagedImage(url);
}

}  // namespace

std::optional<Qcow2Header> readQcow2Header(int fd) {
    char bytes[qcow2HeaderBytes];
    // Reading at offset 0 with pread leaves the descriptor's file position alone for its next
    // user. A short file just gives a smaller count, which the parser judges.
    const ssize_t count = ::pread(fd, bytes, sizeof bytes, 0);
    if (count < 0) return std::nullopt;
    return parseQcow2Header(QByteArrayView(bytes, qsizetype(count)));
}

std::optional<Qcow2Header> parseQcow2Header(QByteArrayView start) {
    const auto* bytes = reinterpret_cast<const uchar*>(start.data());
    const qsizetype count = start.size();
    // A version 2 header is 72 bytes long; the fields read from both versions end at byte 48.
    if (count < 72) return std::nullopt;
    if (qFromBigEndian<quint32>(bytes) != 0x514649fbu) return std::nullopt;  // "QFI\xfb"
    const quint32 version = qFromBigEndian<quint32>(bytes + 4);
    if (version != 2 && version != 3) return std::nullopt;
    Qcow2Header header;
    header.virtualSize = qFromBigEndian<quint64>(bytes + 24);
    header.l1Size = qFromBigEndian<quint32>(bytes + 36);
    header.l1TableOffset = qFromBigEndian<quint64>(bytes + 40);
    if (version == 3) {
        // Version 3 adds the incompatible feature bits in bytes 72 to 79, so 80 bytes must be
        // present.
        if (count < 80) return std::nullopt;
        const quint64 incompatible = qFromBigEndian<quint64>(bytes + 72);
        // Bit 2 marks an external data file: a field of 4 sets the flag, 3 does not. Version 2 has
        // no such field and keeps false.
        header.externalDataFile = (incompatible & (1u << 2)) != 0;
    }
    return header;
}

FileDescriptor openDiskImage(const DiskImageAttachment& attachment) {
    const QString path = attachment.url.toLocalFile();
    if (attachment.userMedia) return safe_file::openInstallerMedia(path);
    const QFileInfo info(path);
    FileDescriptor file = safe_file::open(
        info.absolutePath(), info.fileName(), attachment.readOnly,
        QStringLiteral("The disk image “%1” couldn't be opened.").arg(info.fileName()));
    if (attachment.format == DiskImageFormat::qcow2) checkQcow2Header(file.get(), attachment.url);
    return file;
}

FileDescriptor openDiskImageLayer(const DiskImageLayer& layer) {
    // Read-only and not user media, so a layer gets the bundle's stricter file rules.
    return openDiskImage(DiskImageAttachment{layer.url, true, false, layer.format, {}});
}

void checkDiskImageOpenable(const DiskImageAttachment& attachment) {
    // The returned descriptor is dropped at once; only a throw matters, and the first one ends the
    // check.
    openDiskImage(attachment);
    for (const DiskImageLayer& layer : attachment.backing) openDiskImageLayer(layer);
}
