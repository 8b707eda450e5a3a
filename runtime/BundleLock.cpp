/*
 * Marks a bundle as in use by locking an open descriptor of its directory. The lock lasts as long
 * as that descriptor, which a successful acquisition hands to the BundleLock object and the
 * destructor closes.
 */
#include "BundleLock.h"

#include "library/Error.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

namespace {

int openDirectory(const QUrl& bundleURL) {
    const QByteArray path = QFile::encodeName(bundleURL.toLocalFile());
    // Without O_CLOEXEC, a program started from this process would inherit the descriptor and
    // could keep the lock alive after it is closed here.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw Error::fileSystem(QStringLiteral("The folder “%1” couldn't be opened.")
                                    .arg(QFileInfo(bundleURL.toLocalFile()).fileName()),
                                errno);
    }
    return fd;
}

// Does not wait for a holder. Only an interrupted call is repeated; any other failure counts as
// not acquired.
bool tryLock(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

std::unique_ptr<BundleLock> BundleLock::tryAcquire(const QUrl& bundleURL) {
    const int fd = openDirectory(bundleURL);
    if (!tryLock(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<BundleLock>(new BundleLock(fd));
}

bool BundleLock::isLocked(const QUrl& bundleURL) {
    int fd;
    try {
        fd = openDirectory(bundleURL);
    } catch (const Error&) {
        // A directory that can't be opened, such as a missing one, is reported as not locked.
        return false;
    }
    const bool locked = !tryLock(fd);
    // Closing the descriptor drops the lock this probe may have taken.
    ::close(fd);
    return locked;
}

BundleLock::~BundleLock() { ::close(m_fd); }
