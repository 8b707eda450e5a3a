#pragma once

#include "RepaintPacing.h"
#include "runtime/engine/VirtualMachine.h"

#include <QElapsedTimer>
#include <QImage>
#include <QKeySequence>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QRegion>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>

class ClipboardSharing;
class FileCopyPanel;
class QLabel;
class SpiceClient;
class WaylandInputCapture;

/// Shows a guest's display and passes keyboard, pointer, clipboard and sound between the guest
/// and the desktop; files dropped on it are copied into the guest. The frame is scaled to the
/// widget with its proportions kept (black bars around it), crisply when the scale is whole. Main
/// thread only.
class VirtualMachineView : public QWidget {
    Q_OBJECT

public:
    explicit VirtualMachineView(QWidget* parent = nullptr);
    ~VirtualMachineView() override;

    /// The machine whose display is shown while it has one (from its start until it ends;
    /// the picture once the guest runs); none, or a machine that is not running, shows black. Not
    /// owned: a machine that is destroyed counts as none.
    VirtualMachine* virtualMachine() const { return m_machine.data(); }
    void setVirtualMachine(VirtualMachine* machine);

    /// Connects to a guest's SPICE socket, retrying while the socket is not there yet (a
    /// machine that is just starting). Replaces any display shown before.
    void showDisplay(const QString& displaySocketPath);
    /// Disconnects; the view turns black.
    void clearDisplay();
    bool hasFrame() const;
    /// The guest's display size in pixels; empty without a frame.
    QSize frameSize() const;

    /// With it on, key combinations the desktop would take (switching windows, the Super key)
    /// go to the guest: the keyboard is grabbed while the view has focus in an active window
    /// (on Wayland, where the compositor keeps those keys, it is asked to pass them on).
    bool capturesSystemKeys() const { return m_capturesSystemKeys; }
    void setCapturesSystemKeys(bool captures);

    /// With it on, the guest's display follows the view's size in device pixels (needs the
    /// guest agent; asked for when the agent comes up).
    bool automaticallyReconfiguresDisplay() const { return m_reconfiguresDisplay; }
    void setAutomaticallyReconfiguresDisplay(bool reconfigures);

    QSize sizeHint() const override;

    /// The keys that switch a window in and out of full screen: F11 and the desktop's own. They
    /// stay with the desktop while system keys are captured, or full screen could not be left.
    static QList<QKeySequence> fullScreenShortcuts();

signals:
    /// The first frame of a connection has been painted.
    void firstFrameShown();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QRectF frameRect() const;
    void followMachine();
    void onSurfaceChanged();
    void onAreaInvalidated(const QRect& guestRect);
    void onRepaintDue();
    void repaintDamage();
    /// The guest's pixels are drawn scaled smoothly: each blends in its neighbours.
    bool drawsSmoothly() const;
    /// Whether each guest pixel is one pixel of the widget, only moved to where the frame sits.
    bool drawsOneToOne() const;
    /// Copies the guest's pixels under `area` (the frame's top left at `at`) straight into the
    /// window's pixels, opaque; false, having copied nothing, where the view paints elsewhere
    /// (into a pixmap, a GPU surface) or into a format of other pixels.
    bool copyToWindow(const QRegion& area, const QImage& frame, QPoint at);
    /// After a paint: the first frame with the guest's picture is announced.
    void noteFramePainted();
    void onCursorShape(const QImage& shape, QPoint hotSpot);
    QRect guestCursorArea() const;
    void applyCursor();
    void applyKeyboardGrab();
    void requestGuestSize();
    void releaseHeldInput();
    void grabPointer();
    void ungrabPointer();
    void onRelativeMotion(QPointF delta);
    void showPointerNotice();
    /// Without the display module: says why the guest cannot be shown.
    void showUnavailableNotice();
    void placeUnavailableNotice();
    void connectNow();
    bool isClientMouseMode() const;

    QPointer<VirtualMachine> m_machine;
    QMetaObject::Connection m_machineConnection;
    SpiceClient* m_client;
    ClipboardSharing* m_clipboard;
    FileCopyPanel* m_fileCopy;
    QString m_socketPath;
    int m_connectAttempts = 0;
    bool m_awaitingFirstFrame = false;
    bool m_frameHasContent = false;
    /// Guest pixels changed since the last repaint: the region and the strip being gathered.
    QRegion m_damage;
    QRect m_damageStrip;
    RepaintPacing m_repaintPacing;
    QElapsedTimer m_repaintClock;
    QTimer m_repaintTimer;

    bool m_capturesSystemKeys = false;
    bool m_keyboardGrabbed = false;
    bool m_reconfiguresDisplay = false;

    QSet<uint16_t> m_heldKeys;
    int m_buttonMask = 0;
    int m_wheelRemainder = 0;
    std::optional<QPoint> m_lastGuestPoint;
    bool m_pointerGrabbed = false;
    /// Sub-pixel motion of a locked pointer not yet sent to the guest.
    QPointF m_motionRemainder;
    WaylandInputCapture* m_inputCapture;
    QLabel* m_pointerNotice = nullptr;
    QLabel* m_unavailableNotice = nullptr;
    QTimer m_pointerNoticeTimer;

    QImage m_cursorShape;
    QPoint m_cursorHotSpot;
    bool m_cursorHidden = false;
    std::optional<QPoint> m_guestCursorPosition;
};
