#pragma once

#include "engine/Devices.h"
#include "library/VMBundle.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

class BundleLock;

/// One saved state of a machine: its disk, firmware settings and Config.json at that moment.
struct VMSnapshot {
    /// A UUID's text: names the snapshot's files.
    QString identifier;
    QString name;
    QDateTime date;
    /// The running machine's memory was saved with it.
    bool includesMemory = false;

    friend bool operator==(const VMSnapshot&, const VMSnapshot&) = default;
};

/// The snapshots of one bundle. Taking one freezes the disk's current top layer and puts a new
/// qcow2 overlay on it, so it costs the same whatever the disk's size and needs no reflink
/// support. The layers form a tree rooted in Disk.img: each snapshot names the frozen layer
/// that holds its disk, and the machine runs on one writable overlay (or on Disk.img itself
/// while it has no snapshots). Everything lives in the bundle's Snapshots folder, described by
/// Snapshots/Snapshots.json; a machine without snapshots has no such folder. Frozen layers are
/// made read-only on disk, so a program that knows nothing of them cannot write to Disk.img
/// under the overlays.
///
/// Operations of a stopped machine: each holds the bundle lock while it works and throws
/// Error (the machine running, damaged files, a failing qemu-img).
class VMSnapshots {
public:
    explicit VMSnapshots(VMBundle bundle) : m_bundle(std::move(bundle)) {}

    /// Stored in files: do not rename.
    static inline const QString manifestFileName = QStringLiteral("Snapshots.json");

    /// Oldest first.
    std::vector<VMSnapshot> list() const;
    /// By identifier, else by name (the newest of that name).
    std::optional<VMSnapshot> find(const QString& nameOrIdentifier) const;
    /// The disk the machine runs on: Disk.img, or the current overlay with its layers named.
    DiskImageAttachment currentDisk() const;

    VMSnapshot take(const QString& name);

    /// A snapshot of a running machine, made in two steps around the engine's switch to the
    /// new overlay. Only the program that runs the machine (and holds its lock) does this.
    struct Pending {
        VMSnapshot snapshot;
        /// The new overlay the machine writes to from now on; its layers are those of
        /// currentDisk().
        DiskImageLayer overlay;
    };
    /// Copies the settings, makes the overlay and records the snapshot, disk only, with the
    /// overlay as the current disk, before the machine writes it: however this process ends,
    /// the next start runs on whatever the machine last wrote. The machine goes on writing
    /// its current disk until the switch. With memory, the engine writes the machine's state
    /// to savedStatePath() of the snapshot.
    Pending prepareLive(const QString& name, bool includesMemory = false) const;
    /// Once the machine writes the overlay: the snapshot keeps its memory when the pending
    /// snapshot still says so (else its state file goes).
    void completeLive(const Pending& pending);
    /// The switch failed: the machine's disk is the one it writes again, and what
    /// prepareLive made goes.
    void abandon(const Pending& pending) const;
    /// Where a snapshot with memory keeps the machine's saved state.
    QString savedStatePath(const VMSnapshot& snapshot) const;
    /// The disk, firmware settings and settings (all but the name) go back to the snapshot's;
    /// the current state is lost. A snapshot with memory leaves its state as the bundle's
    /// saved state, so the next start resumes the machine where the snapshot was taken.
    void revert(const QString& identifier);
    /// Merges layers nothing needs any longer; what the other snapshots and the current state
    /// hold does not change.
    void remove(const QString& identifier);

    /// A linked clone: freezes the current disk and gives `clone` (a new, empty bundle folder)
    /// an overlay of its own over it, the frozen layers entering the clone as second names of
    /// the same files. From then on each machine writes only its own overlay, and a layer with
    /// a second name is never merged into.
    void linkClone(const VMBundle& clone);

    /// Files of the Snapshots folder that killed or failed snapshot work left behind: names
    /// only this class gives (a layer, a snapshot's firmware settings, settings or memory, a
    /// write's new file) of regular files Snapshots.json does not reference. None when it can't
    /// be read. Meaningful only to the holder of the bundle lock, the one process that makes
    /// such files.
    QStringList leftovers() const;
    /// Removes leftovers() and finishes what an operation killed after writing Snapshots.json
    /// left undone (frozen layers read-only, an emptied folder gone), under the bundle lock;
    /// nothing while another holds it. Every operation above that takes the lock sweeps first.
    void sweep() const;
    /// The same for the holder of the bundle lock, `held`.
    void sweep(const BundleLock& held) const;

    /// "2026-12-16 09:43:00" in local time: the name offered for a new snapshot.
    static QString defaultName(const QDateTime& when = QDateTime::currentDateTime());

private:
    VMBundle m_bundle;
};
