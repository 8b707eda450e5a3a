#include "VMLibrary.h"

#include "BootLoaderProbe.h"
#include "FreedesktopTrash.h"
#include "LocalChoices.h"
#include "SafeFile.h"

#include <QCollator>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

/// A file-system component holds at most this many bytes.
constexpr qsizetype maxComponentBytes = 255;

std::filesystem::path fsPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

/// A machine being made lives in a hidden folder named so until it is complete.
const QByteArray creationPrefix = ".halvern-creating-";

/// Names of the entries directly inside an open folder, hidden ones included, in listing
/// order, as the file system holds them (not every name is valid UTF-8).
QList<QByteArray> listDirectory(int folderFD) {
    QList<QByteArray> names;
    const int fd = ::dup(folderFD);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        names.append(QByteArray(name));
    }
    ::closedir(dir);
    return names;
}

/// rename() that never replaces what is at `to` (an empty folder would be replaced silently).
int renameWithoutReplacing(const QByteArray& source, const QByteArray& target) {
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: look first, leaving only a short window.
    struct stat info;
    if (::lstat(target.constData(), &info) == 0) return EEXIST;
    return ::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
}

void syncFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

/// Removes folders of creations whose process has gone: a live creation holds a lock on its
/// folder for as long as it runs.
void removeAbandonedCreation(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(fsPath(path), ignored);
    }
    ::close(fd);
}

/// "Ubuntu.halvern" has the extension "halvern"; ".halvern" has none.
bool hasBundleExtension(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && QStringView(fileName).sliced(dot + 1) == VMBundle::extension;
}

/// The longest prefix of `text`, ending on a character boundary, whose file-name encoding
/// fits in `maxBytes`.
QString truncatedToBytes(const QString& text, qsizetype maxBytes) {
    if (QFile::encodeName(text).size() <= maxBytes) return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype fits = 0;
    for (qsizetype end = graphemes.toNextBoundary(); end > 0; end = graphemes.toNextBoundary()) {
        if (QFile::encodeName(text.left(end)).size() > maxBytes) break;
        fits = end;
    }
    return text.left(fits);
}

QString pathOf(const QUrl& url) { return QDir::cleanPath(url.toLocalFile()); }

/// The identity of the folder at `path` now; unknown when nothing can be read there.
FolderIdentity folderIdentity(const QString& path) {
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return {};
    return FolderIdentity{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)};
}

}  // namespace

VMLibrary::VMLibrary(std::optional<QUrl> rootDirectory, FirstScan firstScan, QObject* parent)
    : QObject(parent), m_rootDirectory(rootDirectory.value_or(defaultRootDirectory())) {
    std::error_code ignored;
    std::filesystem::create_directories(fsPath(m_rootDirectory.toLocalFile()), ignored);
    if (firstScan == FirstScan::atConstruction) reload();
}

QUrl VMLibrary::defaultRootDirectory() {
    return QUrl::fromLocalFile(QDir(QDir::homePath()).filePath(defaultFolderName));
}

void VMLibrary::reload() { rescan(nullptr); }

void VMLibrary::followChanges() {
    if (m_watcher) return;
    m_watcher = new QFileSystemWatcher(this);
    m_changeTimer = new QTimer(this);
    m_changeTimer->setSingleShot(true);
    // A save is a temporary file, then a rename: one read for the lot.
    m_changeTimer->setInterval(50);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString& path) {
        m_changedBundles.insert(path);
        m_changeTimer->start();
    });
    connect(m_changeTimer, &QTimer::timeout, this, [this] {
        const QSet<QString> changed = std::exchange(m_changedBundles, {});
        if (changed.contains(m_rootDirectory.toLocalFile()) || !rereadBundles(changed))
            rescan(&changed);
    });
    watchBundles();
}

