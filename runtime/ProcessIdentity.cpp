/*
 * Identifies a process by its id together with the start time the kernel reports, so a reused id
 * is not mistaken for the earlier process. of() reads both from /proc, isAlive() repeats that
 * lookup and compares, and writeTo() and readFrom() carry the pair through a small text file to
 * other processes.
 */
#include "ProcessIdentity.h"

#include <QFile>
#include <QSaveFile>

#include <unistd.h>

namespace {

/// Fields 3 (state) and 22 (start time) of /proc/<id>/stat; the command name before them
/// is in parentheses and may hold spaces or parentheses itself.
std::optional<std::pair<char, quint64>> readStat(qint64 processId) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    // The last parenthesis ends the name even when the name holds some: in "42 (a) b) S 1" the
    // fields then begin at "S". Skipping two characters passes the parenthesis and the space, so
    // field n of the file is at index n - 3, and field 22 at 19.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // After the name: state is the first field (3), start time the 20th (22).
    if (fields.size() < 20 || fields[0].isEmpty()) return std::nullopt;
    bool ok = false;
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok) return std::nullopt;
    return std::pair{fields[0].at(0), start};
}

}  // namespace

ProcessIdentity ProcessIdentity::current() {
    // Read once and kept for the life of the process; if /proc cannot be read, the start time is
    // 0.
    static const ProcessIdentity self = of(::getpid()).value_or(ProcessIdentity{::getpid(), 0});
    return self;
}

std::optional<ProcessIdentity> ProcessIdentity::of(qint64 processId) {
    if (processId <= 0) return std::nullopt;
    const auto stat = readStat(processId);
    // Z is a zombie, ended but not yet reaped by its parent; X is a dead process.
    if (!stat || stat->first == 'Z' || stat->first == 'X') return std::nullopt;
    return ProcessIdentity{processId, stat->second};
}

// An empty result from of() equals no identity, so a missing process and a reused id both give
// false.
bool ProcessIdentity::isAlive() const { return of(processId) == *this; }

void ProcessIdentity::writeTo(const QString& path) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QByteArray::number(processId) + ' ' + QByteArray::number(startTime) + '\n');
    // Only commit() puts the new text in place; until then an existing file keeps its old content.
    file.commit();
}

std::optional<ProcessIdentity> ProcessIdentity::readFrom(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Two 64-bit numbers and a space need about 40 characters, so 64 bytes hold any valid file and
    // limit what is read from a wrong one.
    const QList<QByteArray> fields = file.read(64).trimmed().split(' ');
    if (fields.size() != 2) return std::nullopt;
    bool idOK = false, startOK = false;
    const ProcessIdentity identity{fields[0].toLongLong(&idOK), fields[1].toULongLong(&startOK)};
    if (!idOK || !startOK || identity.processId <= 0) return std::nullopt;
    return identity;
}
