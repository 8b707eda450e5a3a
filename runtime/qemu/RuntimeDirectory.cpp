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

namespace {

const QString ownerFileName = QStringLiteral("owner");

// Room for "/vm-XXXXXX/" and a file name inside the socket address.
constexpr int machineDirectoryLength = 11;

/// A directory that is ours alone: made with 0700 when missing, otherwise a real directory
/// (not a link) owned by us with no access for anyone else.
bool ensurePrivateDirectory(const QByteArray& path) {
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info;
    if (::lstat(path.constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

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

std::optional<QString> usableBase(const QString& parent, const QString& name) {
    if (parent.isEmpty() || !QDir::isAbsolutePath(parent)) return std::nullopt;
    const QString base = QDir::cleanPath(parent) + '/' + name;
    if (!isPlainPath(base) || !fits(base)) return std::nullopt;
    if (!ensurePrivateDirectory(QFile::encodeName(base))) return std::nullopt;
    return base;
}

}  // namespace

QString RuntimeDirectory::basePath() {
    std::optional<QString> base =
        usableBase(qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("halvern"));
    if (!base)
        base = usableBase(QStringLiteral("/tmp"), QStringLiteral("halvern-%1").arg(::getuid()));
    if (!base) {
        throw Error(Error::posixDomain, EACCES,
                    QStringLiteral("Halvern could not create a private folder for the virtual "
                                   "machine's runtime files."));
    }
    return *base;
}

std::unique_ptr<RuntimeDirectory> RuntimeDirectory::create() {
    const QString base = basePath();
    QByteArray pattern = QFile::encodeName(base + QStringLiteral("/vm-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        throw Error::fileSystem(QStringLiteral("Halvern could not create a private folder for "
                                               "the virtual machine's runtime files."),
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
