#pragma once

#include <QString>

#include <optional>

/// A process told apart from any later one that gets the same id: its id and the time it
/// started (in clock ticks since boot, from /proc). Linux only.
struct ProcessIdentity {
    qint64 processId = 0;
    quint64 startTime = 0;

    static ProcessIdentity current();
    /// The process now running under the id; none when there is none.
    static std::optional<ProcessIdentity> of(qint64 processId);
    /// The very same process still exists (a zombie counts as gone).
    bool isAlive() const;

    /// "<id> <start time>", written atomically; failures are ignored (the file only helps
    /// sweeping). readFrom gives none for a missing or garbled file.
    void writeTo(const QString& path) const;
    static std::optional<ProcessIdentity> readFrom(const QString& path);

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};
