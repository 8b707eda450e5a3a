/*
 * Captures keyboard and mouse for a window through Wayland protocol extensions, or offers no
 * capture where the platform or the build lacks them. A capture binds the seat and three protocol
 * managers when it is made, and each request first checks that the managers it needs were
 * announced. The managers then make short-lived objects: an inhibitor for the compositor's
 * shortcuts, and a lock paired with a relative-motion source for the pointer. Motion and the end
 * of a lock flow back through the events object, while the state of the inhibitor is only polled.
 * Releasing means destroying these objects, which must happen before their managers go.
 */
#include "ModuleParts.h"

#include <QGuiApplication>
#include <QObject>
#include <QWindow>

#include <functional>
#include <memory>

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
    // Where the compositor never announced the protocol there is no object behind the wrapper, so
    // there is nothing to send a destroy request for.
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
    // The seat is bound at version 1, which has no release request yet, so only the client-side
    // proxy is destroyed.
    ~Seat() override {
        if (m_seat) wl_seat_destroy(m_seat);
    }
    // The extension template calls interface() and init() by these names on its type argument. The
    // core seat has no generated wrapper here, so both are written by hand.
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

// Holding this object is the request to inhibit, and destroying it gives the shortcuts back to the
// compositor.
class ShortcutsInhibitor : public QtWayland::zwp_keyboard_shortcuts_inhibitor_v1 {
public:
    using zwp_keyboard_shortcuts_inhibitor_v1::zwp_keyboard_shortcuts_inhibitor_v1;
    ~ShortcutsInhibitor() override { destroy(); }
    // Starts false because the compositor decides: the inhibitor exists from the request on, but
    // counts only once the active event has arrived. The compositor can withdraw it and grant it
    // again during the object's life.
    bool active = false;

protected:
    void zwp_keyboard_shortcuts_inhibitor_v1_active() override { active = true; }
    void zwp_keyboard_shortcuts_inhibitor_v1_inactive() override { active = false; }
};

class LockedPointer : public QtWayland::zwp_locked_pointer_v1 {
public:
    // Takes over the protocol object, which the destructor destroys. The callback runs inside
    // Wayland event dispatch, so it must not delete this object directly.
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
    // Of the two motion vectors in the event, the first is used, which has pointer acceleration
    // applied; the timestamp and the unaccelerated vector are ignored. Fixed-point values carry 8
    // fractional bits, so a raw dx of 384 arrives as 1.5.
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

// Returns null until the window has a platform window behind it, so callers must handle a window
// that has not been created yet.
wl_surface* surfaceOf(QWindow* window) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    if (!native || !window || !window->handle()) return nullptr;
    return static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
}

using display_module::InputCaptureEvents;

/// A QObject only to queue the end of a lock to a later turn of the event loop.
class Capture final : public QObject, public display_module::InputCapture {
public:
    // The events object is held by reference and must outlive the capture.
    explicit Capture(InputCaptureEvents& events) : m_events(events) {
        m_seat = std::make_unique<Seat>();
        m_inhibitManager = std::make_unique<ShortcutsInhibitManager>(1);
        m_constraints = std::make_unique<PointerConstraints>(1);
        m_relativeManager = std::make_unique<RelativePointerManager>(1);
    }

    ~Capture() override {
        // Objects made by a manager go before it.
        m_relative.reset();
        m_lock.reset();
        m_inhibitor.reset();
    }

    // True means that the request was sent, not that it was granted; shortcutsInhibited() tells
    // the latter.
    bool inhibitShortcuts(QWindow* window) override {
        // The old inhibitor goes first, since the protocol treats a second one for the same
        // surface and seat as an error. A failed call therefore also leaves nothing inhibited.
        releaseShortcuts();
        if (!m_inhibitManager->isActive() || !m_seat->isActive()) return false;
        wl_surface* surface = surfaceOf(window);
        if (!surface) return false;
        m_inhibitor = std::make_unique<ShortcutsInhibitor>(
            m_inhibitManager->inhibit_shortcuts(surface, m_seat->object()));
        return true;
    }

    void releaseShortcuts() override { m_inhibitor.reset(); }

    bool shortcutsInhibited() const override { return m_inhibitor && m_inhibitor->active; }

    // Replaces any earlier lock, and a failure leaves the pointer unlocked. Relative motion is
    // required as well as the lock, because a locked pointer stays in place and sends no ordinary
    // motion.
    bool lockPointer(QWindow* window) override {
        unlockPointer();
        if (!m_constraints->isActive() || !m_relativeManager->isActive()) return false;
        wl_surface* surface = surfaceOf(window);
        wl_pointer* pointer = this->pointer();
        if (!surface || !pointer) return false;
        m_relative = std::make_unique<RelativePointer>(
            m_relativeManager->get_relative_pointer(pointer),
            [this](QPointF delta) { m_events.relativeMotion(delta); });
        // The null region stands for the surface's whole input region. A one-shot lock is not
        // reactivated by the compositor, so locking again takes a new call.
        m_lock = std::make_unique<LockedPointer>(
            m_constraints->lock_pointer(surface, pointer, nullptr,
                                        QtWayland::zwp_pointer_constraints_v1::lifetime_oneshot),
            [this] {
                // Not from inside the object's own event handler.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        // The lock may have been released between the event and this queued call;
                        // its end was then asked for and is not reported.
                        if (!m_lock) return;
                        // Cleared before the event goes out, so that a listener finds
                        // pointerLocked() false and can lock again from its handler.
                        unlockPointer();
                        m_events.pointerLockEnded();
                    },
                    Qt::QueuedConnection);
            });
        return true;
    }

    // Can be called with no lock held, and sends no pointerLockEnded(): that event is kept for
    // locks ended by the compositor.
    void unlockPointer() override {
        m_lock.reset();
        m_relative.reset();
    }

    // True from the request on, even before the compositor has confirmed the lock.
    bool pointerLocked() const override { return m_lock != nullptr; }

private:
    /// Qt's pointer for the seat: buttons keep coming through Qt while the pointer is locked.
    wl_pointer* pointer() const {
        if (!m_seat->isActive()) return nullptr;
        return static_cast<wl_pointer*>(nativeResource("wl_pointer"));
    }

    InputCaptureEvents& m_events;
    std::unique_ptr<Seat> m_seat;
    std::unique_ptr<ShortcutsInhibitManager> m_inhibitManager;
    std::unique_ptr<PointerConstraints> m_constraints;
    std::unique_ptr<RelativePointerManager> m_relativeManager;
    std::unique_ptr<ShortcutsInhibitor> m_inhibitor;
    std::unique_ptr<LockedPointer> m_lock;
    std::unique_ptr<RelativePointer> m_relative;
};

}  // namespace

namespace display_module {

// The caller owns the result and must accept null, which means that this platform has no capture.
InputCapture* createInputCapture(InputCaptureEvents& events) {
    // A prefix test, because Qt's Wayland platform names can carry a suffix, as in "wayland-egl".
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return nullptr;
    return new Capture(events);
}

}  // namespace display_module

#else  // built without Qt's Wayland client module

namespace display_module {

// Gives the same null as a platform other than Wayland, so callers have one case to handle.
InputCapture* createInputCapture(InputCaptureEvents&) { return nullptr; }

}  // namespace display_module

#endif
