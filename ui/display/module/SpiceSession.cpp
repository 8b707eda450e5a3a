// GLib's headers name a struct field "signals", which Qt defines as a macro: they come first.
#include <spice-client.h>
#include <spice/vd_agent.h>

#include "DisplayChannelReader.h"
#include "MainLoopPolling.h"
#include "ModuleParts.h"

#include <QFile>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// The one selection exchanged with the guest: the clipboard handlers ignore or decline signals for
// others, such as the primary selection.
constexpr guint kClipboard = VD_AGENT_CLIPBOARD_SELECTION_CLIPBOARD;

guint32 agentType(SpiceClient::ClipboardType type) {
    switch (type) {
        case SpiceClient::ClipboardType::text:
            return VD_AGENT_CLIPBOARD_UTF8_TEXT;
        case SpiceClient::ClipboardType::png:
            return VD_AGENT_CLIPBOARD_IMAGE_PNG;
    }
    return VD_AGENT_CLIPBOARD_NONE;
}

// None for a type the client has no counterpart for, such as a BMP image; the clipboard handlers
// then skip or decline it.
std::optional<SpiceClient::ClipboardType> clipboardType(guint32 agentType) {
    switch (agentType) {
        case VD_AGENT_CLIPBOARD_UTF8_TEXT:
            return SpiceClient::ClipboardType::text;
        case VD_AGENT_CLIPBOARD_IMAGE_PNG:
            return SpiceClient::ClipboardType::png;
        default:
            return std::nullopt;
    }
}

// sendButton() hands these values to the library without converting them, so each must equal its
// SPICE counterpart.
static_assert(int{SpiceClient::leftButton} == int{SPICE_MOUSE_BUTTON_LEFT});
static_assert(int{SpiceClient::middleButton} == int{SPICE_MOUSE_BUTTON_MIDDLE});
static_assert(int{SpiceClient::rightButton} == int{SPICE_MOUSE_BUTTON_RIGHT});
static_assert(int{SpiceClient::wheelUp} == int{SPICE_MOUSE_BUTTON_UP});
static_assert(int{SpiceClient::wheelDown} == int{SPICE_MOUSE_BUTTON_DOWN});
static_assert(int{SpiceClient::sideButton} == int{SPICE_MOUSE_BUTTON_SIDE});
static_assert(int{SpiceClient::extraButton} == int{SPICE_MOUSE_BUTTON_EXTRA});

// Both 32-bit formats map to RGB32, so a surface's own alpha is not used. Format_Invalid makes
// onPrimaryCreate() keep a null image.
QImage::Format imageFormat(gint spiceFormat) {
    switch (spiceFormat) {
        case SPICE_SURFACE_FMT_32_xRGB:
        case SPICE_SURFACE_FMT_32_ARGB:
            return QImage::Format_RGB32;
        case SPICE_SURFACE_FMT_16_565:
            return QImage::Format_RGB16;
        case SPICE_SURFACE_FMT_16_555:
            return QImage::Format_RGB555;
        default:
            return QImage::Format_Invalid;
    }
}

int channelId(SpiceChannel* channel) {
    int id = 0;
    g_object_get(channel, "channel-id", &id, nullptr);
    return id;
}

/// The library's display channel that is left waiting for its link (see linkTap) says so as a
/// warning when its session closes, every time; every other message of the library is told.
void logLibraryMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (g_str_has_prefix(message, "incomplete link header (0/")) return;
    g_log_default_handler(domain, level, message, nullptr);
}

/// A socket whose other end is closed, for a channel that must fail; -1 when none can be made.
int deadSocket() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    close(ends[1]);
    return ends[0];
}

/// Whether this process reads the display channel itself (the usual case) or leaves it to the
/// library, as HALVERN_SPICE_DISPLAY=library asks, for comparing the two.
bool readsDisplayItself() {
    return qgetenv("HALVERN_SPICE_DISPLAY") != QByteArrayLiteral("library");
}

// Button masks also reach the library unconverted, with every pointer and button call, so the bits
// must agree as well as the button numbers.
static_assert(SpiceClient::buttonMaskBit(SpiceClient::leftButton) == SPICE_MOUSE_BUTTON_MASK_LEFT);
static_assert(SpiceClient::buttonMaskBit(SpiceClient::middleButton) ==
              SPICE_MOUSE_BUTTON_MASK_MIDDLE);
static_assert(SpiceClient::buttonMaskBit(SpiceClient::rightButton) ==
              SPICE_MOUSE_BUTTON_MASK_RIGHT);
static_assert(SpiceClient::buttonMaskBit(SpiceClient::wheelUp) == SPICE_MOUSE_BUTTON_MASK_UP);
static_assert(SpiceClient::buttonMaskBit(SpiceClient::wheelDown) == SPICE_MOUSE_BUTTON_MASK_DOWN);
static_assert(SpiceClient::buttonMaskBit(SpiceClient::sideButton) == SPICE_MOUSE_BUTTON_MASK_SIDE);
static_assert(SpiceClient::buttonMaskBit(SpiceClient::extraButton) ==
              SPICE_MOUSE_BUTTON_MASK_EXTRA);

