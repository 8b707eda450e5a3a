#pragma once

#include "DisplayResolution.h"
#include "Error.h"
#include "FileStamp.h"
#include "GuestOS.h"
#include "VMBundle.h"
#include "VMError.h"
#include "VMListing.h"
#include "VMMetadata.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <functional>
#include <optional>

class QFileSystemWatcher;
class QTimer;

/// The one object that knows which machines exist: owns the library folder, scans it and
/// carries out changes that touch a bundle as a whole. Main thread only; every operation
/// blocks for its file-system work. Changes made elsewhere (halvernctl, a file manager) show
/// after reload(), or by themselves once followChanges() was called.
class VMLibrary : public QObject {
    Q_OBJECT

public:
    /// When the folder is first read: at construction, or at the first reload() (for a window
    /// that should be on screen before a large library has been read).
    enum class FirstScan { atConstruction, atFirstReload };

    /// Without a folder, ~/HalvernVMs; the folder is created when missing.
    explicit VMLibrary(std::optional<QUrl> rootDirectory = std::nullopt,
                       FirstScan firstScan = FirstScan::atConstruction, QObject* parent = nullptr);

    static QUrl defaultRootDirectory();

    const QUrl& rootDirectory() const { return m_rootDirectory; }
    /// Readable machines, sorted by name (localized, case-insensitive). Empty until the first
    /// scan.
    const QList<VMListing>& machines() const { return m_machines; }
    /// Bundle folders whose settings can't be read, by folder name. They are not machines: the
    /// list shows them so that none vanishes without a word.
    const QList<DamagedBundle>& damagedBundles() const { return m_damagedBundles; }
    /// Plain URL equality, as listing().
    std::optional<DamagedBundle> damagedBundle(const QUrl& bundleURL) const;
    /// Whether the folder has been read: before, an empty list says nothing about the library.
    bool hasScanned() const { return m_scanned; }

    void reload();
    /// From now on, follows the folder and its bundles through file-system notifications (no
    /// timer reading them): a change shows within moments, and only the bundles that changed
    /// are read again.
    void followChanges();
    /// Plain URL equality.
    std::optional<VMListing> listing(const QUrl& bundleURL) const;
    /// A bundle URL directly inside the folder that does not exist yet; creates nothing.
    QUrl uniqueBundleURL(const QString& name) const;
    /// The listing of the same bundle folder as the list has it now, wherever the folder moved
    /// since `listing` was read (found by its identity; by URL for a listing made by hand).
    /// None when the folder has gone or its settings can't be read.
    std::optional<VMListing> currentListing(const VMListing& listing) const;
    /// Saves edited settings, then moves the bundle when the name changed (or the folder's
    /// name is not one the machine's name gives). Refuses to write when the listing's folder
    /// is no longer at its URL. Reloads, also when it throws Error. Saving allows nothing:
    /// a choice of this computer's is recorded where the user makes it (local_choices).
    VMListing update(const VMListing& listing, const VMMetadata& metadata);
    /// Makes a new bundle: `fill` writes its files into a hidden folder of the library, which
    /// then takes the unique name for `name` (uniqueBundleURL). Should fill throw, or the
    /// process die meanwhile, nothing that takes a name is left (reload() removes the folders
    /// of creations whose process has gone). Does not reload. Throws Error.
    VMBundle createBundle(const QString& name, const std::function<void(const VMBundle&)>& fill);
    /// Whether the bundle's folder has a name uniqueBundleURL could give for `name`.
    static bool folderMatchesName(const QUrl& bundleURL, const QString& name);
    /// A Linux machine that still boots its installer, and whose disk holds a boot loader on an
    /// EFI system partition (boot_loader_probe) or, when its partitions tell nothing either
    /// way, has at least 2 GiB in use: its system has been installed. Reads the disk afresh.
    static bool hasInstalledSystem(const VMListing& listing);
    /// Marks an installed Linux machine (hasInstalledSystem) as no longer needing its installer.
    VMListing ejectInstallerIfInstalled(const VMListing& listing);
    /// The manual eject: writes needsInstall false and reloads; failures are swallowed.
    /// Returns whether it was written.
    bool ejectInstaller(const VMListing& listing);
    /// Throws VMError::installerMediaMissing or a write Error.
    void reattachInstaller(const VMListing& listing);
    /// The freedesktop Trash. Throws Error when the bundle cannot be trashed; the bundle stays.
    /// The machine's choices (local_choices) go with it, here and by deletePermanently.
    void moveToTrash(const VMListing& listing);
    /// An error of moveToTrash saying the volume has no usable Trash, where deleting for good
    /// is what is left. Other errors say why the move failed.
    static bool isTrashUnavailable(const Error& error);
    /// Removes the bundle; failures are swallowed and the list reloads in every case.
    void deletePermanently(const VMListing& listing);
    /// The same for a bundle whose settings can't be read.
    void moveToTrash(const DamagedBundle& damaged);
    void deletePermanently(const DamagedBundle& damaged);

    /// The directory name a machine name becomes (one path component, without extension).
    static QString bundleBaseName(const QString& name);
    /// Used when a trimmed name is empty.
    static inline const QString defaultMachineName = QStringLiteral("Virtual Machine");
    static inline const QString defaultFolderName = QStringLiteral("HalvernVMs");

signals:
    /// Also after the first scan when it finds nothing, so that views can tell an empty library;
    /// and when damagedBundles() changed.
    void machinesChanged();
    /// Once, right after the first scan's machinesChanged().
    void firstScanFinished();

private:
    VMListing save(const VMListing& listing, const VMMetadata& metadata);
    void setMachines(QList<VMListing> machines, QList<DamagedBundle> damaged);
    /// Reads the folder; with a set, only the bundles in it (and new ones) are read again.
    void rescan(const QSet<QString>* changedBundles);
    /// A change inside bundle folders only, the library folder itself untouched: reads those
    /// bundles again and keeps the rest of the list and its order. False when the change
    /// needs a full scan (a bundle became a machine, or a machine took a new name).
    bool rereadBundles(const QSet<QString>& changedBundles);
    void watchBundles();

    QUrl m_rootDirectory;
    QList<VMListing> m_machines;
    QList<DamagedBundle> m_damagedBundles;
    QFileSystemWatcher* m_watcher = nullptr;
    QTimer* m_changeTimer = nullptr;
    QSet<QString> m_changedBundles;
    /// Every folder with the bundle extension found by the last scan, readable or not.
    QStringList m_bundleFolders;
    /// What watchBundles() last asked the watcher to follow: the library folder, then
    /// m_bundleFolders.
    QStringList m_watchedFolders;
    /// Leftovers of interrupted writes are swept on the first scan only: they appear only
    /// when a writer dies, and sweeping on every reload costs a folder listing per bundle.
    bool m_leftoversSwept = false;
    /// What the last scan read of each bundle, by folder path, with the stamp its settings
    /// file had then when that had settled: a scan reads and decodes again only the settings
    /// whose file changed.
    struct ReadListing {
        FileStamp settings;
        VMListing listing;
    };
    QHash<QString, ReadListing> m_readListings;
    bool m_scanned = false;
};
