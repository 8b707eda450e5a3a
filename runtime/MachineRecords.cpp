/*
 * Tells other processes which machines this one runs, through one JSON file per bundle, and keeps
 * a list of what all of them have published. A runner calls publish and later withdraw; a reader
 * asks once with readAll or find, or calls follow and listens to changed. Those reads pass through
 * readRecord, which deletes stale files, so reading also cleans the folder. After follow, folder
 * changes and process ends start the same timer, whose timeout rereads the folder, replaces the
 * list and renews the process watches.
 */
#include "MachineRecords.h"

#include "RuntimeDirectory.h"
#include "library/Error.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Stored in files: do not rename.
const QString folderName = QStringLiteral("machines");
const QString recordSuffix = QStringLiteral(".json");
constexpr auto bundlePathKey = "bundlePath";
constexpr auto nameKey = "name";
constexpr auto programKey = "program";
constexpr auto processIdKey = "processId";
constexpr auto processStartKey = "processStartTime";
constexpr auto stateKey = "state";
constexpr auto monitorKey = "monitorSocketPath";
constexpr auto displayKey = "displaySocketPath";

QString canonical(const QString& path) {
    // canonicalFilePath is empty for a path that does not exist. The cleaned spelling then stands
    // in, with its links unresolved.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(path) : resolved;
}

// Hashing the canonical path gives one bundle the same file name through any link or spelling, and
// keeps slashes out of the name. publish, find and withdraw must all derive the name here, or they
// would miss each other's files.
QString recordFileName(const QString& bundlePath) {
    return QString::fromLatin1(
               QCryptographicHash::hash(canonical(bundlePath).toUtf8(), QCryptographicHash::Sha1)
                   .toHex()) +
           recordSuffix;
}

/// Only a machine in use has a record.
std::optional<VMRunState> stateFromName(const QString& name) {
    // Any other stored name, such as that of the stopped state, gives none, and decode then
    // rejects the whole record.
    for (const VMRunState& state :
         {VMRunState::starting(), VMRunState::running(), VMRunState::paused(),
          VMRunState::stopping(), VMRunState::suspending()}) {
        if (kindFromStoredName(name) == state.kind()) return state;
    }
    return std::nullopt;
}

/// Reads one record file; removes it when its process has ended, or when it cannot be read and
/// is not new (a writer renames complete files into place, so a garbled one is a leftover).
std::optional<MachineRecord> readRecord(const QFileInfo& file) {
    QFile input(file.absoluteFilePath());
    if (!input.open(QIODevice::ReadOnly)) return std::nullopt;
    // At most 64 KiB is read. A longer file is cut off, no longer parses and is treated as
    // garbled.
    const std::optional<MachineRecord> record = MachineRecord::decode(input.read(64 * 1024));
    if (record && record->owner.isAlive()) return record;
    // A readable record that gets here has a dead owner and goes at once. An unreadable file last
    // changed 10 seconds ago stays; after 61 seconds it goes.
    if (record || file.lastModified().secsTo(QDateTime::currentDateTime()) > 60) {
        QFile::remove(file.absoluteFilePath());
    }
    return std::nullopt;
}

}  // namespace

QString MachineRecord::whereItRuns() const {
    return QStringLiteral("%1 (process %2)").arg(program).arg(owner.processId);
}

bool MachineRecord::samePath(const QString& path) const {
    // Equal text settles it without asking the file system, which canonical has to do for both
    // paths.
    return bundlePath == path || canonical(bundlePath) == canonical(path);
}