void VMLibrary::watchBundles() {
    if (!m_watcher) return;
    // Unreadable bundles too: one still being written is read once its settings arrive.
    QStringList wanted = m_bundleFolders;
    wanted.prepend(m_rootDirectory.toLocalFile());
    const QStringList watched = m_watcher->directories();
    // The usual reload: the folders of the last one, every one still watched (the watcher
    // drops a folder that goes). Spares hashing every path twice.
    if (wanted == m_watchedFolders && watched.size() == wanted.size()) return;
    m_watchedFolders = wanted;
    const QSet<QString> wantedSet(wanted.cbegin(), wanted.cend());
    const QSet<QString> watchedSet(watched.cbegin(), watched.cend());
    QStringList gone;
    for (const QString& path : watched) {
        if (!wantedSet.contains(path)) gone << path;
    }
    QStringList added;
    for (const QString& path : std::as_const(wanted)) {
        if (!watchedSet.contains(path)) added << path;
    }
    if (!gone.isEmpty()) m_watcher->removePaths(gone);
    if (!added.isEmpty()) m_watcher->addPaths(added);
}

bool VMLibrary::rereadBundles(const QSet<QString>& changedBundles) {
    if (!m_scanned) return false;
    // Only the changed listings are read and compared, and the list is touched only when one
    // of them changed: a save elsewhere costs one bundle, not a copy and a comparison of all.
    std::vector<std::pair<qsizetype, VMMetadata>> changes;
    for (const QString& path : changedBundles) {
        if (!m_bundleFolders.contains(path)) continue;
        const QUrl url = QUrl::fromLocalFile(path);
        const auto listed =
            std::find_if(m_machines.cbegin(), m_machines.cend(),
                         [&](const VMListing& listing) { return listing.bundle.url == url; });
        std::optional<VMMetadata> metadata;
        try {
            metadata = VMBundle{url}.readMetadata();
        } catch (const Error&) {
        }
        if (!metadata) {
            // A machine that became damaged, or a damaged bundle with a new reason: the full
            // scan says why (and a plain file with the extension is nothing to read again).
            if (listed == m_machines.cend() && !damagedBundle(url)) continue;
            return false;
        }
        // A new machine has a place of its own in the order: the full scan sorts.
        if (listed == m_machines.cend()) return false;
        if (listed->metadata.name != metadata->name) return false;  // a new place, likewise
        if (listed->metadata == *metadata) continue;
        changes.emplace_back(listed - m_machines.cbegin(), std::move(*metadata));
    }
    if (changes.empty()) return true;
    for (auto& [index, metadata] : changes) m_machines[index].metadata = std::move(metadata);
    emit machinesChanged();
    return true;
}

