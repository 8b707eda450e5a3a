#include "DiskImageFile.h"

#include <QFileInfo>

FileDescriptor openDiskImage(const DiskImageAttachment& attachment) {
    const QString path = attachment.url.toLocalFile();
    if (attachment.userMedia) return safe_file::openInstallerMedia(path);
    const QFileInfo info(path);
    return safe_file::open(
        info.absolutePath(), info.fileName(), attachment.readOnly,
        QStringLiteral("The disk image “%1” couldn't be opened.").arg(info.fileName()));
}

void checkDiskImageOpenable(const DiskImageAttachment& attachment) {
    openDiskImage(attachment);
}
