/*
 * Keeps one-line records in a per-user file. Reading takes no lock, while a change holds an
 * exclusive one from before its read until after its write, so no other updater's records are lost
 * in between.
 */
#include "DataFolderRecords.h"

#include "Error.h"
#include "SafeFile.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>
#include <memory>

namespace {

QString dataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/halvern");
}

}  // namespace

DataFolderRecords::DataFolderRecords(QString fileName, qint64 maxBytes)
    : m_fileName(std::move(fileName)), m_maxBytes(maxBytes) {}

QString DataFolderRecords::path() const { return dataFolder() + u'/' + m_fileName; }

QList<QByteArray> DataFolderRecords::read() const {
    try {
        QList<QByteArray> lines = safe_file::read(dataFolder(), m_fileName, m_maxBytes).split('\n');
        // The text "a\nb\n" splits into "a", "b" and an empty piece, which is no record.
        lines.removeAll(QByteArray());
        return lines;
    } catch (const Error&) {
        return {};
    }
}

void DataFolderRecords::update(const std::function<void(QList<QByteArray>&)>& change,
                               const QString& failure) const {
    const QString folder = dataFolder();
    if (!QDir().mkpath(folder)) throw Error::fileSystem(failure, EACCES);
    // The lock has its own file because an atomic write replaces the records file, and a lock on
    // the old one would not hold back whoever opens the new.
    const FileDescriptor lock(
        ::open(QFile::encodeName(folder + u'/' + m_fileName + QStringLiteral(".lock")).constData(),
               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock.isValid()) throw Error::fileSystem(failure, errno);
    // O_NONBLOCK does not apply here: the call waits for the holder, and a signal only restarts
    // the wait.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw Error::fileSystem(failure, errno);
    }
    QList<QByteArray> records = read();
    const QList<QByteArray> before = records;
    change(records);
    if (records == before) return;
    QByteArray content;
    // A record containing a line feed would be read back as two.
    for (const QByteArray& record : std::as_const(records)) content += record + '\n';
    try {
        safe_file::write(folder, m_fileName, content);
    } catch (const Error& error) {
        throw Error(error.domain(), error.code(), failure + u' ' + error.localizedDescription(), {},
                    std::make_shared<const Error>(error));
    }
}
