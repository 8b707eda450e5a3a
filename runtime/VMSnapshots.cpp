#include "VMSnapshots.h"

#include "BundleActivity.h"
#include "BundleLock.h"
#include "ChildProcess.h"
#include "SnapshotManifest.h"
#include "engine/DiskImageFile.h"
#include "library/BundleLayout.h"
#include "library/Error.h"
#include "library/SafeFileCreate.h"
#include "library/SavedStateRecords.h"
#include "library/VMError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace {

/// Stored in files: do not rename.
const QString nvramSuffix = QStringLiteral(".NVRAM");
const QString configSuffix = QStringLiteral(".Config.json");
const QString layerSuffix = QStringLiteral(".qcow2");
const QString stateSuffix = QStringLiteral(".SavedState");
const QString partialSuffix = QStringLiteral(".partial");

/// The firmware's variable store is a few MiB at most.
constexpr qint64 maxNvramSize = 64 << 20;
// 4 MiB, passed to safe_file::read as the limit when the manifest is loaded.
constexpr qint64 maxManifestSize = 4 << 20;

// The bottom of every chain. It is raw, lies in the bundle rather than the snapshots folder, and
// has no Layer of its own, so code walking layers treats it as a special case.
const QString& base() { return VMBundle::diskFileName; }

Error failure(const QString& sentence) { return Error(Error::fileDomain, EIO, sentence); }

QString newIdentifier() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

using Manifest = SnapshotManifest;
using Layer = SnapshotManifest::Layer;
using Entry = SnapshotManifest::Entry;

/// The length of an identifier's text, which starts every file name of a snapshot or layer.
constexpr qsizetype identifierLength = 36;

/// Whether the qcow2 image holds no data of its own: no cluster table was ever allocated, as
/// in a layer made and never written. Anything that can't be read, or is no qcow2 image,
/// counts as holding data.
bool holdsNoData(int folderFD, const QString& file) {
    const FileDescriptor fd(::openat(folderFD, QFile::encodeName(file).constData(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto header = readQcow2Header(fd.get());
    // Ours have a few thousand entries at most (one per 512 MiB of disk).
    if (!header || header->l1Size > (1u << 20)) return false;
    std::vector<quint64> table(header->l1Size);
    const ssize_t bytes = ssize_t(table.size() * sizeof(quint64));
    if (bytes > 0 &&
        ::pread(fd.get(), table.data(), size_t(bytes), off_t(header->l1TableOffset)) != bytes)
        return false;
    return std::all_of(table.begin(), table.end(), [](quint64 entry) { return entry == 0; });
}

/// Whether `name` is one this code gives a file of the Snapshots folder that `manifest` does
/// not reference. A partial memory state is always one: only the holder of the bundle lock
/// writes one, and it renames or removes it before it lets go.
bool isLeftover(const QString& name, const Manifest& manifest) {
    if (name == VMSnapshots::manifestFileName) return false;
    if (safe_file::isLeftover(name)) return true;
    if (!isSnapshotIdentifier(name.left(identifierLength))) return false;
    const QStringView suffix = QStringView(name).sliced(identifierLength);
    const Entry* entry = manifest.entry(name.left(identifierLength));
    if (suffix == layerSuffix) return !manifest.layer(name);
    if (suffix == nvramSuffix || suffix == configSuffix) return !entry;
    if (suffix == stateSuffix) return !entry || !entry->snapshot.includesMemory;
    return suffix == stateSuffix + partialSuffix;
}

/// qemu-img on descriptors we opened and checked: it reaches each file as /dev/fd/N and is
/// told every backing node, so it never opens a name of the bundle's choosing.
class QemuImg {
public:
    /// `lock`, the bundle's lock held for this work, is held by qemu-img as well: the lock is
    /// free only once qemu-img has ended, even when its owner is killed first.
    explicit QemuImg(const BundleLock* lock) {
        if (lock) m_fds.push_back(lock->descriptor());
    }

    // Records the number without taking ownership: the FileDescriptor must stay open until run
    // returns. Call it before run, or while building run's arguments, as the callers do.
    QString pass(const FileDescriptor& file) {
        m_fds.push_back(file.get());
        return QStringLiteral("/dev/fd/%1").arg(file.get());
    }

    void run(const QStringList& arguments, const QString& action) {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("qemu-img"));
        if (program.isEmpty())
            throw failure(action + QStringLiteral(" (QEMU's qemu-img is not installed.)"));
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::SeparateChannels);
        child_process::endWithOwner(process, {}, m_fds);
        process.start();
        process.waitForFinished(-1);
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            QString reason = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
            reason = reason.section(QLatin1Char('\n'), 0, 0);
            if (reason.isEmpty()) reason = process.errorString();
            throw failure(QStringLiteral("%1 (%2)").arg(action, reason));
        }
    }

private:
    std::vector<int> m_fds;
};

