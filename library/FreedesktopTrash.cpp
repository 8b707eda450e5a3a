/*
 * Moves an item into a trash on its own file system by a plain rename, after writing the record
 * needed to restore it. moveToTrash() looks the item up, has locate() choose and prepare a trash
 * directory, then tries names until one is free in both info/ and files/. The helpers that touch
 * the disk report failure through errno, so its value must be read before another call can change
 * it. Failures leave as an Error, with a separate kind when no trash could be set up.
 */
#include "FreedesktopTrash.h"

#include "Error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <optional>

namespace freedesktop_trash {
namespace {

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// Uses lstat, so a symbolic link is described itself and not what it points to.
std::optional<struct stat> lstatOf(const QString& path) {
    struct stat info;
    if (::lstat(encoded(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

/// Creates `path` as a private directory when missing; true when it is a real directory.
/// A failure leaves its reason in errno (ENOTDIR for something else in the way).
bool ensurePrivateDirectory(const QString& path) {
    // EEXIST is no failure yet: the lstat below decides whether what is there is a real directory.
    // A link to a directory is refused with ENOTDIR.
    if (::mkdir(encoded(path).constData(), 0700) != 0 && errno != EEXIST) return false;
    const auto info = lstatOf(path);
    if (info && !S_ISDIR(info->st_mode)) errno = ENOTDIR;
    return info && S_ISDIR(info->st_mode);
}

bool ensureTrashDirectory(const QString& trash) {
    return ensurePrivateDirectory(trash) &&
           ensurePrivateDirectory(trash + QStringLiteral("/files")) &&
           ensurePrivateDirectory(trash + QStringLiteral("/info"));
}

/// The mount point holding `path`: the highest ancestor on the same device.
QString topDirectory(const QString& path, dev_t device) {
    // Climbs while the parent is on the same device. For /media/usb/docs/a.txt on a stick mounted
    // at /media/usb it passes /media/usb/docs, reaches /media/usb and stops because /media is on
    // another device. At the root the parent equals the path, which ends the loop.
    QString top = path;
    for (QString parent = QFileInfo(top).absolutePath(); parent != top;
         parent = QFileInfo(top).absolutePath()) {
        const auto info = lstatOf(parent);
        if (!info || info->st_dev != device) break;
        top = parent;
    }
    return top;
}

struct TrashLocation {
    QString directory;
    QString recordedPath;  // the Path= value: absolute for the home trash, relative to topdir
};

std::optional<TrashLocation> locate(const QString& absolutePath, dev_t device) {
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString homeTrash = dataHome + QStringLiteral("/Trash");
    // Created first, because a missing folder has no device to compare with the item's.
    QDir().mkpath(dataHome);
    const auto home = lstatOf(dataHome);
    if (home && home->st_dev == device) {
        if (ensureTrashDirectory(homeTrash)) return TrashLocation{homeTrash, absolutePath};
        // On the home file system there is no fallback to a top directory: a home trash that can't
        // be set up means no location.
        return std::nullopt;
    }

    const QString top = topDirectory(absolutePath, device);
    const QString uid = QString::number(::getuid());
    const QString relative = QDir(top).relativeFilePath(absolutePath);
    // $topdir/.Trash/$uid only under a sticky, non-link .Trash shared by all users.
    const QString shared = top + QStringLiteral("/.Trash");
    if (const auto info = lstatOf(shared);
        info && S_ISDIR(info->st_mode) && (info->st_mode & S_ISVTX)) {
        if (ensureTrashDirectory(shared + QLatin1Char('/') + uid))
            return TrashLocation{shared + QLatin1Char('/') + uid, relative};
    }
    // Also reached when the shared .Trash exists but the user's folder in it can't be set up. With
    // uid 1000 and /media/usb/docs/a.txt this gives /media/usb/.Trash-1000 and the recorded path
    // docs/a.txt.
    const QString own = top + QStringLiteral("/.Trash-") + uid;
    if (ensureTrashDirectory(own)) return TrashLocation{own, relative};
    return std::nullopt;
}

QByteArray infoRecord(const QString& recordedPath) {
    // Slashes stay readable while other special characters are escaped, so "my docs/a.txt" becomes
    // "my%20docs/a.txt". The first 19 characters of the date are exactly yyyy-MM-ddTHH:mm:ss.
    return "[Trash Info]\nPath=" + QUrl::toPercentEncoding(recordedPath, "/") + "\nDeletionDate=" +
           QDateTime::currentDateTime().toString(Qt::ISODate).left(19).toUtf8() + "\n";
}

QString failureSentence(const QString& path) {
    return QStringLiteral("“%1” couldn't be moved to the Trash.").arg(QFileInfo(path).fileName());
}

[[noreturn]] void fail(const QString& path, int errnum) {
    throw Error::fileSystem(failureSentence(path), errnum);
}

[[noreturn]] void failUnavailable(const QString& path, int errnum) {
    // A read-only volume has no Trash, but nothing can be deleted there for good either.
    if (errnum == EROFS) fail(path, errnum);
    // Built only to borrow its sentence and its POSIX cause. The error thrown carries errorDomain
    // and unavailableCode instead, which is what isTrashUnavailable() tests.
    const Error cause = Error::fileSystem(failureSentence(path), errnum);
    throw Error(errorDomain, unavailableCode, cause.localizedDescription(), {},
                std::make_shared<const Error>(*cause.underlying()));
}

}  // namespace

void moveToTrash(const QString& path) {
    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    const auto item = lstatOf(absolutePath);
    if (!item) fail(absolutePath, errno);
    // Cleared so that a nonzero value after locate() was set during that call; EACCES stands in
    // when none was.
    errno = 0;
    const auto location = locate(absolutePath, item->st_dev);
    if (!location) failUnavailable(absolutePath, errno ? errno : EACCES);

    const QString baseName = QFileInfo(absolutePath).fileName();
    // The .trashinfo file is created exclusively first: it reserves the name in files/.
    for (int n = 1; n < 10000; ++n) {
        // For a.txt the names tried are "a.txt", "a.txt 2", "a.txt 3" and so on up to 9999.
        const QString name = n == 1 ? baseName : QStringLiteral("%1 %2").arg(baseName).arg(n);
        const QString infoPath =
            location->directory + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo");
        const QString target = location->directory + QStringLiteral("/files/") + name;
        const int fd =
            ::open(encoded(infoPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            fail(absolutePath, errno);
        }
        // An item can lie in files/ without a record. The rename below could silently replace such
        // a file, so the reservation is given up and the next number tried.
        if (lstatOf(target)) {
            ::close(fd);
            ::unlink(encoded(infoPath).constData());
            continue;
        }
        const QByteArray record = infoRecord(location->recordedPath);
        const bool written =
            ::write(fd, record.constData(), size_t(record.size())) == record.size();
        const int writeError = errno;
        ::close(fd);
        if (!written) {
            ::unlink(encoded(infoPath).constData());
            fail(absolutePath, writeError);
        }
        // Done last, when the record is complete. If it fails, the record is removed and the item
        // stays where it was.
        if (::rename(encoded(absolutePath).constData(), encoded(target).constData()) != 0) {
            // Saved first because unlink() may overwrite errno.
            const int renameError = errno;
            ::unlink(encoded(infoPath).constData());
            fail(absolutePath, renameError);
        }
        return;
    }
    fail(absolutePath, EEXIST);
}

bool isTrashUnavailable(const Error& error) {
    return error.domain() == errorDomain && error.code() == unavailableCode;
}

}  // namespace freedesktop_trash
