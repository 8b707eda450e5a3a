#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <functional>

class QWidget;

/// Calls back once, right after a window has been painted for the first time (the whole
/// window: the paint pass that began with its first paint event has finished).
class FirstPaintProbe : public QObject {
    Q_OBJECT

public:
    FirstPaintProbe(QWidget* window, std::function<void()> onFirstPaint);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    std::function<void()> m_onFirstPaint;
    bool m_fired = false;
};