using display_module::DisplaySessionEvents;
using ClipboardType = SpiceClient::ClipboardType;
using MouseMode = SpiceClient::MouseMode;

/// A QObject only so that a file copy can tell whether its session is still there.
class Session final : public QObject, public display_module::DisplaySession {
public:
    explicit Session(DisplaySessionEvents& events);
    ~Session() override;

    void connectToSocket(const QString& path) override;
    void disconnectFromServer() override;
    bool hasSession() const override;
    void holdDisplay(bool held) override;
    const QImage& primarySurface() const override;
    MouseMode mouseMode() const override;
    bool isAgentConnected() const override;
    void sendKey(uint16_t scancode, bool pressed) override;
    void sendPointerPosition(QPoint guestPoint, int buttonMask) override;
    void sendPointerMotion(QPoint delta, int buttonMask) override;
    void sendButton(SpiceClient::Button button, bool pressed, int buttonMask) override;
    void requestDisplaySize(QSize pixels) override;
    void announceClipboard(const QList<ClipboardType>& types) override;
    void releaseClipboard() override;
    void requestGuestClipboard(ClipboardType type) override;
    void answerClipboardRequest(ClipboardType type, const QByteArray& data) override;
    bool canCopyFilesToGuest() const override;
    bool copyFilesToGuest(const QStringList& paths) override;
    bool isCopyingFiles() const override;
    void cancelFileCopy() override;
    void startAudio() override;

    struct Private;
    // The GLib handlers hold this object's raw address, so it must stay in place until
    // closeSession() has disconnected them.
    std::unique_ptr<Private> d;
};

struct Session::Private {
    Session* q;
    DisplaySessionEvents& events;
    SpiceSession* session = nullptr;
    SpiceMainChannel* main = nullptr;
    SpiceChannel* display = nullptr;
    SpiceInputsChannel* inputs = nullptr;
    QList<SpiceChannel*> channels;  // every channel our handlers are connected to
    QImage surface;
    /// Kept from the main channel's notifications: asked on every paint and pointer move.
    MouseMode mouseMode = MouseMode::server;
    bool audioStarted = false;
    /// The agent is there and has said what it can do: asked on every clipboard change.
    bool agentReady = false;
    bool displayHeld = false;
    bool displayConnected = false;
    QSize requestedDisplaySize;
    /// The display's socket, for every channel's connection.
    QString socketPath;
    /// Whether the display channel is read here (DisplayChannelReader) rather than by the
    /// library; false for good once the reader met something it does not draw.
    bool ownDisplay = readsDisplayItself();
    /// The library's display channel writes its link here, which says the session's
    /// connection id; it is never answered, and the reader links in its place.
    int linkTap = -1;
    std::unique_ptr<QSocketNotifier> linkTapNotifier;
    QByteArray linkTapBytes;
    std::unique_ptr<DisplayChannelReader> reader;
    bool readerShowedSurface = false;
    /// Channels that asked for their connection before the display's first whole picture,
    /// each with a reference. QEMU links one channel at a time and makes a key for each, a few
    /// milliseconds apiece: the cursor's and the keyboard's would otherwise come between the
    /// display's link, its authentication and its picture.
    QList<SpiceChannel*> waitingForDisplay;
    /// What the reader has drawn of its surface while the other channels wait.
    QRegion firstPictureDrawn;
    /// Runs while the other channels wait for the display's first picture, for a server too
    /// busy to send it: keys and the pointer are not held back for long.
    QTimer firstPictureDeadline;
    /// The file copy under way; owned by its own completion, which may come after the client
    /// has gone.
    struct FileCopy {
        QPointer<Session> client;
        GCancellable* cancellable = nullptr;
        /// Cancelled by the user, not by the session closing under it.
        bool cancelledByUser = false;
    };
    FileCopy* fileCopy = nullptr;

    Private(Session* owner, DisplaySessionEvents& events) : q(owner), events(events) {
        firstPictureDeadline.setSingleShot(true);
        firstPictureDeadline.setInterval(std::chrono::seconds(1));
        QObject::connect(&firstPictureDeadline, &QTimer::timeout, q,
                         [this] { connectWaitingChannels(); });
    }

