/*
 * Announces through small files what this process is doing to a bundle, and turns other processes'
 * announcements into the sentence that refuses a second operation. The file name carries the
 * message: a hash of the bundle's path, the process id and the activity's name, joined by dots;
 * the content identifies the owner. Record writes and removes such a file, of() searches for them,
 * and busyRefusal() words what of() found. Writer and reader both go through prefixOf(), so a
 * change there affects both at once.
 */
#include "BundleActivity.h"

#include "ProcessIdentity.h"
#include "RuntimeDirectory.h"
#include "library/Error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <algorithm>
#include <array>

namespace bundle_activity {
namespace {

struct Named {
    Activity activity;
    const char* name;
};
// The last field of a record's file name. No name may hold a dot, since of() takes the text after
// the last one, and each enumerator needs an entry, since Record's constructor uses the search
// result unchecked.
constexpr std::array names{
    Named{Activity::cloning, "cloning"},
    Named{Activity::takingSnapshot, "taking-snapshot"},
    Named{Activity::revertingToSnapshot, "reverting"},
    Named{Activity::deletingSnapshot, "deleting-snapshot"},
};

/// "b-<16 hex digits>": the same for every path that reaches the bundle's folder.
QString prefixOf(const QUrl& bundleURL) {
    const QString path = bundleURL.toLocalFile();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath() is empty when the folder doesn't exist; the path as given is hashed
    // then.
    const QByteArray digest = QCryptographicHash::hash(
        QFile::encodeName(canonical.isEmpty() ? path : canonical), QCryptographicHash::Sha256);
    return QStringLiteral("b-") + QString::fromLatin1(digest.toHex().left(16));
}

}  // namespace

Record::Record(const QUrl& bundleURL, Activity activity) {
    try {
        const auto named = std::find_if(names.cbegin(), names.cend(),
                                        [&](const Named& n) { return n.activity == activity; });
        m_path = RuntimeDirectory::basePath() + QLatin1Char('/') + prefixOf(bundleURL) +
                 QLatin1Char('.') + QString::number(::getpid()) + QLatin1Char('.') +
                 QLatin1String(named->name);
    } catch (const Error&) {
        // Without a private folder others are told only that the bundle is in use.
        return;
    }
    ProcessIdentity::current().writeTo(m_path);
}

Record::~Record() {
    // Empty when the constructor found no runtime folder and wrote nothing.
    if (!m_path.isEmpty()) QFile::remove(m_path);
}

std::optional<Activity> of(const QUrl& bundleURL) {
    QString base;
    try {
        base = RuntimeDirectory::basePath();
    } catch (const Error&) {
        return std::nullopt;
    }
    const ProcessIdentity self = ProcessIdentity::current();
    const QStringList found =
        QDir(base).entryList({prefixOf(bundleURL) + QStringLiteral(".*")}, QDir::Files);
    for (const QString& fileName : found) {
        const QString path = base + QLatin1Char('/') + fileName;
        const std::optional<ProcessIdentity> owner = ProcessIdentity::readFrom(path);
        // A record without a readable owner is skipped but kept, as nothing shows that its process
        // has ended.
        if (owner && !owner->isAlive()) {
            QFile::remove(path);  // left by a process that was killed
            continue;
        }
        // This process's own record is the attempt that is asking.
        if (!owner || *owner == self) continue;
        // For b-0123456789abcdef.4711.cloning this yields cloning; a name missing from the table
        // is passed over.
        const QString name = fileName.section(QLatin1Char('.'), -1);
        for (const Named& n : names) {
            if (name == QLatin1String(n.name)) return n.activity;
        }
    }
    return std::nullopt;
}

QString refusal(Activity activity, const QString& machineName) {
    QString what;
    switch (activity) {
        case Activity::cloning:
            what = QStringLiteral("“%1” is being cloned.");
            break;
        case Activity::takingSnapshot:
            what = QStringLiteral("A snapshot of “%1” is being taken.");
            break;
        case Activity::revertingToSnapshot:
            what = QStringLiteral("“%1” is being reverted to a snapshot.");
            break;
        case Activity::deletingSnapshot:
            what = QStringLiteral("A snapshot of “%1” is being deleted.");
            break;
    }
    return what.arg(machineName) + QStringLiteral(" Try again when that has finished.");
}

QString busyRefusal(const QUrl& bundleURL, const QString& machineName) {
    if (const auto activity = of(bundleURL)) return refusal(*activity, machineName);
    return QStringLiteral("“%1” is running. Shut it down first.").arg(machineName);
}

}  // namespace bundle_activity
