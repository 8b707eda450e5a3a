#include "FirstPaintProbe.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

FirstPaintProbe::FirstPaintProbe(QWidget* window, std::function<void()> onFirstPaint)
    : QObject(window), m_window(window), m_onFirstPaint(std::move(onFirstPaint)) {
    window->installEventFilter(this);
}

bool FirstPaintProbe::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::Paint && !m_fired) {
        m_fired = true;
        m_window->removeEventFilter(this);
        // The window's children paint in the same pass, after this event; the queued call
        // runs once the pass (and its flush to the screen) is over.
        QTimer::singleShot(0, this, [this] { m_onFirstPaint(); });
    }
    return false;
}