    void closeSession();
    void closeOwnDisplay();
    void tapDisplayLink(SpiceChannel* channel);
    void readLinkTap();
    void startReader(uint32_t connectionId);
    void leaveDisplayToLibrary(const QString& why);
    /// The tap waits for the library's display link: the reader has not linked yet.
    bool learningDisplayLink() const { return linkTapNotifier && linkTapNotifier->isEnabled(); }
    /// The other channels wait: the display's link is being learnt, or the reader has not yet
    /// drawn its first whole picture.
    bool displayGoesFirst() const {
        return learningDisplayLink() || firstPictureDeadline.isActive();
    }
    void connectChannel(SpiceChannel* channel);
    void connectWaitingChannels();
    void awaitFirstPicture();
    void noteFirstPictureDrawn(QRect area);
    void connectDisplay();
    void dropSurface();
    void sendDisplaySize();
    bool clipboardUsable() const;

    // GLib callbacks; `data` is the Private.
    static void onChannelNew(SpiceSession*, SpiceChannel* channel, gpointer data);
    static void onOpenFd(SpiceChannel* channel, gint tls, gpointer data);
    static void onChannelDestroy(SpiceSession*, SpiceChannel* channel, gpointer data);
    static void onMainEvent(SpiceChannel*, SpiceChannelEvent event, gpointer data);
    static void onMouseMode(GObject*, GParamSpec*, gpointer data);
    static void onAgentUpdate(SpiceMainChannel*, gpointer data);
    static void onPrimaryCreate(SpiceChannel*, gint format, gint width, gint height, gint stride,
                                gint shmid, gpointer pixels, gpointer data);
    static void onPrimaryDestroy(SpiceChannel*, gpointer data);
    static void onInvalidate(SpiceChannel*, gint x, gint y, gint w, gint h, gpointer data);
    static void onCursorSet(SpiceChannel*, gint width, gint height, gint hotX, gint hotY,
                            gpointer rgba, gpointer data);
    static void onCursorHide(SpiceChannel*, gpointer data);
    static void onCursorReset(SpiceChannel*, gpointer data);
    static void onCursorMove(SpiceChannel*, gint x, gint y, gpointer data);
    static gboolean onClipboardGrab(SpiceMainChannel*, guint selection, gpointer types,
                                    guint ntypes, gpointer data);
    static void onClipboardData(SpiceMainChannel*, guint selection, guint type, gpointer bytes,
                                guint size, gpointer data);
    static gboolean onClipboardRequest(SpiceMainChannel*, guint selection, guint type,
                                       gpointer data);
    static void onClipboardRelease(SpiceMainChannel*, guint selection, gpointer data);
    static void onFileCopyProgress(goffset current, goffset total, gpointer data);
    static void onFileCopyDone(GObject* channel, GAsyncResult* result, gpointer data);
};

void Session::Private::closeSession() {
    if (!session) return;
    // The copy needs the session: it ends now, as failed, and its completion still comes.
    if (fileCopy) {
        g_cancellable_cancel(fileCopy->cancellable);
        fileCopy = nullptr;
    }
    for (SpiceChannel* channel : std::as_const(channels))
        g_signal_handlers_disconnect_by_data(channel, this);
    channels.clear();
    g_signal_handlers_disconnect_by_data(session, this);
    main = nullptr;
    mouseMode = MouseMode::server;
    agentReady = false;
    display = nullptr;
    displayConnected = false;
    inputs = nullptr;
    reader.reset();
    // The surface belongs to the display channel: let go of it before the channel goes.
    dropSurface();
    spice_session_disconnect(session);
    g_object_unref(session);
    session = nullptr;
    // Closed once the library has let go of its display channel, which would otherwise
    // complain of a link cut short.
    closeOwnDisplay();
    audioStarted = false;
}

void Session::Private::closeOwnDisplay() {
    for (SpiceChannel* channel : std::as_const(waitingForDisplay)) g_object_unref(channel);
    waitingForDisplay.clear();
    firstPictureDeadline.stop();
    reader.reset();
    readerShowedSurface = false;
    linkTapNotifier.reset();
    linkTapBytes.clear();
    if (linkTap >= 0) {
        close(linkTap);
        linkTap = -1;
    }
}

void Session::Private::tapDisplayLink(SpiceChannel* channel) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        leaveDisplayToLibrary(QStringLiteral("no socket pair: %1").arg(std::strerror(errno)));
        return;
    }
    spice_channel_open_fd(channel, ends[0]);  // the library owns that end from here
    linkTap = ends[1];
    linkTapNotifier = std::make_unique<QSocketNotifier>(linkTap, QSocketNotifier::Read);
    QObject::connect(linkTapNotifier.get(), &QSocketNotifier::activated, q,
                     [this] { readLinkTap(); });
}

