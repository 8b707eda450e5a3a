/*
 * Asks the X11 window manager to keep a window's content at a fixed aspect ratio by editing its
 * size hints. The property is read, changed and written back whole, so hints that are already set
 * survive. The ratio is first reduced to a pair of integers, since the property holds no
 * fractions.
 */
#include "ModuleParts.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

namespace display_module {
namespace {

// WM_NORMAL_HINTS as ICCCM lays it out: 18 CARD32 fields.
enum Field {
    flags,
    x,
    y,
    width,
    height,
    minWidth,
    minHeight,
    maxWidth,
    maxHeight,
    widthInc,
    heightInc,
    minAspectNum,
    minAspectDen,
    maxAspectNum,
    maxAspectDen,
    baseWidth,
    baseHeight,
    winGravity,
    fieldCount
};
constexpr uint32_t kAspectFlag = 1u << 7;
constexpr uint32_t kBaseSizeFlag = 1u << 8;

// Whole numbers with the same ratio, small enough for the protocol's 32-bit fields.
std::pair<uint32_t, uint32_t> ratioTerms(QSizeF ratio) {
    auto w = static_cast<uint64_t>(std::llround(ratio.width() * 1000));
    auto h = static_cast<uint64_t>(std::llround(ratio.height() * 1000));
    const uint64_t divisor = std::gcd(w, h);
    w /= divisor;
    h /= divisor;
    // The bound is the signed 32-bit maximum. Both terms are halved together, so the ratio holds
    // up to rounding.
    while (w > 0x7fffffff || h > 0x7fffffff) {
        w /= 2;
        h /= 2;
    }
    return {static_cast<uint32_t>(std::max<uint64_t>(w, 1)),
            static_cast<uint32_t>(std::max<uint64_t>(h, 1))};
}

}  // namespace

// Needs a window that already exists natively; true means the request was sent, not that the
// window manager obeys it.
bool setX11AspectRatio(QWidget& window, QSizeF aspectRatio, QSize base) {
    if (aspectRatio.width() <= 0 || aspectRatio.height() <= 0) return false;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The handle is checked before winId(), which would otherwise create the native window as a
    // side effect.
    if (!x11 || !x11->connection() || !window.windowHandle()) return false;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());

    // Starts at zero, so a missing property or one with fewer fields leaves the rest zero with
    // their flags unset.
    std::array<uint32_t, fieldCount> hints{};
    const xcb_get_property_cookie_t cookie = xcb_get_property(
        connection, 0, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, fieldCount);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        const int length = xcb_get_property_value_length(reply);
        std::memcpy(hints.data(), xcb_get_property_value(reply),
                    std::min<size_t>(std::max(length, 0), sizeof hints));
        free(reply);
    }

    const auto [num, den] = ratioTerms(aspectRatio);
    // Window managers subtract the base size before they test the ratio. With a base of 0 by 40
    // and a ratio of 16:9, a window of 1600 by 940 fits, because 1600 by 900 remains.
    hints[flags] |= kAspectFlag | kBaseSizeFlag;
    hints[minAspectNum] = hints[maxAspectNum] = num;
    hints[minAspectDen] = hints[maxAspectDen] = den;
    hints[baseWidth] = static_cast<uint32_t>(std::max(base.width(), 0));
    hints[baseHeight] = static_cast<uint32_t>(std::max(base.height(), 0));
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, fieldCount, hints.data());
    // xcb buffers requests, so without the flush the change could wait until something else is
    // sent.
    xcb_flush(connection);
    return true;
}

}  // namespace display_module
