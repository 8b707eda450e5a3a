#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

/// One connection to a guest's SPICE server, over spice-client-glib in the display module
/// (display_module::entry(); without the module every call does nothing and no session
/// opens): the primary display surface, the cursor, keyboard and pointer input, the guest agent
/// (display size, clipboard, files) and sound output. Main thread only: the library runs on GLib's
/// default main context, which Qt's GLib event dispatcher drives on the main thread, so every
/// signal below is emitted there, from inside the library's callbacks (do not destroy the client
/// from a slot; disconnected() alone is queued, so it may).
class SpiceClient : public QObject {
    Q_OBJECT

public:
    enum class MouseMode { server, client };

    /// SPICE's mouse buttons and their bits in a button mask.
    enum Button {
        leftButton = 1,
        middleButton = 2,
        rightButton = 3,
        wheelUp = 4,
        wheelDown = 5,
        sideButton = 6,
        extraButton = 7
    };
    static constexpr int buttonMaskBit(Button button) { return 1 << (int{button} - 1); }

    explicit SpiceClient(QObject* parent = nullptr);
    ~SpiceClient() override;

    /// The display module is loaded and this client can open sessions.
    bool isAvailable() const;

    /// Opens a session on the server's UNIX socket, closing any earlier one first.
    void connectToSocket(const QString& path);
    /// Closes the session; a surface that was shown goes away (primarySurfaceChanged).
    void disconnectFromServer();
    bool hasSession() const;
    /// While held, the session leaves its display channel unconnected; released, it connects
    /// it. The server sends a display channel that connects the whole picture at once, but
    /// one connected earlier only what changes afterwards.
    void holdDisplay(bool held);

    /// The guest's primary surface, wrapping the library's buffer without a copy. Null while
    /// there is none; replaced (and the old one invalid) on primarySurfaceChanged. In its
    /// 32-bit formats the top byte of a pixel is undefined (QEMU writes 0), not opaque.
    const QImage& primarySurface() const;
    /// Receives each rectangle of the primary surface that the guest has changed (guest
    /// pixels), from inside the library's callback. A busy guest reports thousands a second,
    /// too many to be worth a signal each. One receiver; an empty one drops them.
    using DamageHandler = std::function<void(const QRect& guestRect)>;
    void setDamageHandler(DamageHandler handler);

    MouseMode mouseMode() const;
    bool isAgentConnected() const;

    /// A PC set-1 scancode, E0-prefixed keys ORed with 0x100.
    void sendKey(uint16_t scancode, bool pressed);
    /// Client mouse mode: an absolute position in guest pixels.
    void sendPointerPosition(QPoint guestPoint, int buttonMask);
    /// Server mouse mode: a relative movement in guest pixels.
    void sendPointerMotion(QPoint delta, int buttonMask);
    /// buttonMask is the state before the change.
    void sendButton(Button button, bool pressed, int buttonMask);

    /// Asks the guest agent to set the display to this size. The library sends it after a
    /// second without further changes; a size asked before the agent is up is sent when it
    /// connects.
    void requestDisplaySize(QSize pixels);

    /// What a clipboard holds, as the agent tells it: text in UTF-8, a picture as PNG.
    enum class ClipboardType { text, png };

    /// The CLIPBOARD selection. All do nothing without the agent.
    void announceClipboard(const QList<ClipboardType>& types);
    void releaseClipboard();
    void requestGuestClipboard(ClipboardType type);
    /// Answers clipboardRequested(); may be called from the slot itself.
    void answerClipboardRequest(ClipboardType type, const QByteArray& data);

    /// The guest's agent takes files (it runs, and its user has not turned transfers off).
    bool canCopyFilesToGuest() const;
    /// Copies host files into the guest, where its agent saves them (in its user's Downloads
    /// or Desktop folder). One copy at a time: false, and nothing done, while one runs or
    /// without the agent. Reports fileCopyProgress() and, once, fileCopyFinished().
    bool copyFilesToGuest(const QStringList& paths);
    bool isCopyingFiles() const;
    /// Ends the running copy; it finishes as cancelled.
    void cancelFileCopy();

    /// Plays the guest's sound output on the host (GStreamer). The first call in a process is
    /// slow, so it is not made before the first frame. Without a sound server: silence.
    void startAudio();

signals:
    void primarySurfaceChanged();
    /// A null image means the default pointer.
    void cursorShapeChanged(QImage shape, QPoint hotSpot);
    void cursorHidden();
    /// Server mouse mode: where the guest has put its pointer.
    void cursorMoved(QPoint guestPoint);
    void mouseModeChanged();
    /// The guest agent came or went; it counts as come once it has said what it can do.
    void agentConnectedChanged(bool connected);
    /// The guest's clipboard holds something in these types.
    void guestClipboardOffered(QList<SpiceClient::ClipboardType> types);
    void guestClipboardReleased();
    void guestClipboardData(SpiceClient::ClipboardType type, QByteArray data);
    void clipboardRequested(SpiceClient::ClipboardType type);
    void fileCopyProgress(qint64 bytesCopied, qint64 bytesTotal);
    /// The copy ended: an empty error is success.
    void fileCopyFinished(bool cancelled, QString error);
    /// The session closed or could not be opened. Queued.
    void disconnected();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
