/*
 * Forwards the client's calls to a session object made by the display module, and carries the
 * session's events back out. Private is both the holder of that session and its listener: it
 * re-emits events as signals of q, except damage rectangles, which go straight to one handler.
 * Without a module the session pointer stays null, so calls do nothing and queries answer false, a
 * null image or server mode. Teardown has an order: signals and handler are silenced before the
 * session goes.
 */
#include "SpiceClient.h"

#include "DisplayModule.h"

#include <QMetaObject>

// The session itself lives in the display module; this side turns its calls into signals.
struct SpiceClient::Private final : display_module::DisplaySessionEvents {
    SpiceClient* q;
    std::unique_ptr<display_module::DisplaySession> session;
    DamageHandler damageHandler;

    // The session gets this object as its listener while the owner's d is still unassigned, since
    // make_unique has not returned yet.
    explicit Private(SpiceClient* owner) : q(owner) {
        if (const display_module::Entry* module = display_module::entry())
            session.reset(module->createDisplaySession(*this));
    }

    void primarySurfaceChanged() override { emit q->primarySurfaceChanged(); }
    void areaInvalidated(QRect guestRect) override {
        // Calling an empty std::function throws, so damage without a receiver is dropped here.
        if (damageHandler) damageHandler(guestRect);
    }
    void cursorShapeChanged(const QImage& shape, QPoint hotSpot) override {
        emit q->cursorShapeChanged(shape, hotSpot);
    }
    void cursorHidden() override { emit q->cursorHidden(); }
    void cursorMoved(QPoint guestPoint) override { emit q->cursorMoved(guestPoint); }
    void mouseModeChanged() override { emit q->mouseModeChanged(); }
    void agentConnectedChanged(bool connected) override {
        emit q->agentConnectedChanged(connected);
    }
    void guestClipboardOffered(const QList<ClipboardType>& types) override {
        emit q->guestClipboardOffered(types);
    }
    void guestClipboardReleased() override { emit q->guestClipboardReleased(); }
    void guestClipboardData(ClipboardType type, const QByteArray& data) override {
        emit q->guestClipboardData(type, data);
    }
    void clipboardRequested(ClipboardType type) override { emit q->clipboardRequested(type); }
    void fileCopyProgress(qint64 bytesCopied, qint64 bytesTotal) override {
        emit q->fileCopyProgress(bytesCopied, bytesTotal);
    }
    void fileCopyFinished(bool cancelled, const QString& error) override {
        emit q->fileCopyFinished(cancelled, error);
    }
    // Queued, so that a slot may destroy the client: the call comes from inside the library.
    void disconnected() override {
        // With q as the context object, Qt discards the queued call if the client is destroyed
        // before it is delivered.
        QMetaObject::invokeMethod(q, &SpiceClient::disconnected, Qt::QueuedConnection);
    }
};

SpiceClient::SpiceClient(QObject* parent) : QObject(parent), d(std::make_unique<Private>(this)) {}

SpiceClient::~SpiceClient() {
    // No signal may reach a half-destroyed object.
    blockSignals(true);
    // The handler is a plain function that blockSignals() does not stop, so it is cleared
    // separately before the session closes.
    d->damageHandler = nullptr;
    // Closed explicitly while Private is whole: left to member destruction, damageHandler would go
    // before session, and a late callback would touch a dead member.
    d->session.reset();
}

bool SpiceClient::isAvailable() const { return d->session != nullptr; }

// Without a session nothing is emitted, not even disconnected(), so a caller learns of it only
// from isAvailable().
void SpiceClient::connectToSocket(const QString& path) {
    if (d->session) d->session->connectToSocket(path);
}

void SpiceClient::disconnectFromServer() {
    if (d->session) d->session->disconnectFromServer();
}

// The pointer only says that the module supplied a session object; whether a connection is open is
// that object's answer.
bool SpiceClient::hasSession() const { return d->session && d->session->hasSession(); }

void SpiceClient::holdDisplay(bool held) {
    if (d->session) d->session->holdDisplay(held);
}

const QImage& SpiceClient::primarySurface() const {
    // Returned by reference, so the null fallback has to outlive the call.
    static const QImage none;
    return d->session ? d->session->primarySurface() : none;
}

void SpiceClient::setDamageHandler(DamageHandler handler) { d->damageHandler = std::move(handler); }

SpiceClient::MouseMode SpiceClient::mouseMode() const {
    return d->session ? d->session->mouseMode() : MouseMode::server;
}

bool SpiceClient::isAgentConnected() const { return d->session && d->session->isAgentConnected(); }

// The code passes through unchanged: right Ctrl, E0 1D on the wire of a PC keyboard, arrives here
// as 0x11D.
void SpiceClient::sendKey(uint16_t scancode, bool pressed) {
    if (d->session) d->session->sendKey(scancode, pressed);
}

void SpiceClient::sendPointerPosition(QPoint guestPoint, int buttonMask) {
    if (d->session) d->session->sendPointerPosition(guestPoint, buttonMask);
}

void SpiceClient::sendPointerMotion(QPoint delta, int buttonMask) {
    if (d->session) d->session->sendPointerMotion(delta, buttonMask);
}

// Pressing the right button while the left is held passes mask 1, the left button's bit; the right
// one's bit, 4, is not in it yet.
void SpiceClient::sendButton(Button button, bool pressed, int buttonMask) {
    if (d->session) d->session->sendButton(button, pressed, buttonMask);
}

void SpiceClient::requestDisplaySize(QSize pixels) {
    if (d->session) d->session->requestDisplaySize(pixels);
}

void SpiceClient::announceClipboard(const QList<ClipboardType>& types) {
    if (d->session) d->session->announceClipboard(types);
}

void SpiceClient::releaseClipboard() {
    if (d->session) d->session->releaseClipboard();
}

void SpiceClient::requestGuestClipboard(ClipboardType type) {
    if (d->session) d->session->requestGuestClipboard(type);
}

void SpiceClient::answerClipboardRequest(ClipboardType type, const QByteArray& data) {
    if (d->session) d->session->answerClipboardRequest(type, data);
}

bool SpiceClient::canCopyFilesToGuest() const {
    return d->session && d->session->canCopyFilesToGuest();
}

// False without a session too, and then no fileCopyFinished() follows, so a caller must not wait
// for one.
bool SpiceClient::copyFilesToGuest(const QStringList& paths) {
    return d->session && d->session->copyFilesToGuest(paths);
}

bool SpiceClient::isCopyingFiles() const { return d->session && d->session->isCopyingFiles(); }

void SpiceClient::cancelFileCopy() {
    if (d->session) d->session->cancelFileCopy();
}

void SpiceClient::startAudio() {
    if (d->session) d->session->startAudio();
}
