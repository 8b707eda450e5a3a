#pragma once

#include "SpiceClient.h"
#include "library/ModuleLoader.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <cstdint>

class QWidget;
class QWindow;

/// The display's connection to the guest (the SPICE client library, GLib, GStreamer and what
/// they bring), the Wayland input protocols and the X11 window hints live in a module of their
/// own, halvern_display, loaded when the first display is made: the program starts without
/// the fifty-odd libraries they bring. The module and the program meet only through the
/// abstract classes below, so the module needs no symbol of the program and the program none
/// of the module except its entry point.
namespace display_module {

/// Changes whenever anything in this header changes: a module built from other sources than
/// the program is refused rather than called.
inline constexpr int kInterfaceVersion = 1;

/// What a DisplaySession tells its owner. Called on the main thread from inside the client
/// library's callbacks.
class DisplaySessionEvents {
public:
    virtual void primarySurfaceChanged() = 0;
    virtual void areaInvalidated(QRect guestRect) = 0;
    virtual void cursorShapeChanged(const QImage& shape, QPoint hotSpot) = 0;
    virtual void cursorHidden() = 0;
    virtual void cursorMoved(QPoint guestPoint) = 0;
    virtual void mouseModeChanged() = 0;
    virtual void agentConnectedChanged(bool connected) = 0;
    virtual void guestClipboardOffered(const QList<SpiceClient::ClipboardType>& types) = 0;
    virtual void guestClipboardReleased() = 0;
    virtual void guestClipboardData(SpiceClient::ClipboardType type, const QByteArray& data) = 0;
    virtual void clipboardRequested(SpiceClient::ClipboardType type) = 0;
    virtual void fileCopyProgress(qint64 bytesCopied, qint64 bytesTotal) = 0;
    virtual void fileCopyFinished(bool cancelled, const QString& error) = 0;
    /// The session closed or could not be opened; the receiver must not destroy the session
    /// from here (it is inside the library's callback).
    virtual void disconnected() = 0;

protected:
    ~DisplaySessionEvents() = default;
};

/// One SPICE session; SpiceClient documents each call.
class DisplaySession {
public:
    virtual ~DisplaySession() = default;
    virtual void connectToSocket(const QString& path) = 0;
    virtual void disconnectFromServer() = 0;
    virtual bool hasSession() const = 0;
    virtual void holdDisplay(bool held) = 0;
    virtual const QImage& primarySurface() const = 0;
    virtual SpiceClient::MouseMode mouseMode() const = 0;
    virtual bool isAgentConnected() const = 0;
    virtual void sendKey(uint16_t scancode, bool pressed) = 0;
    virtual void sendPointerPosition(QPoint guestPoint, int buttonMask) = 0;
    virtual void sendPointerMotion(QPoint delta, int buttonMask) = 0;
    virtual void sendButton(SpiceClient::Button button, bool pressed, int buttonMask) = 0;
    virtual void requestDisplaySize(QSize pixels) = 0;
    virtual void announceClipboard(const QList<SpiceClient::ClipboardType>& types) = 0;
    virtual void releaseClipboard() = 0;
    virtual void requestGuestClipboard(SpiceClient::ClipboardType type) = 0;
    virtual void answerClipboardRequest(SpiceClient::ClipboardType type,
                                        const QByteArray& data) = 0;
    virtual bool canCopyFilesToGuest() const = 0;
    virtual bool copyFilesToGuest(const QStringList& paths) = 0;
    virtual bool isCopyingFiles() const = 0;
    virtual void cancelFileCopy() = 0;
    virtual void startAudio() = 0;
};

/// What an InputCapture tells its owner, on the main thread.
class InputCaptureEvents {
public:
    virtual void relativeMotion(QPointF delta) = 0;
    virtual void pointerLockEnded() = 0;

protected:
    ~InputCaptureEvents() = default;
};

/// The Wayland compositor's keyboard and pointer capture; WaylandInputCapture documents each
/// call.
class InputCapture {
public:
    virtual ~InputCapture() = default;
    virtual bool inhibitShortcuts(QWindow* window) = 0;
    virtual void releaseShortcuts() = 0;
    virtual bool shortcutsInhibited() const = 0;
    virtual bool lockPointer(QWindow* window) = 0;
    virtual void unlockPointer() = 0;
    virtual bool pointerLocked() const = 0;
};

/// The module's one exported symbol returns this.
struct Entry {
    int interfaceVersion;
    /// The caller owns the result.
    DisplaySession* (*createDisplaySession)(DisplaySessionEvents& events);
    /// Null where there is nothing to capture with (not on Wayland, or a module built without
    /// Qt's Wayland client module). The caller owns the result.
    InputCapture* (*createInputCapture)(InputCaptureEvents& events);
    /// x11_size_hints::setAspectRatio.
    bool (*setX11AspectRatio)(QWidget& window, QSizeF aspectRatio, QSize base);
};

/// The name of the module's entry point, an `extern "C" const Entry* ()`.
inline constexpr char kEntryPoint[] = "halvern_display_entry";

/// The module's entry, loaded the first time this is called (main thread only); null when it
/// cannot be loaded, and then unavailableReason() says why.
const Entry* entry();
/// Why the display cannot be shown, in a sentence for the user; empty once the module has
/// loaded (or before the first entry()).
QString unavailableReason();
/// Where this program looks for the module: beside the program in the build tree for the
/// build's own programs, else in the installed layout relative to the program.
QString modulePath();

/// The outcome of loading the module file at `path` (the entry, or the sentence for the user);
/// what entry() does, minus remembering it.
using LoadResult = module_loader::Loaded<Entry>;
LoadResult loadFrom(const QString& path);

}  // namespace display_module
