/*
 * Turns each choice into one line of text, the digest of a bundle folder, a space and the digest
 * of what was chosen, and keeps the lines in a store that the functions below share. Recording
 * builds such lines and adds them; a question builds the same line again and looks for an exact
 * match, so both sides must go through the same digest functions. The choice itself can't be read
 * back from the store. Questions about a folder that yields no key are answered with no, while
 * recording for it throws. Records from the older path-based file enter through
 * adoptPathRecords().
 */
#include "LocalChoices.h"

#include "DataFolderRecords.h"
#include "Error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include <algorithm>

namespace local_choices {

namespace {

/// Stored in files: do not rename.
const QString storeFileName = QStringLiteral("choices");
/// Where shares were recorded by bundle path, before records followed the folder.
const QString pathRecordsFileName = QStringLiteral("shared-folders");

/// A record is two digests of 64 hex digits: a much larger file is not ours.
constexpr qint64 maxStoreBytes = 8 << 20;

// The hex text holds neither a space nor a line break, so two digests can share a line with a
// space between them.
QByteArray digest(std::initializer_list<QByteArray> parts) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QByteArray& part : parts) {
        hash.addData(part);
        // A separator no part can hold: ("ab", "c") and ("a", "bc") stay apart.
        hash.addData(QByteArrayView("\0", 1));
    }
    return hash.result().toHex();
}

// The words and the order of each digest's parts below are stored in files: do not rename.

QByteArray sharedFolderChoice(const SharedFolder& folder) {
    // The leading word keeps the kinds apart: a folder and an installer of the same path get
    // different digests. Cleaning makes "/srv/data/" and "/srv/data" one choice, but symbolic
    // links are not resolved.
    return digest(
        {"share", QFile::encodeName(QDir::cleanPath(folder.path)), folder.readOnly ? "ro" : "rw"});
}

QByteArray installerChoice(const QString& path) {
    return digest({"installer", QFile::encodeName(QDir::cleanPath(path))});
}

QByteArray forwardChoice(const PortForward& forward) {
    // Both ports and the protocol count: TCP 2222 to 22 once allowed says nothing for UDP, nor for
    // 2223 to 22.
    return digest({"forward", port_forward::protocolName(forward.protocol).toUtf8(),
                   QByteArray::number(forward.hostPort), QByteArray::number(forward.guestPort)});
}

// 64 digits, a space and 64 digits. forget() and carry() rely on the key coming first and on the
// space after it.
QByteArray record(const QByteArray& key, const QByteArray& choice) { return key + ' ' + choice; }

const DataFolderRecords& store() {
    static const DataFolderRecords records(storeFileName, maxStoreBytes);
    return records;
}

/// Adds the records missing from the store.
void add(const QList<QByteArray>& records) {
    store().update(
        [&](QList<QByteArray>& lines) {
            // Looked up in the lines being updated, so choosing the same thing twice leaves one
            // record, even when it is repeated within `records`.
            for (const QByteArray& line : records) {
                if (!lines.contains(line)) lines.append(line);
            }
        },
        QStringLiteral("This choice couldn't be kept on this computer."));
}

QByteArray requireKey(const QUrl& bundleURL) {
    const auto key = machineKey(bundleURL);
    if (!key) {
        throw Error::fileSystem(QStringLiteral("The choice couldn't be kept, because the virtual "
                                               "machine “%1” is no longer there.")
                                    .arg(QDir(bundleURL.toLocalFile()).dirName()),
                                ENOENT);
    }
    return *key;
}

// One match among `choices` is enough: they are alternatives, not conditions that must hold
// together.
bool allows(const QUrl& bundleURL, std::initializer_list<QByteArray> choices) {
    const auto key = machineKey(bundleURL);
    if (!key) return false;
    const QList<QByteArray> lines = store().read();
    return std::any_of(choices.begin(), choices.end(), [&](const QByteArray& choice) {
        return lines.contains(record(*key, choice));
    });
}

/// The digest the path records used: bundle path, folder, and whether read-only.
QByteArray pathRecord(const QString& bundlePath, const SharedFolder& folder) {
    // Fed by hand because digest() ends every part with a null byte. Here the last part has none
    // after it, and with one the hash would match no old record.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QFile::encodeName(QDir::cleanPath(bundlePath)));
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(QFile::encodeName(folder.path));
    // The length is given because the text starts with a null byte, where a length found by
    // scanning would be zero.
    hash.addData(QByteArrayView(folder.readOnly ? "\0r" : "\0w", 2));
    return hash.result().toHex();
}

}  // namespace

QString storePath() { return store().path(); }