// The format follows from the name and is never probed from the contents: a guest can write
// anything to a raw disk, including bytes that look like a qcow2 header.
DiskImageFormat formatOf(const QString& file) {
    return file == base() ? DiskImageFormat::raw : DiskImageFormat::qcow2;
}

QString formatName(const QString& file) {
    return file == base() ? QStringLiteral("raw") : QStringLiteral("qcow2");
}

class Store {
public:
    /// `lock`: the bundle's lock when this program holds it for the work.
    explicit Store(const VMBundle& bundle, const BundleLock* lock = nullptr)
        : m_bundle(bundle), m_lock(lock), m_folder(bundle.filePath(snapshotsFolderName)) {}

    /// `written` tells whether Snapshots.json is there.
    Manifest load(bool* written = nullptr) const {
        if (written) *written = true;
        switch (safe_file::entry(m_folder, VMSnapshots::manifestFileName)) {
            case safe_file::Entry::missing:
                // No snapshots, or a first take cut short before it was written.
                if (written) *written = false;
                return Manifest{};
            case safe_file::Entry::regularFile:
                break;
            case safe_file::Entry::other:
                throw snapshotsDamaged();
        }
        return Manifest::decode(
            safe_file::read(m_folder, VMSnapshots::manifestFileName, maxManifestSize));
    }

    /// Written even when it describes no snapshot and no layer: the folder goes only once
    /// every layer file has (retire()), so a missing manifest never hides a layer in use.
    void save(const Manifest& manifest) const {
        safe_file::write(m_folder, VMSnapshots::manifestFileName, manifest.encode());
    }

    /// Back to the plain bundle, once the manifest is empty: Disk.img is the machine's disk
    /// again.
    void retire() const {
        setWritable(base(), true);
        QFile::remove(m_folder + QLatin1Char('/') + VMSnapshots::manifestFileName);
        ::rmdir(QFile::encodeName(m_folder).constData());
    }

