#include "VirtualMachineView.h"

#include "ClipboardSharing.h"
#include "DisplayGeometry.h"
#include "DisplayModule.h"
#include "FileCopyPanel.h"
#include "PcScancodes.h"
#include "SpiceClient.h"
#include "WaylandInputCapture.h"

#include <QBackingStore>
#include <QClipboard>
#include <QCursor>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

// A socket that is not there yet belongs to a machine that is still starting: keep trying
// for this long before giving up.
constexpr int kConnectRetryMs = 100;
// 100 attempts, 100 ms apart, give a starting machine roughly ten seconds, plus the time the
// attempts themselves take.
constexpr int kMaxConnectAttempts = 100;

// One notch of a common mouse wheel.
constexpr int kWheelStep = 120;

// How long the window says that the pointer cannot be captured.
constexpr int kPointerNoticeMs = 6000;

// Buttons without a SPICE counterpart give nullopt, and the press and release handlers then send
// nothing.
std::optional<SpiceClient::Button> spiceButton(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return SpiceClient::leftButton;
        case Qt::MiddleButton:
            return SpiceClient::middleButton;
        case Qt::RightButton:
            return SpiceClient::rightButton;
        case Qt::BackButton:
            return SpiceClient::sideButton;
        case Qt::ForwardButton:
            return SpiceClient::extraButton;
        default:
            return std::nullopt;
    }
}

// ORs one bit per held button: left and right together give 1 | 4 = 5, the back button alone gives
// 1 << 5 = 32.
int buttonMask(Qt::MouseButtons buttons) {
    int mask = 0;
    for (Qt::MouseButton b :
         {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton, Qt::BackButton, Qt::ForwardButton}) {
        // The dereference relies on spiceButton() knowing each button in the list above; a button
        // added there needs a case in that switch too.
        if (buttons & b) mask |= SpiceClient::buttonMaskBit(*spiceButton(b));
    }
    return mask;
}

// The guest's 32-bit surface leaves the top byte of its pixels undefined (QEMU writes 0), but Qt
// reads a RGB32 image's top byte as its opacity and copies it as it is wherever the picture
// goes: into a Wayland window's buffer, for one, where the compositor then shows the desktop
// blended through the guest's pixels, or nothing. Only an X11 window without an alpha channel
// is known to drop the byte (though Qt paints it through an image that has one); everywhere
// else it is set to opaque first.
bool takesAlpha(const QPaintDevice* device, const QWidget& widget) {
    const QWidget* top = widget.window();
    return !(QGuiApplication::platformName() == QLatin1String("xcb") && top->backingStore() &&
             device == top->backingStore()->paintDevice() && top->windowHandle() &&
             !top->windowHandle()->format().hasAlpha());
}

void makeOpaque(const QImage& surface, const QRect& area) {
    if (surface.format() != QImage::Format_RGB32) return;
    const QRect rect = area.intersected(surface.rect());
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        // The pixels are the library's buffer: scanLine() of a non-const image would detach a
        // copy from them.
        auto* line = reinterpret_cast<quint32*>(const_cast<uchar*>(surface.scanLine(y)));
        for (int x = rect.left(); x <= rect.right(); ++x) line[x] |= 0xff000000u;
    }
}

// The guest leaves the top byte of its pixels undefined; every window format the view copies
// into reads it as opacity. In blocks of a fixed size, which the compiler turns into vector
// instructions (it does not for a loop of unknown length).
void copyOpaque(const quint32* __restrict from, quint32* __restrict to, int count) {
    constexpr int kBlock = 8;
    int i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (int j = 0; j < kBlock; ++j) to[i + j] = from[i + j] | 0xff000000u;
    }
    for (; i < count; ++i) to[i] = from[i] | 0xff000000u;
}

// Goes from the native code to evdev and from there to PC set 1. Either step can fail; the key
// handlers then ignore the event, which leaves it to the parent widget.
std::optional<uint16_t> scancodeOf(const QKeyEvent* event) {
    const auto evdev = pc_scancodes::evdevFromNativeScanCode(event->nativeScanCode());
    return evdev ? pc_scancodes::fromEvdev(*evdev) : std::nullopt;
}

}  // namespace

