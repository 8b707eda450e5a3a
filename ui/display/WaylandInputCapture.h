#pragma once

#include <QObject>
#include <QPointF>

#include <memory>

class QWindow;

/// What a Wayland compositor lets one window take from the desktop while the guest has the
/// input: the desktop's own key combinations (the Super key, Alt+Tab), and the pointer, held
/// where it is and reported as relative motion. Each needs a protocol the compositor may not
/// offer; without it, and on other platforms, without the display module or in builds without
/// Qt's Wayland client module, every request fails and nothing changes. Main thread only.
class WaylandInputCapture : public QObject {
    Q_OBJECT

public:
    explicit WaylandInputCapture(QObject* parent = nullptr);
    ~WaylandInputCapture() override;

    /// The application runs on Wayland.
    static bool isWayland();

    /// Asks the compositor to pass its key combinations to `window` while that window has the
    /// keyboard. False when the compositor cannot. Replaces an earlier request.
    bool inhibitShortcuts(QWindow* window);
    void releaseShortcuts();
    /// The compositor confirmed it passes its key combinations on (it may refuse or stop).
    bool shortcutsInhibited() const;

    /// Holds the pointer where it is over `window` and reports its motion through
    /// relativeMotion() until unlockPointer() or until the compositor ends the lock (the window
    /// lost the pointer). False when the compositor cannot.
    bool lockPointer(QWindow* window);
    void unlockPointer();
    bool pointerLocked() const;

signals:
    /// Motion of a locked pointer, in the desktop's logical pixels, accelerated as the desktop's
    /// pointer would be.
    void relativeMotion(QPointF delta);
    /// The compositor took the lock back; the capture is over.
    void pointerLockEnded();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