    /// What killed or failed work left in the folder: regular files whose names only this
    /// code gives (a layer, a snapshot's firmware settings, settings or memory, a write's new
    /// file) and that `manifest` does not reference. Without a manifest (`written` false) a
    /// layer is one only while it holds no data: each operation writes the manifest before a
    /// layer it makes is used and removes it only after the last layer has gone, so this is
    /// for a folder it never described.
    QStringList leftovers(const Manifest& manifest, bool written) const {
        QStringList found;
        const FileDescriptor folder(::open(QFile::encodeName(m_folder).constData(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.isValid()) return found;
        DIR* stream = ::fdopendir(::dup(folder.get()));
        if (!stream) return found;
        while (const dirent* item = ::readdir(stream)) {
            struct stat info;
            if (::fstatat(folder.get(), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode))
                continue;
            const QString name = QFile::decodeName(item->d_name);
            if (QFile::encodeName(name) != item->d_name) continue;  // not a name of ours
            if (isLeftover(name, manifest) &&
                (written || !name.endsWith(layerSuffix) || holdsNoData(folder.get(), name)))
                found << name;
        }
        ::closedir(stream);
        found.sort();
        return found;
    }

    /// Removes leftovers() and finishes what an interrupted operation had left to do once
    /// its manifest was written: frozen layers read-only, an empty manifest and folder gone.
    /// A manifest that can't be read keeps every file. Only for the holder of the bundle lock.
    void sweep() const {
        if (safe_file::entry(m_bundle.path(), snapshotsFolderName) == safe_file::Entry::missing)
            return;
        bool written = false;
        Manifest manifest;
        try {
            manifest = load(&written);
        } catch (const Error&) {
            return;
        }
        safe_file::removeLeftovers(m_folder);
        for (const QString& name : leftovers(manifest, written))
            ::unlink(QFile::encodeName(m_folder + QLatin1Char('/') + name).constData());
        for (const Layer& layer : manifest.layers)
            if (layer.file != manifest.current) setWritable(layer.file, false);
        if (manifest.current != base()) setWritable(base(), false);
        if (!written)
            ::rmdir(QFile::encodeName(m_folder).constData());
        else if (manifest.empty())
            retire();
    }

    // An existing folder is fine, so callers need not know whether this is the first snapshot.
    void makeFolder() const {
        if (::mkdir(QFile::encodeName(m_folder).constData(), 0755) != 0 && errno != EEXIST)
            throw Error::fileSystem(
                QStringLiteral("The folder “%1” couldn't be created.").arg(snapshotsFolderName),
                errno);
    }

    QString folderOf(const QString& file) const {
        return file == base() ? m_bundle.path() : m_folder;
    }
    QString pathOf(const QString& file) const { return folderOf(file) + QLatin1Char('/') + file; }

    FileDescriptor open(const QString& file, bool readOnly) const {
        FileDescriptor fd = safe_file::open(folderOf(file), file, readOnly);
        if (formatOf(file) == DiskImageFormat::qcow2) {
            const auto header = readQcow2Header(fd.get());
            if (!header || header->externalDataFile) throw snapshotsDamaged();
        }
        return fd;
    }

    uint64_t virtualSize(const QString& file) const {
        const FileDescriptor fd = open(file, true);
        if (formatOf(file) == DiskImageFormat::qcow2) return readQcow2Header(fd.get())->virtualSize;
        struct stat info;
        if (::fstat(fd.get(), &info) != 0) throw snapshotsDamaged();
        return uint64_t(info.st_size);
    }

    /// The name an overlay's header gives its backing file, for other tools: ours never read it.
    static QString headerName(const QString& parent) {
        // A relative backing name is resolved from the overlay's own folder: Disk.img is one level
        // up, other layers lie beside it.
        return parent == base() ? QStringLiteral("../") + base() : parent;
    }

    /// A new empty overlay over `parent`, returning its file name.
    QString createOverlay(const QString& parent) const {
        makeFolder();
        const uint64_t size = virtualSize(parent);
        const QString file = newIdentifier() + layerSuffix;
        FileDescriptor fd = safe_file::create(m_folder, file);
        QemuImg tool(m_lock);
        try {
            tool.run({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                      QStringLiteral("qcow2"), QStringLiteral("-u"), QStringLiteral("-b"),
                      headerName(parent), QStringLiteral("-F"), formatName(parent), tool.pass(fd),
                      QString::number(size)},
                     QStringLiteral("The snapshot's disk layer couldn't be created."));
        } catch (const Error&) {
            removeFile(file);
            throw;
        }
        return file;
    }

    void setWritable(const QString& file, bool writable) const {
        // Through the file's own descriptor: chmod would follow a link the bundle put there.
        try {
            const FileDescriptor fd = safe_file::open(folderOf(file), file, true);
            ::fchmod(fd.get(), writable ? 0644 : 0444);
        } catch (const Error&) {
        }
    }

    // Disk.img is never deleted, whatever the caller passes. A file already gone is no error.
    void removeFile(const QString& file) const {
        if (file != base()) ::unlink(QFile::encodeName(pathOf(file)).constData());
    }

    /// Writes `upper` (a qcow2 layer) into the layer below it, `lower`.
    void commit(const QString& upper, const QString& lower) const {
        setWritable(lower, true);
        const FileDescriptor top = open(upper, true);
        const FileDescriptor target = open(lower, false);
        QemuImg tool(m_lock);
        QJsonObject below{
            {"driver", formatName(lower)},
            {"file", QJsonObject{{"driver", "file"}, {"filename", tool.pass(target)}}}};
        // The lower layer's own data is not read by a commit: nothing under it is opened.
        if (formatOf(lower) == DiskImageFormat::qcow2) below.insert("backing", QJsonValue::Null);
        const QJsonObject image{
            {"driver", "qcow2"},
            {"file", QJsonObject{{"driver", "file"}, {"filename", tool.pass(top)}}},
            {"backing", below}};
        tool.run({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-d"),
                  QStringLiteral("json:") +
                      QString::fromUtf8(QJsonDocument(image).toJson(QJsonDocument::Compact))},
                 QStringLiteral("The snapshot's disk layer couldn't be merged."));
    }

    /// Only what other tools read changes: our own reads name the backing node.
    void renameBacking(const QString& file, const QString& parent) const {
        const FileDescriptor fd = open(file, false);
        QemuImg tool(m_lock);
        try {
            tool.run({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-u"),
                      QStringLiteral("-f"), QStringLiteral("qcow2"), QStringLiteral("-b"),
                      headerName(parent), QStringLiteral("-F"), formatName(parent), tool.pass(fd)},
                     QStringLiteral("The snapshot's disk layer couldn't be updated."));
        } catch (const Error&) {
            // Halvern itself never reads this name.
        }
    }

    // A hard link count above one means another bundle holds the same file, as linkClone arranges.
    // A file that can't be examined counts as not shared.
    static bool shared(const QString& path) {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && info.st_nlink > 1;
    }

    /// Removes or merges layers that no snapshot and not the current disk need any longer.
    void collect(Manifest& manifest) const {
        for (bool changed = true; changed;) {
            changed = false;
            QStringList files{base()};
            for (const Layer& layer : manifest.layers) files << layer.file;
            for (const QString& file : files) {
                if (manifest.referenced(file)) continue;
                const std::vector<QString> children = manifest.children(file);
                if (children.empty() && file != base()) {
                    std::erase_if(manifest.layers, [&](const Layer& l) { return l.file == file; });
                    save(manifest);
                    removeFile(file);
                    changed = true;
                    break;
                }
                // A layer shared with a linked clone (a second name for the file) is never
                // written.
                if (children.size() != 1 || shared(pathOf(file))) continue;
                mergeInto(manifest, children.front(), file);
                changed = true;
                break;
            }
        }
        // The folder goes once the last layer file has.
        if (manifest.empty()) retire();
    }

    // Makes `lower` take the place of `upper`, its only child. Both names must be copies, not
    // references into the manifest, because the manifest's own strings change here.
    void mergeInto(Manifest& manifest, const QString& upper, const QString& lower) const {
        // Comes before any change to the manifest. If it stops halfway, the manifest still names
        // `upper`, whose blocks cover whatever already reached `lower`, so the disk reads the
        // same.
        commit(upper, lower);
        std::erase_if(manifest.layers, [&](const Layer& l) { return l.file == upper; });
        QStringList moved;
        for (Layer& layer : manifest.layers) {
            if (layer.parent == upper) {
                layer.parent = lower;
                moved << layer.file;
            }
        }
        for (Entry& entry : manifest.entries)
            if (entry.layer == upper) entry.layer = lower;
        if (manifest.current == upper) manifest.current = lower;
        // commit left the layer writable; it stays so only if it is now the machine's disk.
        setWritable(lower, manifest.current == lower);
        save(manifest);
        removeFile(upper);
        for (const QString& file : moved) renameBacking(file, lower);
    }

    // Saves the firmware variables and configuration beside the layers. A machine without a
    // variable store gets no copy, and restoreSettings reads that absence as "had none yet".
    void copySettings(const QString& identifier) const {
        makeFolder();
        if (safe_file::entry(m_bundle.path(), VMBundle::nvramFileName) !=
            safe_file::Entry::missing) {
            safe_file::write(
                m_folder, identifier + nvramSuffix,
                safe_file::read(m_bundle.path(), VMBundle::nvramFileName, maxNvramSize));
        }
        safe_file::write(m_folder, identifier + configSuffix,
                         m_bundle.readFile(VMBundle::configFileName));
    }

    void restoreSettings(const QString& identifier) const {
        const QString nvram = identifier + nvramSuffix;
        if (safe_file::entry(m_folder, nvram) == safe_file::Entry::missing) {
            // Taken before the first start: the next start makes fresh firmware settings.
            QFile::remove(m_bundle.filePath(VMBundle::nvramFileName));
        } else {
            safe_file::write(m_bundle.path(), VMBundle::nvramFileName,
                             safe_file::read(m_folder, nvram, maxNvramSize));
        }
        const QString config = identifier + configSuffix;
        // Without a saved configuration the bundle keeps its present one.
        if (safe_file::entry(m_folder, config) == safe_file::Entry::missing) return;
        VMMetadata restored =
            VMMetadata::decodeJSON(safe_file::read(m_folder, config, VMBundle::maxFileSize));
        // The name is how the library and the user know the machine, not part of its state.
        restored.name = m_bundle.readMetadata().name;
        m_bundle.writeMetadata(restored);
    }

    QString statePath(const QString& identifier) const {
        return m_folder + QLatin1Char('/') + identifier + stateSuffix;
    }

    void removeState(const QString& identifier) const {
        try {
            const FileDescriptor state = safe_file::open(m_folder, identifier + stateSuffix, true);
            struct stat info;
            if (::fstat(state.get(), &info) == 0 && info.st_nlink == 1 &&
                saved_state_records::isRecorded(state.get()))
                saved_state_records::forget(FileStamp::of(info));
        } catch (const Error&) {
            // No state, or none of ours: nothing to forget. A record left behind names no file.
        }
        for (const QString& path : {statePath(identifier), statePath(identifier) + partialSuffix})
            QFile::remove(path);
    }

    /// The snapshot's memory, open, when this computer wrote it and it is unchanged; it is
    /// never resumed otherwise, so a revert to it is refused before anything changes.
    FileDescriptor openState(const Entry& entry) const {
        if (safe_file::entry(m_folder, entry.snapshot.identifier + stateSuffix) !=
            safe_file::Entry::regularFile)
            throw snapshotsDamaged();
        FileDescriptor state =
            safe_file::open(m_folder, entry.snapshot.identifier + stateSuffix, true);
        if (!saved_state_records::isRecorded(state.get())) {
            throw Error(VMError::errorDomain, int(VMError::Kind::foreignSavedState),
                        QStringLiteral("The memory saved with the snapshot “%1” was not made on "
                                       "this computer. Reverting to it could let whoever made it "
                                       "run programs here.")
                            .arg(entry.snapshot.name));
        }
        return state;
    }

    /// The snapshot's state becomes the bundle's: a second name for the same file, which no
    /// resume writes to, so the snapshot keeps it after the machine has moved on. The new name
    /// moves the file's change time: its record follows.
    void restoreState(const QString& identifier, const FileDescriptor& state) const {
        struct stat before;
        if (::fstat(state.get(), &before) != 0)
            throw Error::fileSystem(QStringLiteral("The snapshot's memory couldn't be restored."),
                                    errno);
        m_bundle.removeSavedState();
        if (::link(QFile::encodeName(statePath(identifier)).constData(),
                   QFile::encodeName(m_bundle.savedStatePath()).constData()) != 0) {
            throw Error::fileSystem(QStringLiteral("The snapshot's memory couldn't be restored."),
                                    errno);
        }
        struct stat linked;
        if (::lstat(QFile::encodeName(m_bundle.savedStatePath()).constData(), &linked) != 0 ||
            linked.st_ino != before.st_ino || linked.st_dev != before.st_dev)
            throw snapshotsDamaged();
        saved_state_records::carryOver(FileStamp::of(before), state.get());
    }

    // Also undoes a failed take, so files that were never written are passed over silently.
    void removeSettings(const QString& identifier) const {
        QFile::remove(m_folder + QLatin1Char('/') + identifier + nvramSuffix);
        QFile::remove(m_folder + QLatin1Char('/') + identifier + configSuffix);
        removeState(identifier);
    }

private:
    const VMBundle& m_bundle;
    const BundleLock* m_lock;
    QString m_folder;
};

/// The bundle's lock, once the machine is neither running nor suspended, with what killed work
/// left behind swept.
std::unique_ptr<BundleLock> lockStopped(const VMBundle& bundle) {
    auto lock = BundleLock::tryAcquire(bundle.url);
    if (!lock) {
        if (const auto activity = bundle_activity::of(bundle.url)) {
            throw Error(
                Error::fileDomain, EBUSY,
                bundle_activity::refusal(*activity, QFileInfo(bundle.path()).completeBaseName()));
        }
        throw Error(Error::fileDomain, EBUSY,
                    QStringLiteral("The virtual machine is running. Its snapshots can be changed "
                                   "once it has stopped."));
    }
    // A suspended guest still has the disk it saved mounted: its state is resumed or thrown
    // away before the disk changes under it.
    if (bundle.hasSavedState()) {
        throw Error(Error::fileDomain, EBUSY,
                    QStringLiteral("The virtual machine is suspended. Its snapshots can be "
                                   "changed once its saved state was resumed or discarded."));
    }
    Store(bundle).sweep();
    return lock;
}

// The reference points into the manifest and lasts until its entries change; revert copies the
// entry for that reason.
const Entry& entryOf(const Manifest& manifest, const QString& identifier) {
    for (const Entry& entry : manifest.entries)
        if (entry.snapshot.identifier == identifier) return entry;
    throw Error(Error::fileDomain, ENOENT, QStringLiteral("The snapshot doesn't exist."));
}

}  // namespace

// Reads the manifest afresh and takes no lock. The order is the order of taking, because new
// snapshots are appended.
std::vector<VMSnapshot> VMSnapshots::list() const {
    std::vector<VMSnapshot> snapshots;
    for (const Entry& entry : Store(m_bundle).load().entries) snapshots.push_back(entry.snapshot);
    return snapshots;
}

// An identifier wins over a name. Names may repeat, and the backward search then returns the one
// taken last.
std::optional<VMSnapshot> VMSnapshots::find(const QString& nameOrIdentifier) const {
    const std::vector<VMSnapshot> snapshots = list();
    for (const VMSnapshot& snapshot : snapshots)
        if (snapshot.identifier == nameOrIdentifier) return snapshot;
    for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it)
        if (it->name == nameOrIdentifier) return *it;
    return std::nullopt;
}