VirtualMachineView::VirtualMachineView(QWidget* parent)
    : QWidget(parent),
      m_client(new SpiceClient(this)),
      m_clipboard(nullptr),
      m_fileCopy(new FileCopyPanel(*m_client, this)),
      m_inputCapture(new WaylandInputCapture(this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAutoFillBackground(false);
    setAcceptDrops(true);
    m_repaintClock.start();
    m_repaintTimer.setSingleShot(true);
    m_repaintTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_repaintTimer, &QTimer::timeout, this, &VirtualMachineView::onRepaintDue);
    m_pointerNoticeTimer.setSingleShot(true);
    m_pointerNoticeTimer.setInterval(kPointerNoticeMs);
    connect(&m_pointerNoticeTimer, &QTimer::timeout, this, [this] {
        if (m_pointerNotice) m_pointerNotice->hide();
    });
    connect(m_inputCapture, &WaylandInputCapture::relativeMotion, this,
            &VirtualMachineView::onRelativeMotion);
    connect(m_inputCapture, &WaylandInputCapture::pointerLockEnded, this,
            &VirtualMachineView::ungrabPointer);

    if (QClipboard* clipboard = QGuiApplication::clipboard())
        m_clipboard = new ClipboardSharing(*m_client, *clipboard, this);

    connect(m_client, &SpiceClient::primarySurfaceChanged, this,
            &VirtualMachineView::onSurfaceChanged);
    m_client->setDamageHandler([this](const QRect& guestRect) { onAreaInvalidated(guestRect); });
    connect(m_client, &SpiceClient::cursorShapeChanged, this, &VirtualMachineView::onCursorShape);
    connect(m_client, &SpiceClient::cursorHidden, this, [this] {
        m_cursorHidden = true;
        applyCursor();
    });
    connect(m_client, &SpiceClient::cursorMoved, this, [this](QPoint guestPoint) {
        const QRect before = guestCursorArea();
        m_guestCursorPosition = guestPoint;
        if (isClientMouseMode()) return;
        update(before);
        update(guestCursorArea());
    });
    connect(m_client, &SpiceClient::mouseModeChanged, this, [this] {
        if (isClientMouseMode()) ungrabPointer();
        applyCursor();
        update();
    });
    connect(m_client, &SpiceClient::agentConnectedChanged, this, [this](bool connected) {
        if (connected) requestGuestSize();
    });
    connect(m_client, &SpiceClient::disconnected, this, [this] {
        m_client->disconnectFromServer();
        releaseHeldInput();
        if (m_socketPath.isEmpty() || m_connectAttempts >= kMaxConnectAttempts) return;
        QTimer::singleShot(kConnectRetryMs, this, [this, path = m_socketPath] {
            if (path == m_socketPath && !m_client->hasSession()) connectNow();
        });
    });
}

VirtualMachineView::~VirtualMachineView() {
    // The client outlives this object's members (it goes with the widget's children).
    m_client->setDamageHandler(nullptr);
    ungrabPointer();
    if (m_keyboardGrabbed) releaseKeyboard();
}

void VirtualMachineView::setVirtualMachine(VirtualMachine* machine) {
    if (machine == m_machine) return;
    // Otherwise the previous machine's state changes would go on driving this view.
    disconnect(m_machineConnection);
    m_machine = machine;
    if (machine) {
        m_machineConnection = connect(machine, &VirtualMachine::stateChanged, this,
                                      &VirtualMachineView::followMachine);
    }
    // Called directly as well, since stateChanged reports only later changes and the machine may
    // already be running.
    followMachine();
}

void VirtualMachineView::followMachine() {
    const QString socket = m_machine ? m_machine->displaySocketPath() : QString();
    if (socket.isEmpty()) {
        clearDisplay();
        return;
    }
    // The picture only once the guest runs. A display connected while QEMU still loads a
    // saved state is sent the picture from before the load, then a new surface that stays
    // blank until the guest next draws: seconds on an idle screen. The rest of the session
    // connects meanwhile, so that the picture needs one channel's handshake once it runs.
    m_client->holdDisplay(m_machine->state() == VirtualMachine::State::starting);
    // Comes after holdDisplay() so that a session opened here starts with the right hold. With a
    // session already open on this socket the call returns at once, and the changed hold alone
    // takes effect.
    showDisplay(socket);
}