void Session::Private::readLinkTap() {
    char bytes[256];
    const ssize_t n = recv(linkTap, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The library gave up on its display channel: the session is closing.
        linkTapNotifier.reset();
        connectWaitingChannels();
        return;
    }
    linkTapBytes.append(bytes, n);
    constexpr qsizetype kLinkStart = qsizetype(sizeof(SpiceLinkHeader) + sizeof(SpiceLinkMess));
    if (linkTapBytes.size() < kLinkStart) return;
    linkTapNotifier->setEnabled(false);
    SpiceLinkHeader header;
    SpiceLinkMess link;
    std::memcpy(&header, linkTapBytes.constData(), sizeof header);
    std::memcpy(&link, linkTapBytes.constData() + sizeof header, sizeof link);
    if (header.magic != SPICE_MAGIC || link.channel_type != SPICE_CHANNEL_DISPLAY ||
        link.channel_id != 0) {
        leaveDisplayToLibrary(QStringLiteral("the library's display link is not understood"));
        connectWaitingChannels();
        return;
    }
    startReader(link.connection_id);
    awaitFirstPicture();
}

void Session::Private::startReader(uint32_t connectionId) {
    DisplayChannelReader::Events readerEvents;
    readerEvents.surfaceChanged = [this] {
        readerShowedSurface = readerShowedSurface || !reader->surface().isNull();
        surface = reader->surface();
        events.primarySurfaceChanged();
    };
    readerEvents.areaChanged = [this](QRect area) {
        events.areaInvalidated(area);
        if (firstPictureDeadline.isActive()) noteFirstPictureDrawn(area);
    };
    readerEvents.stopped = [this](DisplayChannelStream::Status status, const QString& problem) {
        // After it was shown, a display that ends ends with its session, whose main channel
        // says so; anything else is for the library to show.
        const bool ended = status == DisplayChannelStream::Status::failed && readerShowedSurface;
        const QPointer<Session> client = q;
        QMetaObject::invokeMethod(
            q,
            [client, ended, problem] {
                if (!client || !client->d->reader) return;
                if (ended) {
                    client->d->reader.reset();
                    client->d->dropSurface();
                } else {
                    client->d->leaveDisplayToLibrary(problem);
                }
            },
            Qt::QueuedConnection);
    };
    reader = std::make_unique<DisplayChannelReader>(socketPath, connectionId, readerEvents);
}

void Session::Private::leaveDisplayToLibrary(const QString& why) {
    qWarning("The display is shown by the SPICE client library from now on: %s",
             qUtf8Printable(why));
    ownDisplay = false;
    // The library's display channel was given a connection that is never answered: a new
    // session gives it a real one. Clipboard and agent come back with the main channel.
    // Queued: this may be called from the reader's or the tap's own notification.
    const QPointer<Session> client = q;
    QMetaObject::invokeMethod(
        q,
        [client] {
            if (client && client->d->session) client->connectToSocket(client->d->socketPath);
        },
        Qt::QueuedConnection);
}

// Called both when the display channel appears and when the hold is lifted; whichever comes second
// opens the channel. The flag keeps a repeated holdDisplay(false) from connecting it twice.
void Session::Private::connectDisplay() {
    if (!display || displayConnected) return;
    displayConnected = true;
    spice_channel_connect(display);
}

void Session::Private::dropSurface() {
    if (surface.isNull()) return;
    // Cleared before the event, so a listener that asks for primarySurface() already gets the null
    // image and not pixels about to go.
    surface = QImage();
    events.primarySurfaceChanged();
}

void Session::Private::sendDisplaySize() {
    // Without a main channel nothing is lost: the size stays stored, and onAgentUpdate() sends it
    // when the agent is ready.
    if (!main || requestedDisplaySize.isEmpty()) return;
    // The FALSE at the end keeps this call from sending anything; the TRUE in the next one has the
    // library send the enabled state and the size together. Both address monitor 0, placed at the
    // origin.
    spice_main_channel_update_display_enabled(main, 0, TRUE, FALSE);
    spice_main_channel_update_display(main, 0, 0, 0, requestedDisplaySize.width(),
                                      requestedDisplaySize.height(), TRUE);
}

// The gate for every clipboard call towards the guest. The by-demand capability is required
// because types are announced first and data follows only when the other side asks for it.
bool Session::Private::clipboardUsable() const {
    return main && agentReady &&
           spice_main_channel_agent_test_capability(main, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND);
}

