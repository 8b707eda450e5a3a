#pragma once

#include "library/SafeFile.h"

#include <QStringList>
#include <QUrl>

#include <vector>

/// Files Halvern opened and checked itself, handed to QEMU as inherited descriptors: QEMU
/// never opens a path that a bundle could have pointed somewhere else between our check and
/// its open. Each file becomes a QEMU fd set of its own ("-add-fd fd=F,set=N"), which QEMU
/// opens wherever it takes a file name as "/dev/fdset/N" (with the access mode the
/// descriptor was opened with).
class QemuFileDescriptors {
public:
    /// Keeps the descriptor for the child and returns the file name QEMU opens it by.
    QString add(FileDescriptor file);
    /// The -add-fd options for every file added.
    QStringList arguments() const;
    /// Called in the child between fork and exec, so only async-signal-safe calls: every
    /// descriptor other than standard input, output and error is closed by the exec except
    /// these, which QEMU inherits.
    void prepareChild() const noexcept;

private:
    std::vector<FileDescriptor> m_files;
};

/// The machine's EFI variable store, opened for reading and writing as a bundle file (a
/// regular file, never through a link). Throws Error.
FileDescriptor openVariableStore(const QUrl& url);
