#include "MachineDuplicate.h"

#include "VMSnapshots.h"
#include "engine/Platform.h"
#include "library/BundleLayout.h"
#include "library/LocalChoices.h"
#include "library/SafeFileCreate.h"
#include "library/SavedStateRecords.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace machine_duplicate {

namespace {

// One constant for both sides: cancelled() puts it in the error and isCancellation looks for it
// there.
constexpr int cancellationCode = ECANCELED;
// 8 MiB. copySparse reports, and can be cancelled, after each piece, and the buffer in copyByHand
// is at most this large.
constexpr off_t chunk = off_t(8) << 20;

Error cancelled() {
    return Error(Error::fileDomain, cancellationCode, QStringLiteral("The copy was cancelled."));
}

Error copyFailed(const QString& fileName, int error) {
    return Error::fileSystem(QStringLiteral("The file “%1” couldn't be copied.").arg(fileName),
                             error);
}

struct Item {
    QString folder;  // relative to the bundle: empty or the snapshots folder
    QString name;
    uint64_t size = 0;
};

/// The bundle's regular files, and those of its snapshots folder but what killed snapshot
/// work left there; the machine's identifier and settings are written anew instead.
std::vector<Item> filesOf(const VMBundle& bundle) {
    std::vector<Item> items;
    const QStringList leftovers = VMSnapshots(bundle).leftovers();
    for (const QString& folder : {QString(), snapshotsFolderName}) {
        const QString path = folder.isEmpty() ? bundle.path() : bundle.filePath(folder);
        if (!folder.isEmpty() &&
            safe_file::entry(bundle.path(), folder) == safe_file::Entry::missing)
            continue;
        const QStringList names =
            QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString& name : names) {
            if (folder.isEmpty() &&
                (name == VMBundle::configFileName || name == VMBundle::machineIdentifierFileName))
                continue;
            if (!folder.isEmpty() && leftovers.contains(name)) continue;
            struct stat info;
            const QString file = path + QLatin1Char('/') + name;
            // Links and special files are not the machine's: they are left behind.
            if (::lstat(QFile::encodeName(file).constData(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            items.push_back({folder, name, uint64_t(info.st_blocks) * 512u});
        }
    }
    return items;
}

void writeIdentity(const VMBundle& source, const VMBundle& destination, const QString& newName) {
    VMMetadata metadata = source.readMetadata();
    metadata.name = newName;
    destination.writeMetadata(metadata);
    // A machine of its own to the guest and the network (its SMBIOS UUID).
    if (metadata.guestOS == GuestOS::linux) {
        destination.writeFile(VMBundle::machineIdentifierFileName,
                              GenericMachineIdentifier().dataRepresentation());
    } else if (safe_file::entry(source.path(), VMBundle::machineIdentifierFileName) ==
               safe_file::Entry::regularFile) {
        destination.writeFile(VMBundle::machineIdentifierFileName,
                              source.readFile(VMBundle::machineIdentifierFileName));
    }
    // Made here by the user from a machine of theirs: what they chose for it holds for the copy.
    local_choices::carry(source.url, destination.url);
}

/// Where the kernel cannot copy between the two files itself.
ssize_t copyByHand(int from, int to, off_t offset, size_t length) {
    QByteArray buffer(qsizetype(length), Qt::Uninitialized);
    // Offsets are passed explicitly, so neither file's position moves. Zero and errors go back as
    // they are: copySparse deals with the end of the file and with EINTR.
    const ssize_t count = ::pread(from, buffer.data(), length, offset);
    if (count <= 0) return count;
    // pwrite may take less than it is given: if it takes 4096 of 8192 bytes, the next round starts
    // at 4096.
    for (ssize_t written = 0; written < count;) {
        const ssize_t step =
            ::pwrite(to, buffer.constData() + written, size_t(count - written), offset + written);
        if (step < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        written += step;
    }
    return count;
}

// True means go on; without a callback the copy can't be cancelled.
bool report(const Progress& progress, uint64_t done, uint64_t total) {
    return !progress || progress(done, total);
}

}  // namespace

QString nameFor(const QString& name, const QStringList& taken) {
    const auto free = [&](const QString& candidate) {
        return !taken.contains(candidate, Qt::CaseInsensitive);
    };
    QString candidate = QStringLiteral("%1 copy").arg(name);
    // Names that differ only in case count as taken: for "Dev", with "dev copy" and "Dev copy 2"
    // in the list, the result is "Dev copy 3".
    for (int number = 2; !free(candidate); ++number)
        candidate = QStringLiteral("%1 copy %2").arg(name).arg(number);
    return candidate;
}

bool isCancellation(const Error& error) {
    return error.domain() == Error::fileDomain && error.code() == cancellationCode;
}

void copySparse(int from, int to, const QString& fileName, uint64_t& done, uint64_t total,
                const Progress& progress) {
    struct stat info;
    if (::fstat(from, &info) != 0) throw copyFailed(fileName, errno);
    // Shares the blocks until either side writes (btrfs, XFS): instant whatever the size.
    if (::ioctl(to, FICLONE, from) == 0) {
        // The clone is a single step, so the whole allocated size is added at once.
        done += uint64_t(info.st_blocks) * 512u;
        if (!report(progress, done, total)) throw cancelled();
        return;
    }
    off_t offset = 0;
    // Each round takes one run of data, up to the hole behind it; the end of the file counts as a
    // hole. With data at 0–4 MiB and 20–32 MiB, the pieces asked for are 4 MiB, then 8 MiB and 4
    // MiB.
    for (;;) {
        off_t data = ::lseek(from, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            throw copyFailed(fileName, errno);
        }
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0) throw copyFailed(fileName, errno);
        while (data < hole) {
            const size_t length = size_t(std::min(chunk, hole - data));
            // The call advances these copies, while data moves only by the count returned, so the
            // fallback starts from the same place.
            off_t in = data, out = data;
            ssize_t copied = ::copy_file_range(from, &in, to, &out, length, 0);
            if (copied < 0 &&
                (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
                copied = copyByHand(from, to, data, length);
            }
            if (copied < 0) {
                // data has not moved, so the same piece is tried again.
                if (errno == EINTR) continue;
                throw copyFailed(fileName, errno);
            }
            if (copied == 0) break;  // the source shrank under us
            data += copied;
            done += uint64_t(copied);
            // The total comes from blocks allocated when the files were listed, which done may
            // pass; the callback never sees more than the total.
            if (!report(progress, std::min(done, total), total)) throw cancelled();
        }
        offset = hole;
        if (offset >= info.st_size) break;
    }
    // The writes stop at the last data. This gives the copy its full length, and is all that a
    // file consisting of one hole needs.
    if (::ftruncate(to, info.st_size) != 0) throw copyFailed(fileName, errno);
}

void copyMachine(const VMBundle& source, const VMBundle& destination, const QString& newName,
                 const Progress& progress) {
    const std::vector<Item> items = filesOf(source);
    uint64_t total = 0;
    for (const Item& item : items) total += item.size;
    uint64_t done = 0;
    if (!report(progress, done, total)) throw cancelled();

    writeIdentity(source, destination, newName);
    for (const Item& item : items) {
        const QString from = item.folder.isEmpty() ? source.path() : source.filePath(item.folder);
        const QString to =
            item.folder.isEmpty() ? destination.path() : destination.filePath(item.folder);
        if (!item.folder.isEmpty() && ::mkdir(QFile::encodeName(to).constData(), 0755) != 0 &&
            errno != EEXIST) {
            throw copyFailed(item.folder, errno);
        }
        const FileDescriptor input = safe_file::open(from, item.name, true);
        const FileDescriptor output = safe_file::create(to, item.name);
        copySparse(input.get(), output.get(), item.name, done, total, progress);
        struct stat info;
        // Frozen snapshot layers stay read-only in the copy.
        if (::fstat(input.get(), &info) == 0) ::fchmod(output.get(), info.st_mode & 0777);
        if (::fsync(output.get()) != 0) throw copyFailed(item.name, errno);
        // A snapshot's memory this computer wrote stays resumable in the copy, which is a file
        // of its own: it gets a record of its own. Anything else stays foreign.
        if (item.name.endsWith(QLatin1String(".SavedState")) &&
            saved_state_records::isRecorded(input.get()))
            saved_state_records::record(output.get());
    }
    report(progress, total, total);
}

void linkMachine(const VMBundle& source, const VMBundle& destination, const QString& newName) {
    writeIdentity(source, destination, newName);
    if (safe_file::entry(source.path(), VMBundle::nvramFileName) == safe_file::Entry::regularFile) {
        destination.writeFile(VMBundle::nvramFileName,
                              safe_file::read(source.path(), VMBundle::nvramFileName, 64 << 20));
    }
    VMSnapshots(source).linkClone(destination);
}

}  // namespace machine_duplicate
