#pragma once

#include <QString>

#include <memory>
#include <optional>

/// A private directory (mode 0700) for one machine's sockets and log, under
/// $XDG_RUNTIME_DIR/halvern/, or under a private /tmp/halvern-<uid>/ when that is unset or
/// unusable. Never inside a bundle. Removed with everything in it when destroyed.
class RuntimeDirectory {
public:
    /// The longest file name a caller may put inside, so that every path stays below the
    /// 108 bytes of a UNIX socket address.
    static constexpr int maximumFileNameLength = 12;

    /// Throws Error when no private directory can be made.
    static std::unique_ptr<RuntimeDirectory> create();
    /// The private folder all of this user's Halvern processes share (made when missing).
    /// Throws Error when there is none.
    static QString basePath();
    /// Why `path` can't be a private folder (it is made, mode 0700, when missing): a phrase
    /// naming it ("“/tmp/halvern-1000” belongs to another user (uid 0)"); none when it can.
    static std::optional<QString> whyNotPrivate(const QString& path);
    /// Removes the machine folders of Halvern processes that have ended (a crash, a kill)
    /// and leaves a living process's alone. Returns how many went.
    static int sweepLeftovers();

    ~RuntimeDirectory();
    RuntimeDirectory(const RuntimeDirectory&) = delete;
    RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;

    const QString& path() const { return m_path; }
    QString filePath(const QString& fileName) const { return m_path + '/' + fileName; }

private:
    explicit RuntimeDirectory(QString path) : m_path(std::move(path)) {}
    QString m_path;
};
