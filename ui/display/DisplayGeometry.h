#pragma once

#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

/// Where the guest's frame sits inside the widget that shows it, and the mapping between
/// widget points (logical pixels) and guest pixels. Free of widgets so it can be checked alone.
namespace display_geometry {

/// The rectangle (logical pixels) a frame is drawn in: as large as fits in the area with the
/// frame's proportions, centred, its edges on whole device pixels so the picture stays crisp.
/// Empty when either size is empty.
QRectF fittedRect(QSize frameSize, QSizeF area, qreal devicePixelRatio);

/// The guest pixel under a point of the widget, clamped to the frame.
QPoint guestPoint(QPointF point, QSize frameSize, const QRectF& fitted);

/// The widget rectangle covered by a rectangle of guest pixels.
QRectF widgetRect(const QRect& guestRect, QSize frameSize, const QRectF& fitted);

}  // namespace display_geometry