// Can be called again on each state change: the same socket with a live session is left alone. The
// same socket without a session starts over with a full set of attempts.
void VirtualMachineView::showDisplay(const QString& displaySocketPath) {
    if (displaySocketPath == m_socketPath && m_client->hasSession()) return;
    if (!m_client->isAvailable()) {
        m_socketPath = displaySocketPath;
        showUnavailableNotice();
        return;
    }
    m_socketPath = displaySocketPath;
    m_connectAttempts = 0;
    connectNow();
}

// Shared by first attempts and retries. Each new connection waits for its own first frame, so
// firstFrameShown can be emitted again after a reconnect.
void VirtualMachineView::connectNow() {
    ++m_connectAttempts;
    m_awaitingFirstFrame = true;
    m_client->connectToSocket(m_socketPath);
}

// The order matters. The path goes first, so that no pending retry reconnects; held keys and
// buttons are released while the session can still carry them; only then is it closed. The
// pointer's shape and position are forgotten last, so the next machine does not start with them.
void VirtualMachineView::clearDisplay() {
    m_socketPath.clear();
    if (m_unavailableNotice) m_unavailableNotice->hide();
    releaseHeldInput();
    ungrabPointer();
    m_client->disconnectFromServer();
    m_guestCursorPosition.reset();
    m_cursorShape = QImage();
    m_cursorHidden = false;
    applyCursor();
    update();
}

bool VirtualMachineView::hasFrame() const { return !m_client->primarySurface().isNull(); }

QSize VirtualMachineView::frameSize() const { return m_client->primarySurface().size(); }

QSize VirtualMachineView::sizeHint() const { return hasFrame() ? frameSize() : QSize(1024, 768); }

void VirtualMachineView::setCapturesSystemKeys(bool captures) {
    if (m_capturesSystemKeys == captures) return;
    m_capturesSystemKeys = captures;
    applyKeyboardGrab();
}

void VirtualMachineView::setAutomaticallyReconfiguresDisplay(bool reconfigures) {
    if (m_reconfiguresDisplay == reconfigures) return;
    m_reconfiguresDisplay = reconfigures;
    // Turning the option off sends nothing, because requestGuestSize() returns early; the guest
    // keeps the size it has.
    requestGuestSize();
}

// Adds F11 where the platform's own bindings lack it. The list is built on the first call and then
// reused; event() consults it to keep these keys for the host.
QList<QKeySequence> VirtualMachineView::fullScreenShortcuts() {
    static const QList<QKeySequence> keys = [] {
        QList<QKeySequence> bindings = QKeySequence::keyBindings(QKeySequence::FullScreen);
        const QKeySequence f11(Qt::Key_F11);
        if (!bindings.contains(f11)) bindings.prepend(f11);
        return bindings;
    }();
    return keys;
}

QRectF VirtualMachineView::frameRect() const {
    return display_geometry::fittedRect(frameSize(), size(), devicePixelRatioF());
}

bool VirtualMachineView::isClientMouseMode() const {
    return m_client->mouseMode() == SpiceClient::MouseMode::client;
}

void VirtualMachineView::onSurfaceChanged() {
    if (hasFrame()) m_connectAttempts = 0;
    // A new surface is blank until the guest's first drawing lands in it.
    m_frameHasContent = false;
    m_damage = QRegion();
    m_damageStrip = QRect();
    m_lastGuestPoint.reset();
    applyCursor();
    update();
}

void VirtualMachineView::onAreaInvalidated(const QRect& guestRect) {
    m_frameHasContent = true;
    // QEMU reports a changed band as strips side by side, in order: growing the strip at hand
    // saves adding each one to the region, which costs more the more it holds.
    if (guestRect.top() == m_damageStrip.top() && guestRect.bottom() == m_damageStrip.bottom() &&
        guestRect.left() == m_damageStrip.right() + 1) {
        m_damageStrip.setRight(guestRect.right());
    } else {
        if (!m_damageStrip.isEmpty()) m_damage |= m_damageStrip;
        m_damageStrip = guestRect;
    }
    if (m_repaintPacing.changed(m_repaintClock.elapsed())) {
        // The first picture is shown as soon as it is there, without waiting out its burst.
        const qint64 wait =
            m_awaitingFirstFrame ? 0 : m_repaintPacing.dueAt() - m_repaintClock.elapsed();
        m_repaintTimer.start(static_cast<int>(std::max<qint64>(0, wait)));
    }
}

