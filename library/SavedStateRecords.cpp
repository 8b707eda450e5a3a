#include "SavedStateRecords.h"

#include "Error.h"
#include "SafeFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace saved_state_records {

namespace {

/// Stored in files: do not rename.
const QString storeFileName = QStringLiteral("saved-states");
const QString lockFileName = QStringLiteral("saved-states.lock");

/// Records of states whose bundles were deleted while suspended are never forgotten; the
/// oldest go past this many, which no user keeps suspended at once.
constexpr qsizetype maxRecords = 10000;
/// A record is 64 hex digits and a newline.
constexpr qint64 maxStoreSize = 4 << 20;

QString storeFolder() { return QFileInfo(storePath()).path(); }

QString saveFailure() {
    return QStringLiteral("The record of saved states couldn't be saved in “%1”.").arg(storePath());
}

QByteArray digest(const FileStamp& stamp) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView("halvern saved state\0", 20));
    for (const std::int64_t value : {std::int64_t(stamp.device), std::int64_t(stamp.inode),
                                     stamp.size, stamp.modifiedNs, stamp.changedNs}) {
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&value), sizeof value));
    }
    return hash.result().toHex();
}

FileStamp stampOf(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) throw Error::fileSystem(saveFailure(), errno);
    return FileStamp::of(info);
}

QList<QByteArray> load() {
    const QString folder = storeFolder();
    if (safe_file::entry(folder, storeFileName) == safe_file::Entry::missing) return {};
    QList<QByteArray> records;
    for (const QByteArray& line : safe_file::read(folder, storeFileName, maxStoreSize).split('\n'))
        if (line.size() == 64) records.append(line);
    return records;
}

/// Read, changed and written again under a lock of this user's Halvern processes, so that two
/// saving at once both keep their record.
template <typename Change>
void update(Change change) {
    const QString folder = storeFolder();
    if (!QDir().mkpath(folder)) throw Error::fileSystem(saveFailure(), EACCES);
    const FileDescriptor lock(
        ::open(QFile::encodeName(folder + QLatin1Char('/') + lockFileName).constData(),
               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock.isValid()) throw Error::fileSystem(saveFailure(), errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw Error::fileSystem(saveFailure(), errno);
    }
    QList<QByteArray> records;
    try {
        records = load();
    } catch (const Error&) {
        // Unreadable, it vouches for nothing: written anew, it vouches for what follows.
    }
    const QList<QByteArray> before = records;
    change(records);
    if (records == before) return;
    if (records.size() > maxRecords) records.remove(0, records.size() - maxRecords);
    QByteArray content;
    for (const QByteArray& record : std::as_const(records)) content += record + '\n';
    try {
        safe_file::write(folder, storeFileName, content);
    } catch (const Error& error) {
        throw Error(error.domain(), error.code(),
                    saveFailure() + QLatin1Char(' ') + error.localizedDescription());
    }
}

}  // namespace

QString storePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/halvern/") + storeFileName;
}

void record(int fd) {
    const QByteArray added = digest(stampOf(fd));
    update([&](QList<QByteArray>& records) {
        if (!records.contains(added)) records.append(added);
    });
}

bool isRecorded(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    try {
        return load().contains(digest(FileStamp::of(info)));
    } catch (const Error&) {
        return false;
    }
}

void carryOver(const FileStamp& before, int fd) {
    const QByteArray old = digest(before);
    const QByteArray now = digest(stampOf(fd));
    update([&](QList<QByteArray>& records) {
        if (!records.removeAll(old)) return;
        if (!records.contains(now)) records.append(now);
    });
}

void forget(const FileStamp& stamp) {
    const QByteArray old = digest(stamp);
    update([&](QList<QByteArray>& records) { records.removeAll(old); });
}

}  // namespace saved_state_records