QByteArray MachineRecord::encode() const {
    const QJsonObject object{
        {bundlePathKey, bundlePath},
        {nameKey, name},
        {programKey, program},
        {processIdKey, owner.processId},
        // As text: a JSON number would lose precision past 2^53.
        {processStartKey, QString::number(owner.startTime)},
        {stateKey, storedName(state.kind())},
        {monitorKey, monitorSocketPath},
        {displayKey, displaySocketPath},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<MachineRecord> MachineRecord::decode(const QByteArray& bytes) {
    // Bytes that are no JSON object give an empty object. Its missing values read as empty text or
    // 0, so the checks below reject it without a separate parse test.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const auto state = stateFromName(object.value(stateKey).toString());
    bool startOK = false;
    const quint64 start = object.value(processStartKey).toString().toULongLong(&startOK);
    const qint64 processId = object.value(processIdKey).toInteger();
    const QString bundlePath = object.value(bundlePathKey).toString();
    // Only these four values are required. A missing name, program or socket path comes out as
    // empty text.
    if (!state || !startOK || processId <= 0 || !QDir::isAbsolutePath(bundlePath))
        return std::nullopt;
    return MachineRecord{bundlePath,
                         object.value(nameKey).toString(),
                         object.value(programKey).toString(),
                         ProcessIdentity{processId, start},
                         *state,
                         object.value(monitorKey).toString(),
                         object.value(displayKey).toString()};
}

MachineRecords::MachineRecords(QObject* parent) : QObject(parent) {}

MachineRecords::~MachineRecords() = default;

QString MachineRecords::folderPath() {
    QString base;
    try {
        // basePath throws when no private folder can be had. Here that becomes an empty path,
        // which the callers take to mean that there are no records.
        base = RuntimeDirectory::basePath();
    } catch (const Error&) {
        return {};
    }
    const QString folder = base + '/' + folderName;
    // Inside a folder that is the user's alone: no further checks needed.
    if (!QDir().mkpath(folder)) return {};
    return folder;
}

QList<MachineRecord> MachineRecords::readAll() {
    QList<MachineRecord> records;
    const QString folder = folderPath();
    if (folder.isEmpty()) return records;
    for (const QFileInfo& file :
         QDir(folder).entryInfoList({QLatin1Char('*') + recordSuffix}, QDir::Files)) {
        if (auto record = readRecord(file)) records << std::move(*record);
    }
    return records;
}

std::optional<MachineRecord> MachineRecords::find(const QString& bundlePath) {
    const QString folder = folderPath();
    if (folder.isEmpty()) return std::nullopt;
    const QFileInfo file(folder + '/' + recordFileName(bundlePath));
    if (!file.exists()) return std::nullopt;
    return readRecord(file);
}

void MachineRecords::publish(const MachineRecord& record) {
    const QString folder = folderPath();
    if (folder.isEmpty()) return;
    // Readers find the earlier record until commit renames the finished file over it. If writing
    // fails, that earlier record stays.
    QSaveFile file(folder + '/' + recordFileName(record.bundlePath));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(record.encode());
    file.commit();
}

void MachineRecords::withdraw(const QString& bundlePath) {
    const QString folder = folderPath();
    if (folder.isEmpty()) return;
    const QString path = folder + '/' + recordFileName(bundlePath);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    // Decoded directly and not through readRecord, so another process's record is left in place
    // here even when that process has ended.
    const std::optional<MachineRecord> record = MachineRecord::decode(file.read(64 * 1024));
    file.close();
    // Another process may have started the machine since: its record stays.
    if (record && record->owner == ProcessIdentity::current()) QFile::remove(path);
}

int MachineRecords::sweepLeftovers() {
    const int folders = RuntimeDirectory::sweepLeftovers();
    const QString folder = folderPath();
    if (folder.isEmpty()) return folders;
    const QFileInfoList files =
        QDir(folder).entryInfoList({QLatin1Char('*') + recordSuffix}, QDir::Files);
    int live = 0;
    for (const QFileInfo& file : files) live += readRecord(file) ? 1 : 0;
    return folders + int(files.size()) - live;
}

void MachineRecords::follow() {
    // A second call does nothing, so the watcher and its connections are made once.
    if (m_watcher) return;
    const QString folder = folderPath();
    m_watcher = new QFileSystemWatcher(this);
    m_coalesce = new QTimer(this);
    m_coalesce->setSingleShot(true);
    // A burst of changes (a save's temporary file, then its rename) is read once.
    m_coalesce->setInterval(20);
    // The timer must exist before the first reread, because watchOwners may start it.
    connect(m_coalesce, &QTimer::timeout, this, &MachineRecords::reread);
    if (!folder.isEmpty()) {
        m_watcher->addPath(folder);
        connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_coalesce,
                qOverload<>(&QTimer::start));
    }
    // Read only once the watch is in place: a record written between the two steps then still
    // causes another read.
    reread();
}

std::optional<MachineRecord> MachineRecords::record(const QString& bundlePath) const {
    for (const MachineRecord& record : m_records) {
        if (record.samePath(bundlePath)) return record;
    }
    return std::nullopt;
}

void MachineRecords::reread() {
    QList<MachineRecord> records = readAll();
    // readAll may delete files itself, which changes the folder and brings another reread. That
    // one finds an equal list and stops here, so the cycle ends and changed is not emitted for
    // nothing.
    if (records == m_records) return;
    m_records = std::move(records);
    watchOwners();
    emit changed();
}

void MachineRecords::watchOwners() {
    // The table is built anew from the current records, taking over the notifiers that are still
    // needed.
    QHash<qint64, std::shared_ptr<QSocketNotifier>> owners;
    for (const MachineRecord& record : std::as_const(m_records)) {
        const qint64 id = record.owner.processId;
        // This process needs no watch on itself. One that runs several machines has several
        // records but needs a single notifier.
        if (id == ProcessIdentity::current().processId || owners.contains(id)) continue;
        if (auto kept = m_owners.value(id)) {
            owners.insert(id, kept);
            continue;
        }
        // A process descriptor turns readable when its process ends: the end of a process that
        // could not remove its records (killed, crashed) is noticed at once.
        const int fd = int(::syscall(SYS_pidfd_open, pid_t(id), 0));
        if (fd < 0) {
            // Gone already, or no process descriptors: read again shortly.
            m_coalesce->start(1000);
            continue;
        }
        auto notifier = std::shared_ptr<QSocketNotifier>(
            new QSocketNotifier(fd, QSocketNotifier::Read), [fd](QSocketNotifier* n) {
                // The notifier goes before its descriptor is closed, so it never watches a closed
                // number that the system may already have given to another file.
                delete n;
                ::close(fd);
            });
        // The handler holds a plain pointer. A shared one would be owned by the notifier's own
        // connection and keep the notifier alive for good.
        connect(notifier.get(), &QSocketNotifier::activated, this,
                [this, notifier = notifier.get()] {
                    // The descriptor stays readable once the process has ended, so an enabled
                    // notifier would fire again and again.
                    notifier->setEnabled(false);
                    // The reread waits for the event loop, because it may drop this notifier from
                    // m_owners, and that must not delete it inside its own signal.
                    m_coalesce->start(0);
                });
        owners.insert(id, notifier);
    }
    // Notifiers that were not taken over lose their last owner here, which closes their
    // descriptors.
    m_owners = std::move(owners);
}