void Session::Private::onChannelNew(SpiceSession*, SpiceChannel* channel, gpointer data) {
    auto* self = static_cast<Private*>(data);
    // Every channel asks for its connection, as the session was opened with sockets of ours.
    g_signal_connect(channel, "open-fd", G_CALLBACK(onOpenFd), self);
    if (!self->channels.contains(channel)) self->channels.append(channel);
    if (SPICE_IS_MAIN_CHANNEL(channel)) {
        self->main = SPICE_MAIN_CHANNEL(channel);
        g_signal_connect(channel, "channel-event", G_CALLBACK(onMainEvent), self);
        g_signal_connect(channel, "notify::mouse-mode", G_CALLBACK(onMouseMode), self);
        g_signal_connect(channel, "main-agent-update", G_CALLBACK(onAgentUpdate), self);
        g_signal_connect(channel, "main-clipboard-selection-grab", G_CALLBACK(onClipboardGrab),
                         self);
        g_signal_connect(channel, "main-clipboard-selection", G_CALLBACK(onClipboardData), self);
        g_signal_connect(channel, "main-clipboard-selection-request",
                         G_CALLBACK(onClipboardRequest), self);
        g_signal_connect(channel, "main-clipboard-selection-release",
                         G_CALLBACK(onClipboardRelease), self);
        return;  // the session connects its main channel itself
    }
    if (SPICE_IS_DISPLAY_CHANNEL(channel)) {
        if (channelId(channel) != 0) return;  // one monitor
        self->display = channel;
        g_signal_connect(channel, "display-primary-create", G_CALLBACK(onPrimaryCreate), self);
        g_signal_connect(channel, "display-primary-destroy", G_CALLBACK(onPrimaryDestroy), self);
        g_signal_connect(channel, "display-invalidate", G_CALLBACK(onInvalidate), self);
        if (!self->displayHeld) self->connectDisplay();
    } else if (SPICE_IS_INPUTS_CHANNEL(channel)) {
        self->inputs = SPICE_INPUTS_CHANNEL(channel);
        spice_channel_connect(channel);
    } else if (SPICE_IS_CURSOR_CHANNEL(channel)) {
        if (channelId(channel) != 0) return;
        g_signal_connect(channel, "cursor-set", G_CALLBACK(onCursorSet), self);
        g_signal_connect(channel, "cursor-hide", G_CALLBACK(onCursorHide), self);
        g_signal_connect(channel, "cursor-reset", G_CALLBACK(onCursorReset), self);
        g_signal_connect(channel, "cursor-move", G_CALLBACK(onCursorMove), self);
        spice_channel_connect(channel);
    }
    // Playback channels are connected by the library's audio object once startAudio() made it.
}

void Session::Private::onOpenFd(SpiceChannel* channel, gint, gpointer data) {
    auto* self = static_cast<Private*>(data);
    if (channel == self->display && self->ownDisplay) {
        // While the reader shows the display, the library's display channel gets no
        // connection of its own, however often it asks: two readers would draw over each
        // other.
        if (self->linkTap < 0) {
            self->tapDisplayLink(channel);
        } else {
            spice_channel_open_fd(channel, deadSocket());
        }
        return;
    }
    if (self->displayGoesFirst()) {
        g_object_ref(channel);
        self->waitingForDisplay.append(channel);
        return;
    }
    self->connectChannel(channel);
}

void Session::Private::connectChannel(SpiceChannel* channel) {
    int fd = connectToDisplaySocket(socketPath);
    // A channel that cannot be connected fails on a socket whose other end is closed.
    spice_channel_open_fd(channel, fd >= 0 ? fd : deadSocket());
}

void Session::Private::connectWaitingChannels() {
    firstPictureDeadline.stop();
    const QList<SpiceChannel*> waiting = std::exchange(waitingForDisplay, {});
    for (SpiceChannel* channel : waiting) {
        connectChannel(channel);
        g_object_unref(channel);
    }
}

void Session::Private::awaitFirstPicture() {
    // A guest's display sends its whole picture to a new client at once.
    firstPictureDrawn = QRegion();
    firstPictureDeadline.start();
}

void Session::Private::noteFirstPictureDrawn(QRect area) {
    const QRect whole = reader->surface().rect();
    firstPictureDrawn += area & whole;
    if (!whole.isEmpty() && (QRegion(whole) - firstPictureDrawn).isEmpty())
        connectWaitingChannels();
}

void Session::Private::onChannelDestroy(SpiceSession*, SpiceChannel* channel, gpointer data) {
    auto* self = static_cast<Private*>(data);
    // Channels that onChannelNew() did not keep, such as playback or a second display, end here.
    if (!self->channels.removeOne(channel)) return;
    g_signal_handlers_disconnect_by_data(channel, self);
    if (channel == self->display) {
        self->display = nullptr;
        // Lets connectDisplay() open a display channel that appears later in the same session.
        self->displayConnected = false;
        self->dropSurface();
    }
    // The cast passes null through, so once main is cleared this matches no channel.
    if (channel == SPICE_CHANNEL(self->main)) {
        self->main = nullptr;
        self->mouseMode = MouseMode::server;
        self->agentReady = false;
    }
    if (channel == SPICE_CHANNEL(self->inputs)) self->inputs = nullptr;
}

void Session::Private::onMainEvent(SpiceChannel*, SpiceChannelEvent event, gpointer data) {
    auto* self = static_cast<Private*>(data);
    // Every event but a successful opening counts as the end, whether the channel closed or failed
    // to connect or authenticate. The session object is left in place, so hasSession() stays true
    // until closeSession() runs.
    if (event == SPICE_CHANNEL_OPENED) return;
    self->events.disconnected();
}

