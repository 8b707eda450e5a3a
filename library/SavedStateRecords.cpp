/*
 * Recognises a saved state file by a digest of its stamp, kept in one shared store. The calls that
 * change the list work out their digests first, then hand update() a small edit, which it runs on
 * the stored records before trimming them. Files are identified by an open descriptor or an
 * earlier stamp, never by path. Recording has to follow the last write, since a new size or time
 * gives a different digest.
 */
#include "SavedStateRecords.h"

#include "DataFolderRecords.h"
#include "Error.h"

#include <QCryptographicHash>

#include <sys/stat.h>
#include <cerrno>

namespace saved_state_records {

namespace {

/// Stored in files: do not rename.
const QString storeFileName = QStringLiteral("saved-states");

/// Records of states whose bundles were deleted while suspended are never forgotten; the
/// oldest go past this many, which no user keeps suspended at once.
constexpr qsizetype maxRecords = 10000;
/// A record is 64 hex digits and a newline.
constexpr qint64 maxStoreSize = 4 << 20;

QString saveFailure() {
    return QStringLiteral("The record of saved states couldn't be saved in “%1”.").arg(storePath());
}

QByteArray digest(const FileStamp& stamp) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The 20 is 19 characters plus the closing zero byte, which separates the label from the
    // numbers.
    hash.addData(QByteArrayView("halvern saved state\0", 20));
    for (const std::int64_t value : {std::int64_t(stamp.device), std::int64_t(stamp.inode),
                                     stamp.size, stamp.modifiedNs, stamp.changedNs}) {
        // Raw bytes in a fixed order: changing the order or width would leave every stored record
        // unmatched.
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&value), sizeof value));
    }
    return hash.result().toHex();
}

FileStamp stampOf(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) throw Error::fileSystem(saveFailure(), errno);
    return FileStamp::of(info);
}

const DataFolderRecords& store() {
    static const DataFolderRecords records(storeFileName, maxStoreSize);
    return records;
}

template <typename Change>
void update(Change change) {
    store().update(
        [&](QList<QByteArray>& records) {
            // Edits append at the end, so trimming the front drops the oldest: 10001 records lose
            // the first one.
            change(records);
            if (records.size() > maxRecords) records.remove(0, records.size() - maxRecords);
        },
        saveFailure());
}

}  // namespace

QString storePath() { return store().path(); }

void record(int fd) {
    const QByteArray added = digest(stampOf(fd));
    update([&](QList<QByteArray>& records) {
        if (!records.contains(added)) records.append(added);
    });
}

bool isRecorded(int fd) {
    struct stat info;
    // Failure here means not recorded, so the caller refuses the state.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return store().read().contains(digest(FileStamp::of(info)));
}

void carryOver(const FileStamp& before, int fd) {
    const QByteArray old = digest(before);
    const QByteArray now = digest(stampOf(fd));
    update([&](QList<QByteArray>& records) {
        // Without a record under the old stamp nothing is added, so a foreign state cannot gain
        // one here.
        if (!records.removeAll(old)) return;
        if (!records.contains(now)) records.append(now);
    });
}

void forget(const FileStamp& stamp) {
    const QByteArray old = digest(stamp);
    update([&](QList<QByteArray>& records) { records.removeAll(old); });
}

}  // namespace saved_state_records
