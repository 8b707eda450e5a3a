#pragma once

#include "VirtualMachineView.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QTimer>

#include <functional>

class QWidget;

/// Takes charge of the window that shows a display: it keeps the window at the display's
/// proportions with a minimum width, gives it a first size that fits the screen, lets the
/// guest capture system keys only in full screen, and asks before the window closes. It
/// watches the window's events without consuming any other event.
///
/// One window has one coordinator in charge at a time: the one that configured it last (a
/// second display in the same window takes over rather than chaining to the first).
class DisplayWindowCoordinator : public QObject {
    Q_OBJECT

public:
    /// `content` is the widget whose size follows the display (the part of the window inside
    /// its toolbar and frame). Neither it nor the display view is owned.
    explicit DisplayWindowCoordinator(QWidget* content, QObject* parent = nullptr);
    ~DisplayWindowCoordinator() override;

    bool didSetInitialSize() const { return m_didSetInitialSize; }

    void setDisplayView(VirtualMachineView* view) { m_view = view; }
    /// Asked when the user closes the window; false keeps it open. None lets it close.
    void setShouldClose(std::function<bool()> shouldClose) {
        m_shouldClose = std::move(shouldClose);
    }

    /// Applies the proportions width × height and the minimum content width to the window, takes
    /// charge of it, and the first time gives it its first size, centred on its screen. Does
    /// nothing when width or height is not positive.
    void configureWindow(QWidget* window, double width, double height, double minimumContentWidth);

    /// The coordinator in charge of a window, if any.
    static DisplayWindowCoordinator* coordinatorOf(const QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSize chrome() const;
    void applyAspectHints();
    void correctSizeAfterResize();

    QPointer<QWidget> m_content;
    QPointer<QWidget> m_window;
    QPointer<VirtualMachineView> m_view;
    std::function<bool()> m_shouldClose;
    bool m_didSetInitialSize = false;
    QSizeF m_aspectRatio{16, 9};
    double m_minimumContentWidth = 800;
    /// The last size this coordinator gave the window: its own resizes are not corrected.
    QSize m_sizeSetHere;
    /// The size that last correction was made from, until the window takes the new one.
    QSize m_correctedFrom;
    /// Runs once after the window's resizes of one turn of the event loop.
    QTimer m_afterResize;
};
