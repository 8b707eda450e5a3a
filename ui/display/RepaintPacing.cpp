/*
 * Works out when to paint from three times: changed() starts a wait, dueAt() gives its deadline,
 * painted() ends it.
 */
#include "RepaintPacing.h"

#include <algorithm>

bool RepaintPacing::changed(qint64 now) {
    m_lastChange = now;
    if (m_pending) return false;
    m_pending = true;
    m_firstChange = now;
    return true;
}

qint64 RepaintPacing::dueAt() const {
    const qint64 burstOver = m_lastChange + quietMs;
    const qint64 refreshAfterLastPaint = m_lastPaint ? *m_lastPaint + guestRefreshMs : burstOver;
    // Painted at 100, changed at 110 and 111: min(140, max(113, 130)) gives 130.
    return std::min(m_firstChange + guestRefreshMs, std::max(burstOver, refreshAfterLastPaint));
}

void RepaintPacing::painted(qint64 now) {
    m_pending = false;
    m_lastPaint = now;
}