// The first name of the chain is the disk to write, the rest its backing files from top to bottom.
// With B over A, the disk is B and the backing A (qcow2), then Disk.img (raw); without snapshots
// it is Disk.img alone.
DiskImageAttachment VMSnapshots::currentDisk() const {
    const Store store(m_bundle);
    const Manifest manifest = store.load();
    const QStringList chain = manifest.chain(manifest.current);
    DiskImageAttachment disk;
    disk.url = QUrl::fromLocalFile(store.pathOf(chain.front()));
    disk.format = formatOf(chain.front());
    for (qsizetype i = 1; i < chain.size(); ++i)
        disk.backing.push_back({QUrl::fromLocalFile(store.pathOf(chain[i])), formatOf(chain[i])});
    return disk;
}

VMSnapshot VMSnapshots::take(const QString& name) {
    const bundle_activity::Record busy(m_bundle.url, bundle_activity::Activity::takingSnapshot);
    const auto lock = lockStopped(m_bundle);
    const Store store(m_bundle, lock.get());
    Manifest manifest = store.load();

    VMSnapshot snapshot{newIdentifier(), name.trimmed(), QDateTime::currentDateTimeUtc(), false};
    if (snapshot.name.isEmpty()) snapshot.name = defaultName();
    store.copySettings(snapshot.identifier);
    const QString frozen = manifest.current;
    QString overlay;
    try {
        overlay = store.createOverlay(frozen);
        manifest.layers.push_back({overlay, frozen});
        manifest.entries.push_back({snapshot, frozen});
        manifest.current = overlay;
        store.save(manifest);
    } catch (const Error&) {
        if (!overlay.isEmpty()) store.removeFile(overlay);
        store.removeSettings(snapshot.identifier);
        throw;
    }
    store.setWritable(frozen, false);
    return snapshot;
}

