#include "DisplayWindowCoordinator.h"

#include "VirtualMachineView.h"
#include "WaylandInputCapture.h"
#include "WindowSizing.h"
#include "X11SizeHints.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <cstdlib>

namespace {

// The window property naming the coordinator in charge (a QPointer-like weak reference).
constexpr char kCoordinatorProperty[] = "halvern.displayWindowCoordinator";

bool isX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// A Wayland compositor sizes the window itself while the user drags its edge: a size forced on
// it then fights the drag. The view letterboxes meanwhile; the size settles once the drag has
// been still this long.
constexpr int kWaylandSettleMs = 400;

}  // namespace

DisplayWindowCoordinator::DisplayWindowCoordinator(QWidget* content, QObject* parent)
    : QObject(parent), m_content(content) {
    m_afterResize.setSingleShot(true);
    m_afterResize.setInterval(WaylandInputCapture::isWayland() ? kWaylandSettleMs : 0);
    connect(&m_afterResize, &QTimer::timeout, this, [this] {
        // Qt rewrites the X11 hints when it resizes the window itself.
        if (isX11()) applyAspectHints();
        correctSizeAfterResize();
    });
}

DisplayWindowCoordinator::~DisplayWindowCoordinator() {
    if (m_window && coordinatorOf(m_window) == this)
        m_window->setProperty(kCoordinatorProperty, QVariant());
}

DisplayWindowCoordinator* DisplayWindowCoordinator::coordinatorOf(const QWidget* window) {
    if (!window) return nullptr;
    return qobject_cast<DisplayWindowCoordinator*>(
        window->property(kCoordinatorProperty).value<QObject*>());
}

QSize DisplayWindowCoordinator::chrome() const {
    if (!m_window || !m_content || m_content == m_window) return {};
    return (m_window->size() - m_content->size()).expandedTo({0, 0});
}

void DisplayWindowCoordinator::configureWindow(QWidget* window, double width, double height,
                                               double minimumContentWidth) {
    if (!window || width <= 0 || height <= 0) return;
    m_aspectRatio = QSizeF(width, height);
    m_minimumContentWidth = minimumContentWidth;

    // A plain title bar the user can drag and read.
    if (window->windowFlags() & Qt::FramelessWindowHint)
        window->setWindowFlag(Qt::FramelessWindowHint, false);

    // Take charge of the window. Whoever watched it before keeps every event we do not use;
    // full-screen changes are followed from now on.
    if (coordinatorOf(window) != this) {
        if (m_window && m_window != window) m_window->removeEventFilter(this);
        m_window = window;
        window->setProperty(kCoordinatorProperty, QVariant::fromValue<QObject*>(this));
        window->installEventFilter(this);
    }

    // Sizes of the parts inside the window are only known once its layout has run.
    if (QLayout* layout = window->layout()) layout->activate();
    const QSize chromeSize = chrome();
    window->setMinimumWidth(window_sizing::roundedLength(minimumContentWidth) + chromeSize.width());

    if (!m_didSetInitialSize) {
        m_didSetInitialSize = true;
        QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
        const std::optional<QSizeF> visible =
            screen ? std::optional<QSizeF>(screen->availableGeometry().size()) : std::nullopt;
        if (const auto content =
                window_sizing::initialContentSize(m_aspectRatio, minimumContentWidth, visible)) {
            // The first size may be off the ratio (a portrait display raised to the minimum
            // width); it stands until the user resizes.
            m_sizeSetHere = *content + chromeSize;
            window->resize(m_sizeSetHere);
            // Wayland places windows itself; a client cannot.
            if (screen && !WaylandInputCapture::isWayland()) {
                QRect frame = window->frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                window->move(frame.topLeft());
            }
        }
    }
    applyAspectHints();
}

void DisplayWindowCoordinator::applyAspectHints() {
    if (m_window && isX11()) x11_size_hints::setAspectRatio(*m_window, m_aspectRatio, chrome());
}

bool DisplayWindowCoordinator::eventFilter(QObject* watched, QEvent* event) {
    // Every event of the window passes here: look at the few we use before anything else.
    const QEvent::Type type = event->type();
    if (type != QEvent::Close && type != QEvent::WindowStateChange && type != QEvent::Resize)
        return false;
    if (watched != m_window || coordinatorOf(m_window) != this) return false;
    switch (type) {
        case QEvent::Close:
            if (m_shouldClose && !m_shouldClose()) {
                event->ignore();
                return true;
            }
            return false;
        case QEvent::WindowStateChange:
            // System keys go to the guest only while the window fills the screen.
            if (m_view) m_view->setCapturesSystemKeys(m_window->isFullScreen());
            // Qt rewrites the X11 size hints when it changes the window's state.
            if (isX11()) m_afterResize.start();
            return false;
        case QEvent::Resize:
            // The size is settled after the resize (on Wayland once the drag has stopped). On
            // X11 a window manager that honours the hints has kept the ratio already, but there
            // may be none, or one that ignores them, and the program's own resizes (a raised
            // minimum width) reach X unconstrained. A drag sends many resizes: one follow-up.
            m_afterResize.start();
            return false;
        default:
            return false;
    }
}

void DisplayWindowCoordinator::correctSizeAfterResize() {
    if (!m_window) return;
    const QSize size = m_window->size();
    if (size == m_sizeSetHere) {
        m_correctedFrom = {};
        return;
    }
    if (m_window->windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized)) return;
    // An X11 window manager may refuse the new size (a tiling one keeps its own): asking again
    // would go back and forth with it for good.
    if (isX11() && size == m_correctedFrom) return;
    const QSize settled =
        window_sizing::aspectLockedFrameSize(size, chrome(), m_aspectRatio, m_minimumContentWidth);
    if (settled == size) return;
    // A window manager that kept the ratio rounds the other length its own way.
    if (isX11() && std::abs(settled.width() - size.width()) <= 1 &&
        std::abs(settled.height() - size.height()) <= 1)
        return;
    m_sizeSetHere = settled;
    m_correctedFrom = size;
    m_window->resize(settled);
}
