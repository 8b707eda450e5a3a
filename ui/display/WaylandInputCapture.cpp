/*
 * Passes shortcut and pointer-lock requests on to a capture object made by the display module, and
 * re-emits that object's callbacks as Qt signals. The private part exists only when the platform
 * is Wayland, the module has an entry and the entry could make a capture; otherwise requests
 * answer false and releases do nothing.
 */
#include "WaylandInputCapture.h"

#include "DisplayModule.h"

#include <QGuiApplication>

// The protocols are spoken in the display module; this side turns its calls into signals.
struct WaylandInputCapture::Private final : display_module::InputCaptureEvents {
    WaylandInputCapture* q;
    std::unique_ptr<display_module::InputCapture> capture;

    explicit Private(WaylandInputCapture* owner) : q(owner) {}

    void relativeMotion(QPointF delta) override { emit q->relativeMotion(delta); }
    void pointerLockEnded() override { emit q->pointerLockEnded(); }
};

WaylandInputCapture::WaylandInputCapture(QObject* parent) : QObject(parent) {
    if (!isWayland()) return;
    const display_module::Entry* module = display_module::entry();
    if (!module) return;
    d = std::make_unique<Private>(this);
    d->capture.reset(module->createInputCapture(*d));
    // Keeps the rule the other methods rely on: a non-null d has a capture, so they test d alone.
    if (!d->capture) d.reset();
}

WaylandInputCapture::~WaylandInputCapture() {
    // The capture reports to *d, so it is destroyed while that object is still whole.
    if (d) d->capture.reset();
}

bool WaylandInputCapture::inhibitShortcuts(QWindow* window) {
    return d && d->capture->inhibitShortcuts(window);
}

void WaylandInputCapture::releaseShortcuts() {
    if (d) d->capture->releaseShortcuts();
}

bool WaylandInputCapture::shortcutsInhibited() const {
    return d && d->capture->shortcutsInhibited();
}

bool WaylandInputCapture::lockPointer(QWindow* window) {
    return d && d->capture->lockPointer(window);
}

void WaylandInputCapture::unlockPointer() {
    if (d) d->capture->unlockPointer();
}

bool WaylandInputCapture::pointerLocked() const { return d && d->capture->pointerLocked(); }

bool WaylandInputCapture::isWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}
