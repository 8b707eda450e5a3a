#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

#include <utility>

/// An open file descriptor, closed when its owner goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

/// Files of folders that came from elsewhere (a downloaded bundle is untrusted input): a name
/// directly inside the folder is used only when it is a regular file there, never followed
/// through a symbolic link, and never a FIFO or device that could block or never end. The
/// folder itself must not be a symbolic link either. Every failure throws Error with a
/// sentence that names the file.
namespace safe_file {

enum class Entry { missing, regularFile, other };

/// What the name is in the folder, without following a link.
Entry entry(const QString& folder, const QString& fileName);

/// The whole file, refused when larger than maxBytes.
QByteArray read(const QString& folder, const QString& fileName, qint64 maxBytes);

/// What a scan saw of `fileName` in the folder `subfolder` (one name, as listed) of an open
/// folder, before reading it: the subfolder's own status (its identity), the file's, and the
/// names it looked up, which the read opens again.
struct SubfolderFile {
    struct stat folder;
    struct stat file;
    QString fileName;
    QByteArray subfolder;
    QByteArray name;
    QByteArray path;  // subfolder/name
};

/// Looks at `fileName` in `subfolder` of the open folder `parentFD` without opening anything.
/// Throws Error, with read()'s sentences, unless the subfolder is a plain folder and the file a
/// regular file.
SubfolderFile lookInSubfolder(int parentFD, const QByteArray& subfolder, const QString& fileName);

/// The file lookInSubfolder saw below `parentFD`, read whole into `buffer`, with read()'s
/// guarantees for both the subfolder and the file: anything swapped in since it was seen is
/// refused. For a scan over many folders: nothing walks the path to the parent again, and a
/// buffer passed to every call allocates once. Throws Error.
void readInSubfolder(int parentFD, const SubfolderFile& seen, qint64 maxBytes, QByteArray& buffer);

/// Opens an existing regular file for reading (readOnly) or reading and writing; the
/// descriptor is close-on-exec. `failure` is the sentence for a file that cannot be opened
/// (by default "The file “…” couldn't be opened.").
FileDescriptor open(const QString& folder, const QString& fileName, bool readOnly,
                    const QString& failure = {});

/// Replaces the file with `data`, or leaves the previous one in place and throws: the data
/// goes to a new file beside it, every write and the flush to disk are checked, and only
/// then is it renamed over the old one and the folder synced.
void write(const QString& folder, const QString& fileName, const QByteArray& data);

/// Removes what a write killed between naming its new file and renaming it left behind.
/// Only for folders no write of this or another process is using.
void removeLeftovers(const QString& folder);
/// Whether `fileName` is a name write() gives its new file before the rename.
bool isLeftover(const QString& fileName);

/// An installer image chosen by the user: an absolute path (links followed) to a regular file
/// or a block device (a real optical drive), opened read-only.
FileDescriptor openInstallerMedia(const QString& path);

}  // namespace safe_file
