#include "VMLibrary.h"

#include "FreedesktopTrash.h"

#include <QCollator>
#include <QLocale>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

/// A file-system component holds at most this many bytes.
constexpr qsizetype maxComponentBytes = 255;

std::filesystem::path fsPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

/// Names of the entries directly inside a folder, hidden ones included, in listing order.
QStringList listDirectory(const QString& path) {
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        names.append(QFile::decodeName(name));
    }
    ::closedir(dir);
    return names;
}

/// "Ubuntu.halvern" has the extension "halvern"; ".halvern" has none.
bool hasBundleExtension(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && QStringView(fileName).sliced(dot + 1) == VMBundle::extension;
}

/// The longest prefix of `text`, ending on a character boundary, whose file-name encoding
/// fits in `maxBytes`.
QString truncatedToBytes(const QString& text, qsizetype maxBytes) {
    if (QFile::encodeName(text).size() <= maxBytes) return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype fits = 0;
    for (qsizetype end = graphemes.toNextBoundary(); end > 0; end = graphemes.toNextBoundary()) {
        if (QFile::encodeName(text.left(end)).size() > maxBytes) break;
        fits = end;
    }
    return text.left(fits);
}

QString pathOf(const QUrl& url) {
    return QDir::cleanPath(url.toLocalFile());
}

}  // namespace

VMLibrary::VMLibrary(std::optional<QUrl> rootDirectory, QObject* parent)
    : QObject(parent), m_rootDirectory(rootDirectory.value_or(defaultRootDirectory())) {
    std::error_code ignored;
    std::filesystem::create_directories(fsPath(m_rootDirectory.toLocalFile()), ignored);
    reload();
}

QUrl VMLibrary::defaultRootDirectory() {
    return QUrl::fromLocalFile(QDir(QDir::homePath()).filePath(defaultFolderName));
}

void VMLibrary::reload() {
    const QString root = m_rootDirectory.toLocalFile();
    QList<VMListing> found;
    for (const QString& name : listDirectory(root)) {
        if (!hasBundleExtension(name)) continue;
        VMBundle bundle{QUrl::fromLocalFile(root + QLatin1Char('/') + name)};
        try {
            VMMetadata metadata = bundle.readMetadata();
            found.append(VMListing{std::move(bundle), std::move(metadata)});
        } catch (const Error&) {
            // A bundle without readable settings is not a machine; it is left as it is.
        }
    }

    QCollator collator;
    // The C locale compares code points, case and all: "Zed" would come before "alpha".
    if (collator.locale().language() == QLocale::C) collator.setLocale(QLocale(QLocale::English));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QCollatorSortKey, qsizetype>> keys;
    keys.reserve(found.size());
    for (qsizetype i = 0; i < found.size(); ++i)
        keys.emplace_back(collator.sortKey(found[i].metadata.name), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    QList<VMListing> sorted;
    sorted.reserve(found.size());
    for (const auto& key : keys) sorted.append(std::move(found[key.second]));

    setMachines(std::move(sorted));
}

void VMLibrary::setMachines(QList<VMListing> machines) {
    if (machines == m_machines) return;
    m_machines = std::move(machines);
    emit machinesChanged();
}

std::optional<VMListing> VMLibrary::listing(const QUrl& bundleURL) const {
    for (const VMListing& listing : m_machines) {
        if (listing.bundle.url == bundleURL) return listing;
    }
    return std::nullopt;
}

QString VMLibrary::bundleBaseName(const QString& name) {
    QString base = name.trimmed();
    if (base.isEmpty()) return defaultMachineName;
    // One directory entry directly inside the folder: a separator would nest directories and
    // NUL cannot be stored. "." and ".." are harmless once the extension is appended.
    base.replace(QLatin1Char('/'), QLatin1Char('-'));
    base.remove(QChar(u'\0'));
    return base.isEmpty() ? defaultMachineName : base;
}

QUrl VMLibrary::uniqueBundleURL(const QString& name) const {
    const QString base = bundleBaseName(name);
    const QString root = m_rootDirectory.toLocalFile();
    for (int n = 1;; ++n) {
        const QString tail = (n == 1 ? QString() : QStringLiteral(" %1").arg(n)) +
                             QLatin1Char('.') + VMBundle::extension;
        const qsizetype room = maxComponentBytes - QFile::encodeName(tail).size();
        const QString candidate = root + QLatin1Char('/') + truncatedToBytes(base, room) + tail;
        struct stat info;
        // lstat: a dangling link still takes the name. Any other failure to look counts as
        // free; creating the bundle then reports the real problem instead of looping here.
        if (::lstat(QFile::encodeName(candidate).constData(), &info) != 0)
            return QUrl::fromLocalFile(candidate);
    }
}

VMListing VMLibrary::update(const VMListing& listing, const VMMetadata& metadata) {
    VMBundle bundle = listing.bundle;
    if (metadata.name != listing.metadata.name) {
        const QUrl destination = uniqueBundleURL(metadata.name);
        std::error_code ec;
        std::filesystem::rename(fsPath(bundle.path()), fsPath(destination.toLocalFile()), ec);
        if (ec) {
            throw Error::fileSystem(
                QStringLiteral("“%1” couldn't be renamed to “%2”.")
                    .arg(QFileInfo(bundle.path()).fileName(), QFileInfo(destination.toLocalFile()).fileName()),
                ec.value());
        }
        bundle = VMBundle{destination};
    }
    bundle.writeMetadata(metadata);
    reload();

    const QString savedPath = pathOf(bundle.url);
    for (const VMListing& candidate : m_machines) {
        if (pathOf(candidate.bundle.url) == savedPath) return candidate;
    }
    return VMListing{bundle, metadata};
}

VMListing VMLibrary::ejectInstallerIfInstalled(const VMListing& listing) {
    constexpr uint64_t installedThreshold = uint64_t{1} << 31;
    const VMMetadata& metadata = listing.metadata;
    if (metadata.guestOS != GuestOS::linux || !metadata.needsInstall) return listing;
    const auto allocated = listing.bundle.diskAllocatedSize();
    if (!allocated || *allocated < installedThreshold) return listing;

    // Bookkeeping: should the write fail, the machine still boots its installer next time.
    ejectInstaller(listing);
    return this->listing(listing.bundle.url).value_or(listing);
}

bool VMLibrary::ejectInstaller(const VMListing& listing) {
    VMMetadata ejected = listing.metadata;
    ejected.needsInstall = false;
    try {
        listing.bundle.writeMetadata(ejected);
    } catch (const Error&) {
        return false;
    }
    reload();
    return true;
}

void VMLibrary::reattachInstaller(const VMListing& listing) {
    const auto& path = listing.metadata.installerMediaPath;
    if (!path || !QFileInfo::exists(*path)) throw VMError::installerMediaMissing(path.value_or(QString()));
    VMMetadata attached = listing.metadata;
    attached.needsInstall = true;
    listing.bundle.writeMetadata(attached);
    reload();
}

void VMLibrary::moveToTrash(const VMListing& listing) {
    freedesktop_trash::moveToTrash(listing.bundle.path());
    reload();
}

void VMLibrary::deletePermanently(const VMListing& listing) {
    std::error_code ignored;
    std::filesystem::remove_all(fsPath(listing.bundle.path()), ignored);
    reload();
}