void VirtualMachineView::onRepaintDue() {
    const qint64 now = m_repaintClock.elapsed();
    // The guest is still sending this refresh's changes: they are painted together.
    if (now < m_repaintPacing.dueAt() && !m_awaitingFirstFrame) {
        m_repaintTimer.start(static_cast<int>(m_repaintPacing.dueAt() - now));
        return;
    }
    m_repaintPacing.painted(now);
    repaintDamage();
}

bool VirtualMachineView::drawsSmoothly() const {
    if (!hasFrame()) return false;
    const double deviceScale = frameRect().width() * devicePixelRatioF() / frameSize().width();
    return std::abs(deviceScale - std::round(deviceScale)) >= 1e-6;
}

bool VirtualMachineView::drawsOneToOne() const {
    const QRectF target = frameRect();
    return !drawsSmoothly() && target == QRectF(target.topLeft().toPoint(), QSizeF(frameSize()));
}

void VirtualMachineView::repaintDamage() {
    const QRectF target = frameRect();
    const QSize frame = frameSize();
    m_damage |= m_damageStrip;
    m_damageStrip = QRect();
    QRegion area;
    const QPoint offset = target.topLeft().toPoint();
    const bool smooth = drawsSmoothly();
    if (drawsOneToOne()) {
        // Each guest pixel is a pixel of the widget, only moved to where the frame sits.
        area = m_damage.translated(offset);
    } else {
        // One pixel more on each side covers what smooth scaling blends in from the neighbours.
        const int margin = smooth ? 1 : 0;
        for (const QRect& guestRect : std::as_const(m_damage)) {
            area |= display_geometry::widgetRect(guestRect, frame, target)
                        .toAlignedRect()
                        .adjusted(-margin, -margin, margin, margin);
        }
    }
    m_damage = QRegion();
    // One update() for the frame: each call costs the repaint manager a region union of its own.
    update(area);
}

bool VirtualMachineView::copyToWindow(const QRegion& area, const QImage& frame, QPoint at) {
    // A painter handed down by QWidget::render() may be transformed: it draws.
    if (frame.format() != QImage::Format_RGB32 || sharedPainter()) return false;
    QPoint redirection;
    QPaintDevice* device = redirected(&redirection);
    if (!device || device->devType() != QInternal::Image) return false;
    auto* window = static_cast<QImage*>(device);
    if (window->devicePixelRatio() != 1.0 ||
        (window->format() != QImage::Format_RGB32 && window->format() != QImage::Format_ARGB32 &&
         window->format() != QImage::Format_ARGB32_Premultiplied))
        return false;
    const QRect frameArea(at, frame.size());
    if (!window->rect().contains((area.boundingRect() & frameArea).translated(-redirection)))
        return false;
    uchar* const windowBits = window->bits();
    const qsizetype windowStride = window->bytesPerLine();
    for (const QRect& rect : area) {
        const QRect part = rect & frameArea;
        if (part.isEmpty()) continue;
        const QPoint from = part.topLeft() - at;
        const QPoint to = part.topLeft() - redirection;
        for (int row = 0; row < part.height(); ++row) {
            const auto* source =
                reinterpret_cast<const quint32*>(frame.constScanLine(from.y() + row)) + from.x();
            auto* target =
                reinterpret_cast<quint32*>(windowBits + (to.y() + row) * windowStride) + to.x();
            copyOpaque(source, target, part.width());
        }
    }
    return true;
}