VMSnapshots::Pending VMSnapshots::prepareLive(const QString& name, bool includesMemory) const {
    const Store store(m_bundle);
    Manifest manifest = store.load();
    VMSnapshot snapshot{newIdentifier(), name.trimmed(), QDateTime::currentDateTimeUtc(),
                        includesMemory};
    if (snapshot.name.isEmpty()) snapshot.name = defaultName();
    store.copySettings(snapshot.identifier);
    QString overlay;
    try {
        overlay = store.createOverlay(manifest.current);
        // Recorded before the machine switches: once it writes the overlay, the next start
        // must find it, whenever this process ends. Until then the memory is not part of it.
        VMSnapshot recorded = snapshot;
        recorded.includesMemory = false;
        manifest.layers.push_back({overlay, manifest.current});
        manifest.entries.push_back({recorded, manifest.current});
        manifest.current = overlay;
        store.save(manifest);
    } catch (const Error&) {
        if (!overlay.isEmpty()) store.removeFile(overlay);
        store.removeSettings(snapshot.identifier);
        throw;
    }
    return {snapshot, {QUrl::fromLocalFile(store.pathOf(overlay)), DiskImageFormat::qcow2}};
}

void VMSnapshots::completeLive(const Pending& pending) {
    const Store store(m_bundle);
    Manifest manifest = store.load();
    const QString overlay = QFileInfo(pending.overlay.url.toLocalFile()).fileName();
    const Layer* layer = manifest.layer(overlay);
    if (!layer || manifest.current != overlay) throw snapshotsDamaged();
    const QString frozen = layer->parent;
    for (Entry& entry : manifest.entries) {
        if (entry.snapshot.identifier == pending.snapshot.identifier)
            entry.snapshot.includesMemory = pending.snapshot.includesMemory;
    }
    if (!pending.snapshot.includesMemory) store.removeState(pending.snapshot.identifier);
    store.save(manifest);
    store.setWritable(frozen, false);
}

