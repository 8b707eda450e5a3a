/*
 * Remembers which host folders the user agreed to share with a bundle, as hashes in one text file
 * under the user's data directory. A check hashes bundle path, folder path and access mode and
 * looks for the result among the stored lines. An approval makes that check first, then rewrites
 * the file with one more line.
 */
#include "SharedFolderApproval.h"

#include "Error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>

namespace shared_folder_approval {

namespace {

QByteArray digest(const QUrl& bundleURL, const QString& folderPath, bool readOnly) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QFile::encodeName(QDir::cleanPath(bundleURL.toLocalFile())));
    // A path cannot hold a zero byte, so it separates the parts: without it, bundle “/a” with
    // folder “/b/c” and bundle “/a/b” with folder “/c” would hash alike. The lengths are explicit
    // because a C string would end at that byte.
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(QFile::encodeName(folderPath));
    hash.addData(QByteArrayView(readOnly ? "\0r" : "\0w", 2));
    return hash.result().toHex();
}

QList<QByteArray> records() {
    QFile file(storePath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    // A record is 64 hex digits: a much larger file is not ours.
    return file.read(4 << 20).split('\n');
}

}  // namespace

QString storePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/halvern/shared-folders");
}

bool isApproved(const QUrl& bundleURL, const SharedFolder& folder) {
    const QList<QByteArray> known = records();
    if (known.contains(digest(bundleURL, folder.path, folder.readOnly))) return true;
    // Writable approval covers a read-only share; the reverse does not hold.
    return folder.readOnly && known.contains(digest(bundleURL, folder.path, false));
}

void approve(const QUrl& bundleURL, const SharedFolder& folder) {
    if (isApproved(bundleURL, folder)) return;
    const QString path = storePath();
    const QString action =
        QStringLiteral("The choice of shared folder couldn't be saved in “%1”.").arg(path);
    if (!QDir().mkpath(QFileInfo(path).path())) throw Error::fileSystem(action, EACCES);
    QByteArray content;
    for (const QByteArray& record : records()) {
        // The newline after the last record makes split() return an empty final element.
        if (!record.isEmpty()) content += record + '\n';
    }
    content += digest(bundleURL, folder.path, folder.readOnly) + '\n';
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw Error::fileDevice(action, file);
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        throw Error::fileDevice(action, file);
    }
    if (!file.commit()) throw Error::fileDevice(action, file);
}

}  // namespace shared_folder_approval
