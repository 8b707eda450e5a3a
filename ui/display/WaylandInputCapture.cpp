#include "WaylandInputCapture.h"

#include <QGuiApplication>
#include <QWindow>

#include <functional>

#if HALVERN_WAYLAND_CLIENT

#include "qwayland-keyboard-shortcuts-inhibit-unstable-v1.h"
#include "qwayland-pointer-constraints-unstable-v1.h"
#include "qwayland-relative-pointer-unstable-v1.h"

#include <qpa/qplatformnativeinterface.h>
#include <QWaylandClientExtensionTemplate>

#include <wayland-client-protocol.h>

namespace {

// Each global is bound once per capture: the compositor's answer tells whether it offers the
// protocol at all. Qt binds a global when it appears; initialize() binds one already announced.
template <typename Protocol>
class Global : public QWaylandClientExtensionTemplate<Global<Protocol>>, public Protocol {
public:
    explicit Global(int version) : QWaylandClientExtensionTemplate<Global<Protocol>>(version) {
        this->initialize();
    }
    ~Global() override {
        if (this->isInitialized()) this->destroy();
    }
    using Protocol::init;
    using Protocol::interface;
};

// The seat as the compositor announces it. Qt holds the seat too, but asking Qt for it where
// the compositor has none (a headless one) would dereference nothing.
class Seat : public QWaylandClientExtensionTemplate<Seat> {
public:
    Seat() : QWaylandClientExtensionTemplate<Seat>(1) { initialize(); }
    ~Seat() override {
        if (m_seat) wl_seat_destroy(m_seat);
    }
    static const wl_interface* interface() { return &wl_seat_interface; }
    void init(wl_registry* registry, int id, int version) {
        m_seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, version));
    }
    wl_seat* object() const { return m_seat; }

private:
    wl_seat* m_seat = nullptr;
};

using ShortcutsInhibitManager = Global<QtWayland::zwp_keyboard_shortcuts_inhibit_manager_v1>;
using PointerConstraints = Global<QtWayland::zwp_pointer_constraints_v1>;
using RelativePointerManager = Global<QtWayland::zwp_relative_pointer_manager_v1>;

class ShortcutsInhibitor : public QtWayland::zwp_keyboard_shortcuts_inhibitor_v1 {
public:
    using zwp_keyboard_shortcuts_inhibitor_v1::zwp_keyboard_shortcuts_inhibitor_v1;
    ~ShortcutsInhibitor() override { destroy(); }
    bool active = false;

protected:
    void zwp_keyboard_shortcuts_inhibitor_v1_active() override { active = true; }
    void zwp_keyboard_shortcuts_inhibitor_v1_inactive() override { active = false; }
};

class LockedPointer : public QtWayland::zwp_locked_pointer_v1 {
public:
    LockedPointer(::zwp_locked_pointer_v1* object, std::function<void()> unlocked)
        : zwp_locked_pointer_v1(object), m_unlocked(std::move(unlocked)) {}
    ~LockedPointer() override { destroy(); }

protected:
    // A one-shot lock that ends is over for good.
    void zwp_locked_pointer_v1_unlocked() override { m_unlocked(); }

private:
    std::function<void()> m_unlocked;
};

class RelativePointer : public QtWayland::zwp_relative_pointer_v1 {
public:
    RelativePointer(::zwp_relative_pointer_v1* object, std::function<void(QPointF)> moved)
        : zwp_relative_pointer_v1(object), m_moved(std::move(moved)) {}
    ~RelativePointer() override { destroy(); }

protected:
    void zwp_relative_pointer_v1_relative_motion(uint32_t, uint32_t, wl_fixed_t dx, wl_fixed_t dy,
                                                 wl_fixed_t, wl_fixed_t) override {
        m_moved(QPointF(wl_fixed_to_double(dx), wl_fixed_to_double(dy)));
    }

private:
    std::function<void(QPointF)> m_moved;
};

void* nativeResource(const char* name) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    return native ? native->nativeResourceForIntegration(name) : nullptr;
}