// revert looks for the snapshot's memory at exactly this path.
QString VMSnapshots::savedStatePath(const VMSnapshot& snapshot) const {
    return Store(m_bundle).statePath(snapshot.identifier);
}

void VMSnapshots::abandon(const Pending& pending) const {
    const Store store(m_bundle);
    const QString overlay = QFileInfo(pending.overlay.url.toLocalFile()).fileName();
    Manifest manifest = store.load();
    if (const Layer* layer = manifest.layer(overlay); layer && manifest.current == overlay) {
        // The machine goes on writing the layer it had.
        manifest.current = layer->parent;
        std::erase_if(manifest.layers, [&](const Layer& l) { return l.file == overlay; });
        std::erase_if(manifest.entries, [&](const Entry& e) {
            return e.snapshot.identifier == pending.snapshot.identifier;
        });
        store.save(manifest);
    }
    store.removeFile(overlay);
    store.removeSettings(pending.snapshot.identifier);
    if (manifest.empty()) store.retire();
}

void VMSnapshots::revert(const QString& identifier) {
    const bundle_activity::Record busy(m_bundle.url,
                                       bundle_activity::Activity::revertingToSnapshot);
    const auto lock = lockStopped(m_bundle);
    const Store store(m_bundle, lock.get());
    Manifest manifest = store.load();
    const Entry entry = entryOf(manifest, identifier);
    FileDescriptor state;
    if (entry.snapshot.includesMemory) state = store.openState(entry);

    const Manifest before = manifest;
    const QString overlay = store.createOverlay(entry.layer);
    manifest.layers.push_back({overlay, entry.layer});
    manifest.current = overlay;
    bool switched = false;
    try {
        store.save(manifest);
        switched = true;
        // The disk first and the memory last: a saved state is only ever resumed over the
        // disk and with the settings it was saved with.
        store.restoreSettings(identifier);
        if (entry.snapshot.includesMemory) store.restoreState(identifier, state);
    } catch (const Error&) {
        // The bundle had no saved state: a suspended machine's snapshots never change.
        if (entry.snapshot.includesMemory) {
            try {
                m_bundle.removeSavedState();
            } catch (const Error&) {
            }
        }
        try {
            if (switched) store.save(before);
            store.removeFile(overlay);
        } catch (const Error&) {
            // The machine stays on the new layer, with the settings it has now.
        }
        throw;
    }
    store.collect(manifest);
}