void Session::Private::onMouseMode(GObject* channel, GParamSpec*, gpointer data) {
    auto* self = static_cast<Private*>(data);
    // The notification carries no value, so the mode is read back from the property. Anything
    // other than client mode is treated as server mode.
    int mode = 0;
    g_object_get(channel, "mouse-mode", &mode, nullptr);
    self->mouseMode = mode == SPICE_MOUSE_MODE_CLIENT ? MouseMode::client : MouseMode::server;
    self->events.mouseModeChanged();
}

void Session::Private::onAgentUpdate(SpiceMainChannel* channel, gpointer data) {
    auto* self = static_cast<Private*>(data);
    // The agent announces what it can do just after it connects; until then the library
    // refuses the clipboard, so the agent counts as there once it has. A guest resumed from a
    // saved state has its agent back this way while the desktop's text is already waiting.
    gboolean connected = FALSE;
    int capabilities = 0;
    g_object_get(channel, "agent-connected", &connected, "agent-caps-0", &capabilities, nullptr);
    const bool ready = connected && capabilities != 0;
    // Only a change of readiness is passed on. An agent that connects with capabilities 0 is not
    // ready and nothing is reported; the update that brings nonzero capabilities reports true
    // once, and later updates that keep them nonzero stop here.
    if (ready == self->agentReady) return;
    // Stored before the event because clipboard and file-copy calls made by a listener are gated
    // on it.
    self->agentReady = ready;
    // The library drops a size asked for before the agent was there: ask again.
    if (ready) self->sendDisplaySize();
    self->events.agentConnectedChanged(ready);
}

void Session::Private::onPrimaryCreate(SpiceChannel*, gint format, gint width, gint height,
                                       gint stride, gint, gpointer pixels, gpointer data) {
    auto* self = static_cast<Private*>(data);
    const QImage::Format qtFormat = imageFormat(format);
    self->surface = qtFormat == QImage::Format_Invalid
                        ? QImage()
                        : QImage(static_cast<uchar*>(pixels), width, height, stride, qtFormat);
    self->events.primarySurfaceChanged();
}

void Session::Private::onPrimaryDestroy(SpiceChannel*, gpointer data) {
    // The library may release the pixels once this signal is over, so the image wrapping them has
    // to be gone before returning.
    static_cast<Private*>(data)->dropSurface();
}

void Session::Private::onInvalidate(SpiceChannel*, gint x, gint y, gint w, gint h, gpointer data) {
    static_cast<Private*>(data)->events.areaInvalidated(QRect(x, y, w, h));
}

void Session::Private::onCursorSet(SpiceChannel*, gint width, gint height, gint hotX, gint hotY,
                                   gpointer rgba, gpointer data) {
    auto* self = static_cast<Private*>(data);
    // A cursor without pixels is reported as a null shape, the same as a reset.
    if (!rgba || width <= 0 || height <= 0) {
        self->events.cursorShapeChanged(QImage(), QPoint());
        return;
    }
    // The library may free the pixels after the signal: keep a copy.
    const QImage shape =
        QImage(static_cast<const uchar*>(rgba), width, height, width * 4, QImage::Format_RGBA8888)
            .copy();
    self->events.cursorShapeChanged(shape, QPoint(hotX, hotY));
}

// Hiding is reported on its own and carries no shape, unlike a reset, which replaces the shape
// with a null one.
void Session::Private::onCursorHide(SpiceChannel*, gpointer data) {
    static_cast<Private*>(data)->events.cursorHidden();
}

void Session::Private::onCursorReset(SpiceChannel*, gpointer data) {
    static_cast<Private*>(data)->events.cursorShapeChanged(QImage(), QPoint());
}

void Session::Private::onCursorMove(SpiceChannel*, gint x, gint y, gpointer data) {
    static_cast<Private*>(data)->events.cursorMoved(QPoint(x, y));
}

// Passes on what the guest offers, reduced to the types known here and without duplicates: text,
// BMP, PNG becomes text, PNG. Returns FALSE, meaning not handled, when nothing usable is left. The
// data itself is fetched later through requestGuestClipboard().
gboolean Session::Private::onClipboardGrab(SpiceMainChannel*, guint selection, gpointer types,
                                           guint ntypes, gpointer data) {
    if (selection != kClipboard) return FALSE;
    const auto* list = static_cast<const guint32*>(types);
    QList<ClipboardType> offered;
    for (guint i = 0; i < ntypes; ++i) {
        if (const auto type = clipboardType(list[i]); type && !offered.contains(*type))
            offered << *type;
    }
    if (offered.isEmpty()) return FALSE;
    static_cast<Private*>(data)->events.guestClipboardOffered(offered);
    return TRUE;
}

void Session::Private::onClipboardData(SpiceMainChannel*, guint selection, guint type,
                                       gpointer bytes, guint size, gpointer data) {
    const auto known = clipboardType(type);
    if (selection != kClipboard || !known) return;
    // QByteArray copies the bytes here, so the listener may keep them after the library's buffer
    // has gone.
    static_cast<Private*>(data)->events.guestClipboardData(
        *known, QByteArray(static_cast<const char*>(bytes), static_cast<qsizetype>(size)));
}

