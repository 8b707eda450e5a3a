/*
 * Passes files this program has opened to a QEMU child: each descriptor becomes an fd set named on
 * the command line and stays open across the exec. All files must be added before arguments is
 * called, and the object must live until the fork.
 */
#include "QemuFileDescriptors.h"

#include "QemuErrors.h"

#include <QFileInfo>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>

namespace {

// Sets count from 1, so the file at index 0 is "/dev/fdset/1" in add and arguments alike.
int setOf(size_t index) { return int(index) + 1; }

}  // namespace

QString QemuFileDescriptors::add(FileDescriptor file) {
    m_files.push_back(std::move(file));
    return QStringLiteral("/dev/fdset/%1").arg(setOf(m_files.size() - 1));
}

QStringList QemuFileDescriptors::arguments() const {
    QStringList args;
    for (size_t i = 0; i < m_files.size(); ++i)
        args << "-add-fd" << QStringLiteral("fd=%1,set=%2").arg(m_files[i].get()).arg(setOf(i));
    return args;
}

void QemuFileDescriptors::prepareChild() const noexcept {
    // Whatever else this process had open (sockets, other machines' images) stays out of QEMU.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit open{};
        ::getrlimit(RLIMIT_NOFILE, &open);
        // The cap bounds the loop where the descriptor limit is huge.
        const rlim_t last = std::min<rlim_t>(open.rlim_cur, 65536);
        for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    }
    // Comes last, because the steps above marked these descriptors as well.
    for (const FileDescriptor& file : m_files) ::fcntl(file.get(), F_SETFD, 0);
}

FileDescriptor openVariableStore(const QUrl& url) {
    const QFileInfo info(url.toLocalFile());
    if (safe_file::entry(info.absolutePath(), info.fileName()) == safe_file::Entry::missing) {
        // The engine's checks share code 2 (see QemuErrors.h).
        throw qemu_errors::make(
            2, QStringLiteral("The EFI variable store “%1” does not exist.").arg(info.fileName()));
    }
    return safe_file::open(info.absolutePath(), info.fileName(), false);
}