void VirtualMachineView::paintEvent(QPaintEvent* event) {
    const QImage& frame = m_client->primarySurface();
    if (frame.isNull()) {
        QPainter painter(this);
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    const QRectF target = frameRect();
    const QRegion bars = QRegion(event->rect()) - QRegion(target.toAlignedRect());
    const bool drawsCursor =
        !isClientMouseMode() && m_guestCursorPosition && !m_cursorShape.isNull() && !m_cursorHidden;
    // Drawn 1:1 into the window's own pixels, each guest pixel is one of the window's: they are
    // copied there, which spares a painter that costs more to set up, each frame, than the
    // copy of what the guest changed.
    const QPoint offset = target.topLeft().toPoint();
    const bool smooth = drawsSmoothly();
    const bool copied = drawsOneToOne() && copyToWindow(event->region(), frame, offset);
    if (copied && bars.isEmpty() && !drawsCursor) {
        noteFramePainted();
        return;
    }

    QPainter painter(this);
    for (const QRect& bar : bars) painter.fillRect(bar, Qt::black);

    // Only the guest pixels under the damaged part are drawn.
    const QRectF damaged = QRectF(event->rect()).intersected(target);
    if (!copied && !damaged.isEmpty()) {
        const double sx = frame.width() / target.width();
        const double sy = frame.height() / target.height();
        QRectF source((damaged.left() - target.left()) * sx, (damaged.top() - target.top()) * sy,
                      damaged.width() * sx, damaged.height() * sy);
        source = QRectF(QPointF(std::floor(source.left()), std::floor(source.top())),
                        QPointF(std::ceil(source.right()), std::ceil(source.bottom())))
                     .intersected(QRectF(frame.rect()));
        const QRectF destination =
            display_geometry::widgetRect(source.toRect(), frame.size(), target);
        if (takesAlpha(painter.paintEngine()->paintDevice(), *this))
            makeOpaque(frame, source.toAlignedRect().adjusted(-1, -1, 1, 1));
        painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
        painter.drawImage(destination, frame, source);
    }

    // In server mouse mode the guest moves its own pointer: draw it where the guest says.
    if (drawsCursor) {
        const QRect guestRect(*m_guestCursorPosition - m_cursorHotSpot, m_cursorShape.size());
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(display_geometry::widgetRect(guestRect, frame.size(), target),
                          m_cursorShape);
    }
    noteFramePainted();
}

void VirtualMachineView::noteFramePainted() {
    if (m_awaitingFirstFrame && m_frameHasContent) {
        m_awaitingFirstFrame = false;
        QTimer::singleShot(0, this, &VirtualMachineView::firstFrameShown);
        // Sound is set up only now: its first start is slow and must not delay the picture.
        QTimer::singleShot(0, m_client, &SpiceClient::startAudio);
    }
}

void VirtualMachineView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_fileCopy->place();
    placeUnavailableNotice();
    requestGuestSize();
    applyCursor();
}

void VirtualMachineView::requestGuestSize() {
    if (!m_reconfiguresDisplay) return;
    const QSize pixels = (QSizeF(size()) * devicePixelRatioF()).toSize();
    m_client->requestDisplaySize(pixels);
}

// The widget area covered by the guest-drawn pointer, or an empty rectangle, for which update()
// does nothing. The hot spot is subtracted to find the image's corner: position (100, 50) with hot
// spot (4, 2) starts at (96, 48).
QRect VirtualMachineView::guestCursorArea() const {
    if (!m_guestCursorPosition || m_cursorShape.isNull()) return {};
    const QRect guestRect(*m_guestCursorPosition - m_cursorHotSpot, m_cursorShape.size());
    return display_geometry::widgetRect(guestRect, frameSize(), frameRect())
        .toAlignedRect()
        .adjusted(-1, -1, 1, 1);
}

void VirtualMachineView::onCursorShape(const QImage& shape, QPoint hotSpot) {
    m_cursorShape = shape;
    m_cursorHotSpot = hotSpot;
    m_cursorHidden = false;
    applyCursor();
    // The new shape may be smaller than the old one, so the whole view is repainted rather than
    // just the new pointer's area.
    if (!isClientMouseMode()) update();
}

// Brings the host cursor in line with the grab, the mouse mode, the guest's shape and the frame's
// scale; call it after any of these changes.
void VirtualMachineView::applyCursor() {
    if (m_pointerGrabbed || m_cursorHidden || (!isClientMouseMode() && hasFrame())) {
        // Server mode draws the guest's pointer into the frame.
        setCursor(Qt::BlankCursor);
        return;
    }
    if (m_cursorShape.isNull() || !hasFrame()) {
        unsetCursor();
        return;
    }
    // The pointer is shown at the size it has in the guest's picture.
    const double scale = frameRect().width() / frameSize().width();
    QPixmap pixmap = QPixmap::fromImage(m_cursorShape);
    QPoint hotSpot = m_cursorHotSpot;
    // Differences up to one percent keep the original image, which scaling would only blur. At
    // half size a 32 x 32 pointer becomes 16 x 16 and its hot spot (10, 6) becomes (5, 3). The
    // minimum of 1 x 1 keeps a tiny pointer from becoming an empty pixmap.
    if (std::abs(scale - 1.0) > 0.01) {
        const QSize scaled = (QSizeF(m_cursorShape.size()) * scale).toSize().expandedTo({1, 1});
        pixmap = pixmap.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        hotSpot = (QPointF(hotSpot) * scale).toPoint();
    }
    setCursor(QCursor(pixmap, hotSpot.x(), hotSpot.y()));
}

