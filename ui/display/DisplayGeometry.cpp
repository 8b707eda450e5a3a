/*
 * Fits a guest frame into a widget area and converts positions between the two. The rectangle from
 * fittedRect() is the input to both conversions, so they must be given the same frame size it was
 * computed from. Nothing is stored between calls.
 */
#include "DisplayGeometry.h"

#include <algorithm>
#include <cmath>

namespace display_geometry {

QRectF fittedRect(QSize frameSize, QSizeF area, qreal devicePixelRatio) {
    if (frameSize.isEmpty() || area.isEmpty() || devicePixelRatio <= 0) return {};
    const QSizeF device = area * devicePixelRatio;
    // The tighter side decides the scale. A 1920 × 1080 frame in a 960 × 600 area at ratio 2 has
    // 1920 × 1200 device pixels: scale 1, 60 device pixels above, and a result of (0, 30, 960,
    // 540).
    const double scale =
        std::min(device.width() / frameSize.width(), device.height() / frameSize.height());
    const double width = std::round(frameSize.width() * scale);
    const double height = std::round(frameSize.height() * scale);
    const double x = std::floor((device.width() - width) / 2);
    const double y = std::floor((device.height() - height) / 2);
    return QRectF(x / devicePixelRatio, y / devicePixelRatio, width / devicePixelRatio,
                  height / devicePixelRatio);
}

QPoint guestPoint(QPointF point, QSize frameSize, const QRectF& fitted) {
    if (frameSize.isEmpty() || fitted.isEmpty()) return {};
    const double x = (point.x() - fitted.x()) * frameSize.width() / fitted.width();
    const double y = (point.y() - fitted.y()) * frameSize.height() / fitted.height();
    // With that rectangle, (480, 300) maps to guest pixel (960, 540). Points in the bars land on
    // the nearest edge, and x = 960 gives 1919, the last valid column.
    return QPoint(std::clamp(static_cast<int>(std::floor(x)), 0, frameSize.width() - 1),
                  std::clamp(static_cast<int>(std::floor(y)), 0, frameSize.height() - 1));
}

// Not rounded, so the edges may fall between device pixels when the scale is fractional.
QRectF widgetRect(const QRect& guestRect, QSize frameSize, const QRectF& fitted) {
    if (frameSize.isEmpty()) return {};
    const double sx = fitted.width() / frameSize.width();
    const double sy = fitted.height() / frameSize.height();
    return QRectF(fitted.x() + guestRect.x() * sx, fitted.y() + guestRect.y() * sy,
                  guestRect.width() * sx, guestRect.height() * sy);
}

}  // namespace display_geometry