wl_surface* surfaceOf(QWindow* window) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    if (!native || !window || !window->handle()) return nullptr;
    return static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
}

}  // namespace

struct WaylandInputCapture::Private {
    std::unique_ptr<Seat> seat;
    std::unique_ptr<ShortcutsInhibitManager> inhibitManager;
    std::unique_ptr<PointerConstraints> constraints;
    std::unique_ptr<RelativePointerManager> relativeManager;
    std::unique_ptr<ShortcutsInhibitor> inhibitor;
    std::unique_ptr<LockedPointer> lock;
    std::unique_ptr<RelativePointer> relative;

    /// Qt's pointer for the seat: buttons keep coming through Qt while the pointer is locked.
    wl_pointer* pointer() const {
        if (!seat->isActive()) return nullptr;
        return static_cast<wl_pointer*>(nativeResource("wl_pointer"));
    }
};

WaylandInputCapture::WaylandInputCapture(QObject* parent) : QObject(parent) {
    if (!isWayland()) return;
    d = std::make_unique<Private>();
    d->seat = std::make_unique<Seat>();
    d->inhibitManager = std::make_unique<ShortcutsInhibitManager>(1);
    d->constraints = std::make_unique<PointerConstraints>(1);
    d->relativeManager = std::make_unique<RelativePointerManager>(1);
}

WaylandInputCapture::~WaylandInputCapture() {
    if (!d) return;
    // Objects made by a manager go before it.
    d->relative.reset();
    d->lock.reset();
    d->inhibitor.reset();
}

bool WaylandInputCapture::inhibitShortcuts(QWindow* window) {
    releaseShortcuts();
    if (!d || !d->inhibitManager->isActive() || !d->seat->isActive()) return false;
    wl_surface* surface = surfaceOf(window);
    if (!surface) return false;
    d->inhibitor = std::make_unique<ShortcutsInhibitor>(
        d->inhibitManager->inhibit_shortcuts(surface, d->seat->object()));
    return true;
}

void WaylandInputCapture::releaseShortcuts() {
    if (d) d->inhibitor.reset();
}

bool WaylandInputCapture::shortcutsInhibited() const {
    return d && d->inhibitor && d->inhibitor->active;
}

bool WaylandInputCapture::lockPointer(QWindow* window) {
    unlockPointer();
    if (!d || !d->constraints->isActive() || !d->relativeManager->isActive()) return false;
    wl_surface* surface = surfaceOf(window);
    wl_pointer* pointer = d->pointer();
    if (!surface || !pointer) return false;
    d->relative =
        std::make_unique<RelativePointer>(d->relativeManager->get_relative_pointer(pointer),
                                          [this](QPointF delta) { emit relativeMotion(delta); });
    d->lock = std::make_unique<LockedPointer>(
        d->constraints->lock_pointer(surface, pointer, nullptr,
                                     QtWayland::zwp_pointer_constraints_v1::lifetime_oneshot),
        [this] {
            // Not from inside the object's own event handler.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!d->lock) return;
                    unlockPointer();
                    emit pointerLockEnded();
                },
                Qt::QueuedConnection);
        });
    return true;
}

void WaylandInputCapture::unlockPointer() {
    if (!d) return;
    d->lock.reset();
    d->relative.reset();
}

bool WaylandInputCapture::pointerLocked() const { return d && d->lock; }

#else  // built without Qt's Wayland client module

struct WaylandInputCapture::Private {};

WaylandInputCapture::WaylandInputCapture(QObject* parent) : QObject(parent) {}
WaylandInputCapture::~WaylandInputCapture() = default;
bool WaylandInputCapture::inhibitShortcuts(QWindow*) { return false; }
void WaylandInputCapture::releaseShortcuts() {}
bool WaylandInputCapture::shortcutsInhibited() const { return false; }
bool WaylandInputCapture::lockPointer(QWindow*) { return false; }
void WaylandInputCapture::unlockPointer() {}
bool WaylandInputCapture::pointerLocked() const { return false; }

#endif

bool WaylandInputCapture::isWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}