// Accepting a ShortcutOverride makes Qt deliver the key as an ordinary press instead of triggering
// a shortcut. The full-screen keys are left out so that the user can still leave full screen.
bool VirtualMachineView::event(QEvent* event) {
    // While it captures system keys, the guest also gets what would be the host's shortcuts.
    if (event->type() == QEvent::ShortcutOverride && m_capturesSystemKeys &&
        !fullScreenShortcuts().contains(
            QKeySequence(static_cast<QKeyEvent*>(event)->keyCombination()))) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool VirtualMachineView::focusNextPrevChild(bool) {
    return false;  // Tab belongs to the guest
}

void VirtualMachineView::keyPressEvent(QKeyEvent* event) {
    const auto scancode = scancodeOf(event);
    if (!scancode) {
        event->ignore();
        return;
    }
    // Ctrl+Alt lets go of a pointer held in server mouse mode.
    if (m_pointerGrabbed && (event->modifiers() & Qt::ControlModifier) &&
        (event->modifiers() & Qt::AltModifier)) {
        // There is no return here, so the key that frees the pointer still reaches the guest.
        ungrabPointer();
    }
    // Auto-repeat is passed on as repeated make codes, the way a PC keyboard repeats.
    m_heldKeys.insert(*scancode);
    m_client->sendKey(*scancode, true);
}

void VirtualMachineView::keyReleaseEvent(QKeyEvent* event) {
    const auto scancode = scancodeOf(event);
    if (!scancode) {
        event->ignore();
        return;
    }
    // Some platforms report repetition as release and press pairs. The guest must not see those
    // releases, since the key is still physically down.
    if (event->isAutoRepeat()) return;
    m_heldKeys.remove(*scancode);
    m_client->sendKey(*scancode, false);
}

void VirtualMachineView::mouseMoveEvent(QMouseEvent* event) {
    if (!hasFrame()) return;
    const QRectF target = frameRect();
    if (isClientMouseMode()) {
        const QPoint guest = display_geometry::guestPoint(event->position(), frameSize(), target);
        // In an enlarged picture several widget positions fall on one guest pixel; only a change
        // of guest pixel is worth sending. Button changes do not depend on this, as they are sent
        // by their own handlers.
        if (guest == m_lastGuestPoint) return;
        m_lastGuestPoint = guest;
        m_client->sendPointerPosition(guest, buttonMask(event->buttons()));
        return;
    }
    // A pointer locked by the compositor reports its motion on its own.
    if (!m_pointerGrabbed || m_inputCapture->pointerLocked()) return;
    // Relative mode: measure from the centre, then put the pointer back there.
    const QPointF centre = QRectF(rect()).center();
    const QPointF moved = event->position() - centre;
    if (moved.manhattanLength() < 1) return;
    // Turns widget distance into guest distance: a 1920 wide frame shown 960 wide doubles it, so 5
    // to the right is sent as 10.
    const double scale = frameSize().width() / target.width();
    m_client->sendPointerMotion((moved * scale).toPoint(), buttonMask(event->buttons()));
    // Returning to the centre keeps the host pointer from running into a screen edge, where
    // movement would stop being reported.
    QCursor::setPos(mapToGlobal(centre.toPoint()));
}

void VirtualMachineView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (!hasFrame()) return;
    if (!isClientMouseMode() && !m_pointerGrabbed) {
        grabPointer();  // the click that takes the pointer is not passed on
        return;
    }
    const auto button = spiceButton(event->button());
    if (!button) return;
    // The position goes out before the button, so that the guest clicks under the pointer even if
    // no move event came first.
    if (isClientMouseMode())
        m_client->sendPointerPosition(
            display_geometry::guestPoint(event->position(), frameSize(), frameRect()),
            m_buttonMask);
    m_buttonMask = buttonMask(event->buttons());
    m_client->sendButton(*button, true, m_buttonMask);
}

