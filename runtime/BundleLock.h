#pragma once

#include <QUrl>

#include <memory>

/// An exclusive advisory lock (flock) on a bundle directory, held while its machine runs. It
/// adds no file to the bundle and vanishes with the process that holds it, so a crash leaves
/// no stale lock. Two locks conflict even inside one process.
class BundleLock {
public:
    /// The lock, or none when someone else holds it. Throws Error when the directory cannot
    /// be opened.
    static std::unique_ptr<BundleLock> tryAcquire(const QUrl& bundleURL);
    /// Whether any process (this one included) holds the bundle's lock now.
    static bool isLocked(const QUrl& bundleURL);

    /// The lock's descriptor, for a child to inherit (child_process::endWithOwner): the flock
    /// belongs to the open folder that every copy of the descriptor shares, so it lasts until
    /// this object and every such child have gone.
    int descriptor() const { return m_fd; }

    ~BundleLock();
    BundleLock(const BundleLock&) = delete;
    BundleLock& operator=(const BundleLock&) = delete;

private:
    explicit BundleLock(int fd) : m_fd(fd) {}
    int m_fd;
};
