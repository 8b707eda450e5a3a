#pragma once

#include <QtGlobal>

#include <optional>

/// When the guest's changed pixels are painted. QEMU redraws the display once per refresh and
/// sends what changed in a burst of small updates; a busy guest sends thousands a second.
/// Painting once a burst is over shows whole frames, and painting at most once per refresh holds
/// a busy guest's cost to its refresh rate; no change waits longer than one refresh. Times are
/// milliseconds on one monotonic clock. Free of widgets so it can be checked alone.
class RepaintPacing {
public:
    /// QEMU's display refresh interval.
    static constexpr qint64 guestRefreshMs = 30;
    /// A pause this long between changes ends a burst.
    static constexpr qint64 quietMs = 2;

    /// Notes a change; true when it is the first since the last paint, and a paint is to be
    /// scheduled for dueAt().
    bool changed(qint64 now);
    /// Whether changes wait to be painted.
    bool pending() const { return m_pending; }
    /// When the waiting changes are to be painted; it moves later while a burst goes on, never
    /// past one refresh after the first of them. Only while pending().
    qint64 dueAt() const;
    /// The waiting changes have been painted.
    void painted(qint64 now);

private:
    bool m_pending = false;
    qint64 m_firstChange = 0;
    qint64 m_lastChange = 0;
    std::optional<qint64> m_lastPaint;
};