void VirtualMachineView::mouseReleaseEvent(QMouseEvent* event) {
    const auto button = spiceButton(event->button());
    // Drops releases whose press the guest does not count as held, such as that of the click that
    // captured the pointer, or one that releaseHeldInput() has already sent.
    if (!button || !(m_buttonMask & SpiceClient::buttonMaskBit(*button))) return;
    m_buttonMask = buttonMask(event->buttons());
    m_client->sendButton(*button, false, m_buttonMask);
}

void VirtualMachineView::wheelEvent(QWheelEvent* event) {
    if (!hasFrame()) return;
    // Collects fractions of a notch with their sign. Three steps of 40 make one click, while a
    // single 300 makes two and leaves 60; turning back first uses up what is left.
    m_wheelRemainder += event->angleDelta().y();
    while (std::abs(m_wheelRemainder) >= kWheelStep) {
        const auto button = m_wheelRemainder > 0 ? SpiceClient::wheelUp : SpiceClient::wheelDown;
        m_client->sendButton(button, true, m_buttonMask);
        m_client->sendButton(button, false, m_buttonMask);
        m_wheelRemainder -= m_wheelRemainder > 0 ? kWheelStep : -kWheelStep;
    }
    event->accept();
}

void VirtualMachineView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    applyKeyboardGrab();
}

// What is held is released first, while m_buttonMask still describes it; after that both grabs are
// given up.
void VirtualMachineView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    releaseHeldInput();
    ungrabPointer();
    applyKeyboardGrab();
}

void VirtualMachineView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        // Another window can become active with keys still down, and their releases would then go
        // there instead of to this view.
        if (!isActiveWindow()) releaseHeldInput();
        applyKeyboardGrab();
    }
}

// Compares the wanted state with the current one, so it may be called from any event that could
// change either; grabs and releases stay paired because an unchanged state returns early.
void VirtualMachineView::applyKeyboardGrab() {
    const bool wanted = m_capturesSystemKeys && hasFocus() && isActiveWindow();
    if (wanted == m_keyboardGrabbed) return;
    m_keyboardGrabbed = wanted;
    if (wanted) {
        // Qt's grab keeps keys from the application's other widgets; a Wayland compositor keeps
        // its own shortcuts unless asked (a compositor without the protocol keeps them).
        grabKeyboard();
        m_inputCapture->inhibitShortcuts(window()->windowHandle());
    } else {
        m_inputCapture->releaseShortcuts();
        releaseKeyboard();
    }
}

// Keys and buttons still down when the view loses the keyboard would stay down in the guest.
void VirtualMachineView::releaseHeldInput() {
    // Both records end up empty, so the several callers may follow one another without sending a
    // release twice. The wheel buttons are missing below because wheelEvent() sends them as
    // complete press and release pairs.
    for (uint16_t scancode : std::as_const(m_heldKeys)) m_client->sendKey(scancode, false);
    m_heldKeys.clear();
    for (auto button :
         {SpiceClient::leftButton, SpiceClient::middleButton, SpiceClient::rightButton,
          SpiceClient::sideButton, SpiceClient::extraButton}) {
        if (m_buttonMask & SpiceClient::buttonMaskBit(button)) {
            m_buttonMask &= ~SpiceClient::buttonMaskBit(button);
            m_client->sendButton(button, false, m_buttonMask);
        }
    }
}

void VirtualMachineView::grabPointer() {
    if (m_pointerGrabbed) return;
    // A Wayland client cannot move the pointer: the compositor holds it in place instead.
    if (WaylandInputCapture::isWayland() &&
        !m_inputCapture->lockPointer(window()->windowHandle())) {
        // The flag stays off after a failed lock, so the next click tries again and shows the
        // notice anew.
        showPointerNotice();
        return;
    }
    m_pointerGrabbed = true;
    // A fraction left over from an earlier capture must not leak into the first movement of this
    // one.
    m_motionRemainder = QPointF();
    grabMouse();
    applyCursor();
    // mouseMoveEvent() measures from the centre, so starting there avoids a jump on the first
    // move. A locked pointer reports its own deltas and needs no such start.
    if (!m_inputCapture->pointerLocked()) QCursor::setPos(mapToGlobal(rect().center()));
}

void VirtualMachineView::ungrabPointer() {
    if (!m_pointerGrabbed) return;
    // Cleared before the steps below: if unlocking leads back here the call returns at once, and
    // applyCursor() must already see the pointer as free.
    m_pointerGrabbed = false;
    m_inputCapture->unlockPointer();
    releaseMouse();
    applyCursor();
}

