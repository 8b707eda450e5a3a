#include "DiskImageFile.h"

#include "Error.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void checkDiskImageOpenable(const QUrl& url, bool readOnly) {
    const QString path = url.toLocalFile();
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        throw Error::fileSystem(QStringLiteral("The disk image “%1” couldn't be opened.")
                                    .arg(QFileInfo(path).fileName()),
                                errno);
    }
    ::close(fd);
}