void VMSnapshots::remove(const QString& identifier) {
    const bundle_activity::Record busy(m_bundle.url, bundle_activity::Activity::deletingSnapshot);
    const auto lock = lockStopped(m_bundle);
    const Store store(m_bundle, lock.get());
    Manifest manifest = store.load();
    entryOf(manifest, identifier);
    std::erase_if(manifest.entries,
                  [&](const Entry& e) { return e.snapshot.identifier == identifier; });
    store.save(manifest);
    store.removeSettings(identifier);
    store.collect(manifest);
}

void VMSnapshots::linkClone(const VMBundle& clone) {
    const bundle_activity::Record busy(m_bundle.url, bundle_activity::Activity::cloning);
    const auto lock = lockStopped(m_bundle);
    const Store store(m_bundle, lock.get());
    Manifest manifest = store.load();
    const QString frozen = manifest.current;
    const QStringList chain = manifest.chain(frozen);
    for (const QString& file : chain) {
        if (safe_file::entry(store.folderOf(file), file) != safe_file::Entry::regularFile)
            throw snapshotsDamaged();
    }

    // The original moves on to an overlay of its own first: the shared layers never change.
    const QString overlay = store.createOverlay(frozen);
    manifest.layers.push_back({overlay, frozen});
    manifest.current = overlay;
    store.save(manifest);
    store.setWritable(frozen, false);

    const Store target(clone, lock.get());
    target.makeFolder();
    Manifest linked;
    for (const QString& file : chain) {
        if (::link(QFile::encodeName(store.pathOf(file)).constData(),
                   QFile::encodeName(target.pathOf(file)).constData()) != 0) {
            throw Error::fileSystem(
                QStringLiteral("The disk couldn't be shared with the linked clone."), errno);
        }
        if (file != base()) linked.layers.push_back({file, manifest.layer(file)->parent});
    }
    linked.current = target.createOverlay(frozen);
    linked.layers.push_back({linked.current, frozen});
    target.save(linked);
}

QStringList VMSnapshots::leftovers() const {
    const Store store(m_bundle);
    bool written = false;
    try {
        const Manifest manifest = store.load(&written);
        return store.leftovers(manifest, written);
    } catch (const Error&) {
        return {};
    }
}

void VMSnapshots::sweep() const {
    if (safe_file::entry(m_bundle.path(), snapshotsFolderName) == safe_file::Entry::missing) return;
    try {
        if (const auto lock = BundleLock::tryAcquire(m_bundle.url)) sweep(*lock);
    } catch (const Error&) {
    }
}

void VMSnapshots::sweep(const BundleLock&) const { Store(m_bundle).sweep(); }

// Names repeat when two snapshots fall in the same second; the identifier still tells them apart.
QString VMSnapshots::defaultName(const QDateTime& when) {
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