// The guest wants to paste what announceClipboard() offered. This only passes the question on; the
// data goes back through answerClipboardRequest().
gboolean Session::Private::onClipboardRequest(SpiceMainChannel*, guint selection, guint type,
                                              gpointer data) {
    const auto known = clipboardType(type);
    if (selection != kClipboard || !known) return FALSE;
    static_cast<Private*>(data)->events.clipboardRequested(*known);
    return TRUE;
}

void Session::Private::onClipboardRelease(SpiceMainChannel*, guint selection, gpointer data) {
    if (selection != kClipboard) return;
    static_cast<Private*>(data)->events.guestClipboardReleased();
}

void Session::Private::onFileCopyProgress(goffset current, goffset total, gpointer data) {
    auto* copy = static_cast<FileCopy*>(data);
    // A copy whose session has closed is no longer the client's news.
    if (copy->client && copy->client->d->fileCopy == copy)
        copy->client->d->events.fileCopyProgress(current, total);
}

// Ends every copy, whether it succeeded, failed or was cancelled, and is the one place that frees
// its FileCopy. It works out the outcome first, then releases the copy, and reports last.
void Session::Private::onFileCopyDone(GObject* channel, GAsyncResult* result, gpointer data) {
    auto* copy = static_cast<FileCopy*>(data);
    GError* error = nullptr;
    const bool copied =
        spice_main_channel_file_copy_finish(SPICE_MAIN_CHANNEL(channel), result, &error);
    // A cancel that came too late to stop the copy still counts as success.
    const bool cancelled = !copied && copy->cancelledByUser;
    QString message;
    if (!copied && !cancelled) {
        // Cancelled, but not by the user, means closeSession() did it. This is tested before the
        // error so that the user reads about the closed connection and not the library's text for
        // a cancelled operation.
        message = g_cancellable_is_cancelled(copy->cancellable)
                      ? QStringLiteral("The connection to the guest was closed.")
                  : error ? QString::fromUtf8(error->message)
                          : QStringLiteral("The guest did not take the files.");
    }
    g_clear_error(&error);
    g_object_unref(copy->cancellable);
    const QPointer<Session> client = copy->client;
    // After its session closed, a copy still reports how it ended, unless a new one has begun.
    const bool reported = client && (!client->d->fileCopy || client->d->fileCopy == copy);
    // Cleared before the event, so a listener already sees isCopyingFiles() as false and can start
    // the next copy.
    if (reported) client->d->fileCopy = nullptr;
    delete copy;
    if (reported) client->d->events.fileCopyFinished(cancelled, message);
}

Session::Session(DisplaySessionEvents& events) : d(std::make_unique<Private>(this, events)) {
    // The library's sources, and its idles, are all on the default context.
    main_loop_polling::skipRepeatedQuietPolls(g_main_context_default());
    static const guint libraryLog =
        g_log_set_handler("GSpice", G_LOG_LEVEL_WARNING, logLibraryMessage, nullptr);
    (void)libraryLog;
}

// Closing may still report primarySurfaceChanged(), so the events object must outlive this one.
Session::~Session() { d->closeSession(); }

void Session::connectToSocket(const QString& path) {
    d->closeSession();
    d->session = spice_session_new();
    d->socketPath = path;
    g_signal_connect(d->session, "channel-new", G_CALLBACK(Private::onChannelNew), d.get());
    g_signal_connect(d->session, "channel-destroy", G_CALLBACK(Private::onChannelDestroy), d.get());
    // Each channel asks for its socket (onOpenFd), which lets the display channel be read here.
    if (!spice_session_open_fd(d->session, -1)) {
        d->closeSession();
        d->events.disconnected();
    }
}

void Session::disconnectFromServer() { d->closeSession(); }

// True as soon as connecting has begun, before the server has answered.
bool Session::hasSession() const { return d->session != nullptr; }

// A hold only delays a display channel that is not open yet; it does not close one that is.
void Session::holdDisplay(bool held) {
    d->displayHeld = held;
    if (!held) d->connectDisplay();
}

// The pixels are borrowed: a plain QImage copy still shares them, so a caller that keeps the
// picture past the next primarySurfaceChanged() needs a deep copy.
const QImage& Session::primarySurface() const { return d->surface; }

MouseMode Session::mouseMode() const { return d->mouseMode; }

bool Session::isAgentConnected() const { return d->agentReady; }

void Session::sendKey(uint16_t scancode, bool pressed) {
    // Input sent while there is no inputs channel is dropped, not queued; the pointer and button
    // calls do the same.
    if (!d->inputs) return;
    if (pressed) {
        spice_inputs_channel_key_press(d->inputs, scancode);
    } else {
        spice_inputs_channel_key_release(d->inputs, scancode);
    }
}