void VirtualMachineView::onRelativeMotion(QPointF delta) {
    if (!m_pointerGrabbed || !hasFrame()) return;
    const double scale = frameSize().width() / frameRect().width();
    // Only whole guest pixels can be sent, so the rest is carried over. At scale 1.5, two moves of
    // 1 give 1.5, sent as 1 with 0.5 kept, then 2.0, sent as 2: together 3, with nothing lost in
    // slow movements.
    const QPointF guest = delta * scale + m_motionRemainder;
    const QPoint whole(static_cast<int>(std::trunc(guest.x())),
                       static_cast<int>(std::trunc(guest.y())));
    m_motionRemainder = guest - QPointF(whole);
    if (!whole.isNull()) m_client->sendPointerMotion(whole, m_buttonMask);
}

// The label is made on first need and reused. Each call restarts the timer, so repeated clicks
// keep it visible for the full time after the last one.
void VirtualMachineView::showPointerNotice() {
    if (!m_pointerNotice) {
        m_pointerNotice = new QLabel(tr("The pointer cannot be captured: this desktop does not let "
                                        "applications lock it."),
                                     this);
        m_pointerNotice->setObjectName(QStringLiteral("pointerCaptureNotice"));
        m_pointerNotice->setAlignment(Qt::AlignCenter);
        m_pointerNotice->setWordWrap(true);
        m_pointerNotice->setMargin(10);
        m_pointerNotice->setStyleSheet(QStringLiteral(
            "QLabel { background: rgba(0, 0, 0, 190); color: white; border-radius: 8px; }"));
    }
    // Leaves 20 on each side within the limits of 120 and 460: a view 300 wide gives 260. The
    // width is fixed before adjustSize() because the height of wrapped text depends on it.
    const int width = std::min(460, std::max(120, this->width() - 40));
    m_pointerNotice->setFixedWidth(width);
    m_pointerNotice->adjustSize();
    m_pointerNotice->move((this->width() - m_pointerNotice->width()) / 2, 16);
    m_pointerNotice->show();
    m_pointerNotice->raise();
    m_pointerNoticeTimer.start();
}

// The reason is read once, when the label is created; later calls only place and show it again.
// clearDisplay() hides it.
void VirtualMachineView::showUnavailableNotice() {
    if (!m_unavailableNotice) {
        m_unavailableNotice = new QLabel(display_module::unavailableReason(), this);
        m_unavailableNotice->setObjectName(QStringLiteral("displayUnavailableNotice"));
        m_unavailableNotice->setAlignment(Qt::AlignCenter);
        m_unavailableNotice->setWordWrap(true);
        m_unavailableNotice->setMargin(16);
        m_unavailableNotice->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_unavailableNotice->setStyleSheet(QStringLiteral("QLabel { color: white; }"));
    }
    placeUnavailableNotice();
    m_unavailableNotice->show();
}

// Also runs on each resize, before any notice may exist. The label gets its width first, then the
// height that follows from it, and only then can it be centred.
void VirtualMachineView::placeUnavailableNotice() {
    if (!m_unavailableNotice) return;
    const int width = std::min(560, std::max(120, this->width() - 40));
    m_unavailableNotice->setFixedWidth(width);
    m_unavailableNotice->adjustSize();
    m_unavailableNotice->move((this->width() - width) / 2,
                              (height() - m_unavailableNotice->height()) / 2);
}

namespace {

// A single URL that is not a local file rejects the whole drag, so a mixed selection is never
// copied in part.
bool carriesLocalFiles(const QMimeData* data) {
    if (!data || !data->hasUrls()) return false;
    const QList<QUrl> urls = data->urls();
    return std::all_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

}  // namespace

void VirtualMachineView::dragEnterEvent(QDragEnterEvent* event) {
    if (carriesLocalFiles(event->mimeData())) event->acceptProposedAction();
}

void VirtualMachineView::dragMoveEvent(QDragMoveEvent* event) {
    if (carriesLocalFiles(event->mimeData())) event->acceptProposedAction();
}

// Tests the data again before accepting, then hands the whole list to the panel, which was given
// this view's client and so copies over the same session.
void VirtualMachineView::dropEvent(QDropEvent* event) {
    if (!carriesLocalFiles(event->mimeData())) return;
    event->acceptProposedAction();
    m_fileCopy->copy(event->mimeData()->urls());
}