void VMLibrary::rescan(const QSet<QString>* changedBundles) {
    const QString root = m_rootDirectory.toLocalFile();
    // Listings of bundles that have not changed are kept rather than read again.
    QHash<QString, const VMListing*> known;
    if (changedBundles) {
        for (const VMListing& listing : std::as_const(m_machines)) {
            if (!changedBundles->contains(listing.bundle.path()))
                known.insert(listing.bundle.path(), &listing);
        }
    }
    m_bundleFolders.clear();
    // Every bundle is reached from this one descriptor: no path is walked once per bundle.
    const FileDescriptor rootFD(
        ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QList<QByteArray> folderNames;
    for (const QByteArray& rawName :
         rootFD.isValid() ? listDirectory(rootFD.get()) : QList<QByteArray>()) {
        if (rawName.startsWith(creationPrefix)) {
            // Only on a full scan: one that follows another process's writes would meet its
            // creation in progress.
            if (!changedBundles)
                removeAbandonedCreation(root + QLatin1Char('/') + QFile::decodeName(rawName));
            continue;
        }
        QString name = QFile::decodeName(rawName);
        if (!hasBundleExtension(name)) continue;
        QByteArray folderName = rawName;
        if (QFile::encodeName(name) != rawName) {
            // A folder name that is not UTF-8 cannot be reached through a QString path: the
            // bundle takes the name shown (with replacement characters) instead of vanishing.
            const QByteArray from = QFile::encodeName(root) + '/' + rawName;
            const QString to =
                uniqueBundleURL(name.chopped(VMBundle::extension.size() + 1)).toLocalFile();
            if (renameWithoutReplacing(from, QFile::encodeName(to)) != 0) continue;
            name = QFileInfo(to).fileName();
            folderName = QFile::encodeName(name);
        }
        folderNames.append(std::move(folderName));
        m_bundleFolders << root + QLatin1Char('/') + name;
    }
    // Watched before they are read: a change made while the scan runs is then followed by a
    // read of its own instead of being lost until the next scan.
    watchBundles();

    QList<VMListing> found;
    found.reserve(m_bundleFolders.size());
    QList<DamagedBundle> damaged;
    QHash<QString, ReadListing> readListings;
    readListings.reserve(m_bundleFolders.size());
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
    // One buffer for every Config.json: the scan allocates for reading once.
    QByteArray settings;
    for (qsizetype i = 0; i < m_bundleFolders.size(); ++i) {
        const QString& path = m_bundleFolders[i];
        const auto previous = m_readListings.constFind(path);
        if (!known.isEmpty()) {
            if (const VMListing* kept = known.value(path)) {
                found.append(*kept);
                if (previous != m_readListings.cend()) readListings.insert(path, *previous);
                continue;
            }
        }
        // Likewise: another process's save in progress is no leftover.
        if (!changedBundles && !m_leftoversSwept) safe_file::removeLeftovers(path);
        try {
            const safe_file::SubfolderFile seen =
                safe_file::lookInSubfolder(rootFD.get(), folderNames[i], VMBundle::configFileName);
            const FolderIdentity folder{std::uint64_t(seen.folder.st_dev),
                                        std::uint64_t(seen.folder.st_ino)};
            const FileStamp stamp = FileStamp::of(seen.file);
            if (previous != m_readListings.cend() && previous->settings == stamp &&
                previous->listing.folder == folder) {
                found.append(previous->listing);
                readListings.insert(path, *previous);
                continue;
            }
            safe_file::readInSubfolder(rootFD.get(), seen, VMBundle::maxFileSize, settings);
            VMListing listing{VMBundle{QUrl::fromLocalFile(path)}, VMMetadata::decodeJSON(settings),
                              folder};
            if (stamp.hasSettledBy(now)) readListings.insert(path, ReadListing{stamp, listing});
            found.append(std::move(listing));
        } catch (const Error& error) {
            // A bundle without readable settings is not a machine; it is left as it is, and
            // listed with the reason. A plain file or a link with the extension is no bundle.
            struct stat entry;
            if (::fstatat(rootFD.get(), folderNames[i].constData(), &entry, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                S_ISDIR(entry.st_mode))
                damaged.append({VMBundle{QUrl::fromLocalFile(path)}, error.localizedDescription()});
        }
    }
    m_readListings = std::move(readListings);

    QCollator collator;
    // The C locale compares code points, case and all: "Zed" would come before "alpha".
    if (collator.locale().language() == QLocale::C) collator.setLocale(QLocale(QLocale::English));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QCollatorSortKey, qsizetype>> keys;
    keys.reserve(found.size());
    for (qsizetype i = 0; i < found.size(); ++i)
        keys.emplace_back(collator.sortKey(found[i].metadata.name), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    QList<VMListing> sorted;
    sorted.reserve(found.size());
    for (const auto& key : keys) sorted.append(std::move(found[key.second]));
    if (damaged.size() > 1) {
        std::sort(damaged.begin(), damaged.end(), [&](const auto& a, const auto& b) {
            return collator.compare(a.bundle.path(), b.bundle.path()) < 0;
        });
    }

    if (!changedBundles) m_leftoversSwept = true;
    setMachines(std::move(sorted), std::move(damaged));
}

void VMLibrary::setMachines(QList<VMListing> machines, QList<DamagedBundle> damaged) {
    const bool first = !std::exchange(m_scanned, true);
    if (!first && machines == m_machines && damaged == m_damagedBundles) return;
    m_machines = std::move(machines);
    m_damagedBundles = std::move(damaged);
    if (first) local_choices::adoptPathRecords(m_machines);
    emit machinesChanged();
    if (first) emit firstScanFinished();
}

std::optional<DamagedBundle> VMLibrary::damagedBundle(const QUrl& bundleURL) const {
    for (const DamagedBundle& damaged : m_damagedBundles) {
        if (damaged.bundle.url == bundleURL) return damaged;
    }
    return std::nullopt;
}

std::optional<VMListing> VMLibrary::listing(const QUrl& bundleURL) const {
    for (const VMListing& listing : m_machines) {
        if (listing.bundle.url == bundleURL) return listing;
    }
    return std::nullopt;
}

QString VMLibrary::bundleBaseName(const QString& name) {
    QString base = name.trimmed();
    if (base.isEmpty()) return defaultMachineName;
    // One directory entry directly inside the folder: a separator would nest directories and
    // NUL cannot be stored. "." and ".." are harmless once the extension is appended.
    base.replace(QLatin1Char('/'), QLatin1Char('-'));
    base.remove(QChar(u'\0'));
    return base.isEmpty() ? defaultMachineName : base;
}

QUrl VMLibrary::uniqueBundleURL(const QString& name) const {
    const QString base = bundleBaseName(name);
    const QString root = m_rootDirectory.toLocalFile();
    for (int n = 1;; ++n) {
        const QString tail = (n == 1 ? QString() : QStringLiteral(" %1").arg(n)) +
                             QLatin1Char('.') + VMBundle::extension;
        const qsizetype room = maxComponentBytes - QFile::encodeName(tail).size();
        const QString candidate = root + QLatin1Char('/') + truncatedToBytes(base, room) + tail;
        struct stat info;
        // lstat: a dangling link still takes the name. Any other failure to look counts as
        // free; creating the bundle then reports the real problem instead of looping here.
        if (::lstat(QFile::encodeName(candidate).constData(), &info) != 0)
            return QUrl::fromLocalFile(candidate);
    }
}

bool VMLibrary::folderMatchesName(const QUrl& bundleURL, const QString& name) {
    const QString folder = QFileInfo(bundleURL.toLocalFile()).fileName();
    const QString extension = QLatin1Char('.') + VMBundle::extension;
    if (!folder.endsWith(extension)) return false;
    const QString stem = folder.chopped(extension.size());
    const QString base = bundleBaseName(name);
    // The names uniqueBundleURL gives: the plain one, or " 2", " 3"… when it was taken.
    const auto given = [&](const QString& tail) {
        return truncatedToBytes(base, maxComponentBytes - QFile::encodeName(tail).size()) + tail;
    };
    if (stem == given(extension).chopped(extension.size())) return true;
    static const QRegularExpression numbered(QStringLiteral(" ([2-9]|[1-9][0-9]+)$"));
    const QRegularExpressionMatch match = numbered.match(stem);
    if (!match.hasMatch()) return false;
    const QString tail = match.captured(0) + extension;
    return folder == given(tail);
}

std::optional<VMListing> VMLibrary::currentListing(const VMListing& listing) const {
    if (!listing.folder.isKnown()) return this->listing(listing.bundle.url);
    for (const VMListing& candidate : m_machines) {
        if (candidate.folder == listing.folder) return candidate;
    }
    return std::nullopt;
}

VMListing VMLibrary::update(const VMListing& listing, const VMMetadata& metadata) {
    try {
        return save(listing, metadata);
    } catch (const Error&) {
        // Whatever part of the save took place, the list shows the bundles as they are now,
        // so the caller can find its bundle again (currentListing) and save once more.
        reload();
        throw;
    }
}

VMListing VMLibrary::save(const VMListing& listing, const VMMetadata& metadata) {
    VMBundle bundle = listing.bundle;
    // The listing may be older than the folder's name: another program's save, or a move of
    // ours whose success was not reported, took the folder elsewhere, and what is at the old
    // place now (nothing, or another machine) must not receive these settings.
    if (listing.folder.isKnown() && folderIdentity(bundle.path()) != listing.folder) {
        throw Error(
            Error::fileDomain, ENOENT,
            QStringLiteral("“%1” was moved, renamed or removed meanwhile, so nothing was saved.")
                .arg(QFileInfo(bundle.path()).fileName()));
    }
    // Written before the folder moves: a process killed in between leaves the new settings
    // in the old folder, listed under the new name, and the next save moves the folder.
    bundle.writeMetadata(metadata);
    if (metadata.name != listing.metadata.name || !folderMatchesName(bundle.url, metadata.name)) {
        int error = EEXIST;
        QUrl destination;
        while (error == EEXIST) {
            destination = uniqueBundleURL(metadata.name);
            error = renameWithoutReplacing(QFile::encodeName(bundle.path()),
                                           QFile::encodeName(destination.toLocalFile()));
        }
        if (error != 0) {
            // The settings go back to those of the name the folder keeps.
            try {
                bundle.writeMetadata(listing.metadata);
            } catch (const Error&) {
            }
            throw Error::fileSystem(QStringLiteral("“%1” couldn't be renamed to “%2”.")
                                        .arg(QFileInfo(bundle.path()).fileName(),
                                             QFileInfo(destination.toLocalFile()).fileName()),
                                    error);
        }
        syncFolder(m_rootDirectory.toLocalFile());
        bundle = VMBundle{destination};
    }
    reload();

    const QString savedPath = pathOf(bundle.url);
    for (const VMListing& candidate : m_machines) {
        if (pathOf(candidate.bundle.url) == savedPath) return candidate;
    }
    return VMListing{bundle, metadata};
}

VMBundle VMLibrary::createBundle(const QString& name,
                                 const std::function<void(const VMBundle&)>& fill) {
    const QString root = m_rootDirectory.toLocalFile();
    const QString action = QStringLiteral("The folder “%1” couldn't be created.")
                               .arg(QFileInfo(uniqueBundleURL(name).toLocalFile()).fileName());
    // The library folder may have gone since the scan (an emptied folder removed by hand).
    std::error_code ignored;
    std::filesystem::create_directories(fsPath(root), ignored);
    QString draftPath;
    for (;;) {
        draftPath = root + QLatin1Char('/') + QFile::decodeName(creationPrefix) +
                    QString::number(QRandomGenerator::global()->generate64(), 36);
        if (::mkdir(QFile::encodeName(draftPath).constData(), 0777) == 0) break;
        if (errno != EEXIST) throw Error::fileSystem(action, errno);
    }
    // Held until the folder has its name: reload() removes only folders nobody holds.
    const FileDescriptor lock(
        ::open(QFile::encodeName(draftPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.isValid() || ::flock(lock.get(), LOCK_EX) != 0) {
        const int error = errno;
        ::rmdir(QFile::encodeName(draftPath).constData());
        throw Error::fileSystem(action, error);
    }
    const VMBundle draft{QUrl::fromLocalFile(draftPath)};
    const auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(fsPath(draftPath), ignored);
    };
    try {
        fill(draft);
    } catch (const Error& error) {
        discard();
        // The hidden folder means nothing to the user: sentences name the folder the machine
        // was to have.
        const QString draftName = QFileInfo(draftPath).fileName();
        if (!error.localizedDescription().contains(draftName)) throw;
        QString description = error.localizedDescription();
        description.replace(draftName, QFileInfo(uniqueBundleURL(name).toLocalFile()).fileName());
        throw Error(
            error.domain(), error.code(), description, error.userInfo(),
            error.underlying() ? std::make_shared<const Error>(*error.underlying()) : nullptr);
    } catch (...) {
        discard();
        throw;
    }
    syncFolder(draftPath);
    for (;;) {
        const QUrl destination = uniqueBundleURL(name);
        const int error = renameWithoutReplacing(QFile::encodeName(draftPath),
                                                 QFile::encodeName(destination.toLocalFile()));
        if (error == 0) {
            syncFolder(root);
            return VMBundle{destination};
        }
        if (error != EEXIST) {
            discard();
            throw Error::fileSystem(action, error);
        }
    }
}

bool VMLibrary::hasInstalledSystem(const VMListing& listing) {
    constexpr uint64_t installedThreshold = uint64_t{1} << 31;
    const VMMetadata& metadata = listing.metadata;
    if (metadata.guestOS != GuestOS::linux || !metadata.needsInstall) return false;
    switch (boot_loader_probe::probeBundleDisk(listing.bundle)) {
        case boot_loader_probe::Finding::bootLoader:
            return true;
        case boot_loader_probe::Finding::none:
            return false;
        case boot_loader_probe::Finding::unknown:
            break;
    }
    // A disk that tells nothing either way (a BIOS install, no partitions yet) counts as
    // installed once it holds a system's worth of data: a fresh sparse disk occupies almost
    // nothing.
    const auto allocated = listing.bundle.diskAllocatedSize();
    return allocated && *allocated >= installedThreshold;
}

VMListing VMLibrary::ejectInstallerIfInstalled(const VMListing& listing) {
    if (!hasInstalledSystem(listing)) return listing;

    // Bookkeeping: should the write fail, the machine still boots its installer next time.
    ejectInstaller(listing);
    return this->listing(listing.bundle.url).value_or(listing);
}

bool VMLibrary::ejectInstaller(const VMListing& listing) {
    VMMetadata ejected = listing.metadata;
    ejected.needsInstall = false;
    try {
        listing.bundle.writeMetadata(ejected);
    } catch (const Error&) {
        return false;
    }
    reload();
    return true;
}

void VMLibrary::reattachInstaller(const VMListing& listing) {
    const auto& path = listing.metadata.installerMediaPath;
    if (!path || !QFileInfo::exists(*path))
        throw VMError::installerMediaMissing(path.value_or(QString()));
    VMMetadata attached = listing.metadata;
    attached.needsInstall = true;
    listing.bundle.writeMetadata(attached);
    reload();
}

namespace {

/// The machine's choices go with it: they were made for this machine, and nothing restored
/// from the Trash or put at its path later has been chosen for.
void forgetChoices(const std::optional<QByteArray>& key) {
    if (!key) return;
    try {
        local_choices::forget(*key);
    } catch (const Error& error) {
        // The machine has gone all the same; its records name a folder that no longer exists.
        qWarning("%s", qUtf8Printable(error.localizedDescription()));
    }
}

}  // namespace

void VMLibrary::moveToTrash(const VMListing& listing) {
    const auto key = local_choices::machineKey(listing.bundle.url);
    freedesktop_trash::moveToTrash(listing.bundle.path());
    forgetChoices(key);
    reload();
}

bool VMLibrary::isTrashUnavailable(const Error& error) {
    return freedesktop_trash::isTrashUnavailable(error);
}

void VMLibrary::moveToTrash(const DamagedBundle& damaged) {
    moveToTrash(VMListing{damaged.bundle, {}});
}

void VMLibrary::deletePermanently(const DamagedBundle& damaged) {
    deletePermanently(VMListing{damaged.bundle, {}});
}

void VMLibrary::deletePermanently(const VMListing& listing) {
    const auto key = local_choices::machineKey(listing.bundle.url);
    std::error_code ignored;
    std::filesystem::remove_all(fsPath(listing.bundle.path()), ignored);
    if (!QFileInfo::exists(listing.bundle.path())) forgetChoices(key);
    reload();
}