void Session::sendPointerPosition(QPoint guestPoint, int buttonMask) {
    if (!d->inputs) return;
    // The position is absolute, in pixels of display 0, the one display channel kept here.
    spice_inputs_channel_position(d->inputs, guestPoint.x(), guestPoint.y(), 0, buttonMask);
}

void Session::sendPointerMotion(QPoint delta, int buttonMask) {
    if (!d->inputs) return;
    // The delta is relative, which is what server mouse mode works with; absolute positions belong
    // to client mode.
    spice_inputs_channel_motion(d->inputs, delta.x(), delta.y(), buttonMask);
}

void Session::sendButton(SpiceClient::Button button, bool pressed, int buttonMask) {
    if (!d->inputs) return;
    if (pressed) {
        spice_inputs_channel_button_press(d->inputs, button, buttonMask);
    } else {
        spice_inputs_channel_button_release(d->inputs, button, buttonMask);
    }
}

void Session::requestDisplaySize(QSize pixels) {
    // A size with either side at zero or below, such as 0x600, is ignored, so the last usable
    // request stays in force.
    if (pixels.isEmpty()) return;
    d->requestedDisplaySize = pixels;
    d->sendDisplaySize();
}

void Session::announceClipboard(const QList<ClipboardType>& types) {
    if (!d->clipboardUsable() || types.isEmpty()) return;
    QList<guint32> list;
    // Only the types are sent here; the guest asks for the data when it needs it, through
    // onClipboardRequest().
    for (ClipboardType type : types) list << agentType(type);
    spice_main_channel_clipboard_selection_grab(d->main, kClipboard, list.data(), int(list.size()));
}

void Session::releaseClipboard() {
    if (!d->clipboardUsable()) return;
    spice_main_channel_clipboard_selection_release(d->main, kClipboard);
}

void Session::requestGuestClipboard(ClipboardType type) {
    if (!d->clipboardUsable()) return;
    // Returns at once; the guest's answer arrives in onClipboardData().
    spice_main_channel_clipboard_selection_request(d->main, kClipboard, agentType(type));
}

void Session::answerClipboardRequest(ClipboardType type, const QByteArray& data) {
    if (!d->clipboardUsable()) return;
    // Empty data is sent as well, as an answer of size 0.
    spice_main_channel_clipboard_selection_notify(d->main, kClipboard, agentType(type),
                                                  reinterpret_cast<const guchar*>(data.constData()),
                                                  static_cast<size_t>(data.size()));
}

bool Session::canCopyFilesToGuest() const {
    // This capability is a refusal, so its absence means copying is allowed. The agent must
    // therefore be ready first: before it has announced anything, the refusal would be absent too.
    return d->main && isAgentConnected() &&
           !spice_main_channel_agent_test_capability(d->main, VD_AGENT_CAP_FILE_XFER_DISABLED);
}

bool Session::isCopyingFiles() const { return d->fileCopy != nullptr; }

bool Session::copyFilesToGuest(const QStringList& paths) {
    // One copy at a time: the session tracks a single FileCopy.
    if (d->fileCopy || paths.isEmpty() || !canCopyFilesToGuest()) return false;
    QList<GFile*> files;
    for (const QString& path : paths) files << g_file_new_for_path(path.toLocal8Bit().constData());
    // The library reads the array up to a null entry.
    files << nullptr;
    d->fileCopy = new Private::FileCopy{this, g_cancellable_new()};
    // The same FileCopy goes to both callbacks. From here on it belongs to onFileCopyDone(), which
    // deletes it even if this object has gone by then.
    spice_main_channel_file_copy_async(d->main, files.data(), G_FILE_COPY_NONE,
                                       d->fileCopy->cancellable, Private::onFileCopyProgress,
                                       d->fileCopy, Private::onFileCopyDone, d->fileCopy);
    // The library holds its own references for the copy, so ours are dropped straight away; the
    // closing null entry is skipped.
    for (GFile* file : files) {
        if (file) g_object_unref(file);
    }
    return true;
}

void Session::cancelFileCopy() {
    if (!d->fileCopy) return;
    // Set before cancelling, so that the completion finds it. isCopyingFiles() stays true until
    // that completion has run.
    d->fileCopy->cancelledByUser = true;
    g_cancellable_cancel(d->fileCopy->cancellable);
}

void Session::startAudio() {
    // Works once per connection: closeSession() resets the flag, so audio has to be started again
    // after reconnecting.
    if (!d->session || d->audioStarted) return;
    d->audioStarted = true;
    // Owned by the session; null when no audio back-end can be made, which means silence.
    spice_audio_get(d->session, nullptr);
}

}  // namespace

namespace display_module {

// The caller owns the result.
DisplaySession* createDisplaySession(DisplaySessionEvents& events) { return new Session(events); }

}  // namespace display_module
