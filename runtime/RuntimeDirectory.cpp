#include "RuntimeDirectory.h"

#include "ProcessIdentity.h"
#include "library/Error.h"

#include <QFileInfo>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const QString ownerFileName = QStringLiteral("owner");

// Room for "/vm-XXXXXX/" and a file name inside the socket address.
constexpr int machineDirectoryLength = 11;

/// Paths go into QEMU's option syntax; keep them to characters that need no quoting there.
bool isPlainPath(const QString& path) {
    static const QRegularExpression plain(QStringLiteral("^/[A-Za-z0-9/._-]*$"));
    return plain.match(path).hasMatch();
}

bool fits(const QString& base) {
    return QFile::encodeName(base).size() + machineDirectoryLength +
               RuntimeDirectory::maximumFileNameLength <
           int(sizeof(sockaddr_un::sun_path));
}

/// The folder `name` under `parent` when it is private to us; otherwise adds why not to
/// `reasons` (nothing for a parent that is not there to try).
std::optional<QString> usableBase(const QString& parent, const QString& name,
                                  QStringList& reasons) {
    if (parent.isEmpty() || !QDir::isAbsolutePath(parent)) return std::nullopt;
    const QString base = QDir::cleanPath(parent) + '/' + name;
    if (!isPlainPath(base)) {
        reasons
            << QStringLiteral("“%1” has characters the emulator's options can't take").arg(base);
    } else if (!fits(base)) {
        reasons << QStringLiteral("“%1” is too long a path for the machine's sockets").arg(base);
    } else if (const auto reason = RuntimeDirectory::whyNotPrivate(base)) {
        reasons << *reason;
    } else {
        return base;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> RuntimeDirectory::whyNotPrivate(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        return QStringLiteral("“%1” couldn't be created (%2)")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat info;
    if (::lstat(encoded.constData(), &info) != 0) {
        return QStringLiteral("“%1” can't be looked at (%2)")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    // Ours alone: a real folder (not a link), owned by us, with no access for anyone else.
    if (S_ISLNK(info.st_mode)) return QStringLiteral("“%1” is a link, not a folder").arg(path);
    if (!S_ISDIR(info.st_mode)) return QStringLiteral("“%1” is not a folder").arg(path);
    if (info.st_uid != ::getuid()) {
        return QStringLiteral("“%1” belongs to another user (uid %2)").arg(path).arg(info.st_uid);
    }
    if ((info.st_mode & 077) != 0) {
        return QStringLiteral("“%1” is open to other users (mode %2)")
            .arg(path, QStringLiteral("%1").arg(info.st_mode & 0777, 4, 8, QLatin1Char('0')));
    }
    return std::nullopt;
}

QString RuntimeDirectory::basePath() {
    QStringList reasons;
    std::optional<QString> base =
        usableBase(qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("halvern"), reasons);
    if (!base) {
        base = usableBase(QStringLiteral("/tmp"), QStringLiteral("halvern-%1").arg(::getuid()),
                          reasons);
    }
    if (!base) {
        throw Error(Error::posixDomain, EACCES,
                    QStringLiteral("Halvern could not create a private folder for the virtual "
                                   "machine's runtime files: %1.")
                        .arg(reasons.join(QStringLiteral("; "))));
    }
    return *base;
}

std::unique_ptr<RuntimeDirectory> RuntimeDirectory::create() {
    const QString base = basePath();
    QByteArray pattern = QFile::encodeName(base + QStringLiteral("/vm-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        throw Error::fileSystem(QStringLiteral("Halvern could not create a private folder for "
                                               "the virtual machine's runtime files in “%1”.")
                                    .arg(base),
                                errno);
    }
    auto made = std::unique_ptr<RuntimeDirectory>(new RuntimeDirectory(QFile::decodeName(pattern)));
    // Whose it is, so that a later start can tell the leftovers of a process that died.
    ProcessIdentity::current().writeTo(made->filePath(ownerFileName));
    return made;
}

int RuntimeDirectory::sweepLeftovers() {
    QString base;
    try {
        base = basePath();
    } catch (const Error&) {
        return 0;
    }
    int removed = 0;
    const QDir folder(base);
    for (const QFileInfo& entry : folder.entryInfoList(
             {QStringLiteral("vm-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString owner = entry.absoluteFilePath() + '/' + ownerFileName;
        const std::optional<ProcessIdentity> identity = ProcessIdentity::readFrom(owner);
        // A folder without its owner is being made, or was made by a program that names none:
        // whose it is cannot be told, so it stays.
        if (!identity || identity->isAlive()) continue;
        if (QDir(entry.absoluteFilePath()).removeRecursively()) ++removed;
    }
    return removed;
}

RuntimeDirectory::~RuntimeDirectory() { QDir(m_path).removeRecursively(); }
