#pragma once

#include "ProcessIdentity.h"
#include "VMRunState.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QFileSystemWatcher;
class QSocketNotifier;
class QTimer;

/// What one Halvern process tells the others about a machine it runs: a small JSON file in the
/// "machines" folder of the user's private runtime folder, replaced atomically on every change
/// and removed when the machine stops. A record whose process has ended describes nothing.
struct MachineRecord {
    /// As the owner opened it; compare with samePath().
    QString bundlePath;
    QString name;
    /// The program that runs it: "Halvern", "halvernctl".
    QString program;
    ProcessIdentity owner;
    /// starting, running, paused, stopping or suspending.
    VMRunState state;
    /// A QMP control socket any process of the user may use; may be empty while starting.
    QString monitorSocketPath;
    /// The display socket (VirtualMachine::displaySocketPath()); may be empty while starting.
    QString displaySocketPath;

    /// "halvernctl (process 4242)"
    QString whereItRuns() const;
    /// Both name the same bundle folder (symbolic links and spelling aside).
    bool samePath(const QString& path) const;

    /// The record file's contents, and back: another process wrote them, so bytes that are no
    /// record (or name no absolute bundle path, no process or no state) give none.
    QByteArray encode() const;
    static std::optional<MachineRecord> decode(const QByteArray& bytes);

    friend bool operator==(const MachineRecord&, const MachineRecord&) = default;
};

/// The records of every Halvern process of this user. Without a private runtime folder there
/// are none, and publishing does nothing. Main thread only.
class MachineRecords : public QObject {
    Q_OBJECT

public:
    explicit MachineRecords(QObject* parent = nullptr);
    ~MachineRecords() override;

    /// The folder, made when missing; empty when there is no private runtime folder.
    static QString folderPath();
    /// Reads the folder now. Records of ended processes are removed from it as they are met.
    static QList<MachineRecord> readAll();
    /// The live record of the bundle, if any process runs it.
    static std::optional<MachineRecord> find(const QString& bundlePath);
    /// Replaces the bundle's record with this one, atomically.
    static void publish(const MachineRecord& record);
    /// Removes the bundle's record when this process wrote it.
    static void withdraw(const QString& bundlePath);
    /// Removes what ended processes left in the runtime folder (records, machine folders),
    /// never a living process's. Returns how many went.
    static int sweepLeftovers();

    /// Starts following the folder: changed() comes within moments of any record being written
    /// or removed, and when a process that owns one ends, without reading on a timer.
    void follow();
    /// The live records as last read (after follow()).
    const QList<MachineRecord>& records() const { return m_records; }
    std::optional<MachineRecord> record(const QString& bundlePath) const;

signals:
    void changed();

private:
    void reread();
    void watchOwners();

    QList<MachineRecord> m_records;
    QFileSystemWatcher* m_watcher = nullptr;
    QTimer* m_coalesce = nullptr;
    /// One per owning process: readable once it has ended.
    QHash<qint64, std::shared_ptr<QSocketNotifier>> m_owners;
};