std::optional<QByteArray> machineKey(const QUrl& bundleURL) {
    struct statx info;
    // Cleaning drops a trailing slash, which would make the system follow a link despite
    // AT_SYMLINK_NOFOLLOW. A link in the bundle's place is no folder and gets no key.
    if (::statx(AT_FDCWD, QFile::encodeName(QDir::cleanPath(bundleURL.toLocalFile())).constData(),
                AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
        !S_ISDIR(info.stx_mode)) {
        return std::nullopt;
    }
    // An inode number is given again once its folder is deleted; the birth time tells the new
    // folder from the old. A file system that keeps none has device and inode alone.
    const QByteArray born = (info.stx_mask & STATX_BTIME)
                                ? QByteArray::number(qint64(info.stx_btime.tv_sec)) + '.' +
                                      QByteArray::number(info.stx_btime.tv_nsec)
                                : QByteArray();
    // An absent birth time still takes its place as an empty part. Changing the parts or their
    // order would orphan the records already stored.
    return digest({"bundle", QByteArray::number(info.stx_dev_major),
                   QByteArray::number(info.stx_dev_minor),
                   QByteArray::number(quint64(info.stx_ino)), born});
}

bool allowsSharedFolder(const QUrl& bundleURL, const SharedFolder& folder) {
    if (folder.readOnly)
        return allows(bundleURL, {sharedFolderChoice(folder),
                                  sharedFolderChoice(SharedFolder{folder.path, false})});
    // A writable share needs its own record: a folder chosen as read-only doesn't allow writing.
    return allows(bundleURL, {sharedFolderChoice(folder)});
}

bool allowsInstaller(const QUrl& bundleURL, const QString& path) {
    return allows(bundleURL, {installerChoice(path)});
}

bool allowsForward(const QUrl& bundleURL, const PortForward& forward) {
    return allows(bundleURL, {forwardChoice(forward)});
}

std::vector<PortForward> allowedForwards(const QUrl& bundleURL,
                                         const std::vector<PortForward>& forwards) {
    std::vector<PortForward> allowed;
    if (forwards.empty()) return allowed;
    const auto key = machineKey(bundleURL);
    if (!key) return allowed;
    // The key and the store are read once for the whole list, so all forwards are judged by the
    // same lines.
    const QList<QByteArray> lines = store().read();
    for (const PortForward& forward : forwards) {
        if (lines.contains(record(*key, forwardChoice(forward)))) allowed.push_back(forward);
    }
    return allowed;
}

void chooseSharedFolder(const QUrl& bundleURL, const SharedFolder& folder) {
    add({record(requireKey(bundleURL), sharedFolderChoice(folder))});
}

void chooseInstaller(const QUrl& bundleURL, const QString& path) {
    add({record(requireKey(bundleURL), installerChoice(path))});
}

void allowForwards(const QUrl& bundleURL, const std::vector<PortForward>& forwards) {
    // Comes before requireKey(): an empty list succeeds even when the bundle is gone.
    if (forwards.empty()) return;
    const QByteArray key = requireKey(bundleURL);
    QList<QByteArray> records;
    for (const PortForward& forward : forwards) records.append(record(key, forwardChoice(forward)));
    add(records);
}

void forget(const QByteArray& machineKey) {
    // Takes a key, not a URL, as a deleted folder can no longer yield one.
    const QByteArray prefix = machineKey + ' ';
    store().update(
        [&](QList<QByteArray>& lines) {
            lines.removeIf([&](const QByteArray& line) { return line.startsWith(prefix); });
        },
        QStringLiteral("This machine's choices couldn't be forgotten on this computer."));
}

void carry(const QUrl& fromBundleURL, const QUrl& toBundleURL) {
    const auto from = machineKey(fromBundleURL);
    // Without a source there is nothing to carry, but a missing destination throws.
    if (!from) return;
    const QByteArray to = requireKey(toBundleURL);
    QList<QByteArray> records;
    for (const QByteArray& line : store().read()) {
        // Only the key is swapped: "K1 C" becomes "K2 C", since the slice starts at the space. The
        // original keeps its records.
        if (line.startsWith(*from + ' ')) records.append(to + line.sliced(from->size()));
    }
    if (!records.isEmpty()) add(records);
}

void adoptPathRecords(const QList<VMListing>& machines) {
    const DataFolderRecords pathRecords(pathRecordsFileName, maxStoreBytes);
    const QString oldPath = pathRecords.path();
    // After a successful takeover the file is gone, and later calls end here.
    if (!QFile::exists(oldPath)) return;
    try {
        const QList<QByteArray> old = pathRecords.read();
        QList<QByteArray> adopted;
        for (const VMListing& listing : machines) {
            const auto& folder = listing.metadata.sharedFolder;
            if (!folder) continue;
            const auto key = machineKey(listing.bundle.url);
            if (!key) continue;
            // A writable choice covered read-only as well, and still does.
            const SharedFolder writable{folder->path, false};
            if (old.contains(pathRecord(listing.bundle.path(), writable)))
                adopted.append(record(*key, sharedFolderChoice(writable)));
            else if (folder->readOnly && old.contains(pathRecord(listing.bundle.path(), *folder)))
                adopted.append(record(*key, sharedFolderChoice(*folder)));
        }
        // An Error thrown by add() skips the removal below. Otherwise the old file goes even when
        // nothing matched, so `machines` has to be the full list.
        if (!adopted.isEmpty()) add(adopted);
        // Once: a record left behind would go to whatever bundle takes that path later.
        QFile::remove(oldPath);
    } catch (const Error& error) {
        // Passed through "%s" because a percent sign in a file name would be read as a format.
        qWarning("%s", qUtf8Printable(error.localizedDescription()));
    }
}

}  // namespace local_choices
