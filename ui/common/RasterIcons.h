#pragma once

#include <QIcon>
#include <QStringView>

/// Icons drawn from pictures rendered at build time. Reading one decodes no image file and
/// loads no SVG renderer: Qt's image reader loads every image-format plugin it can find (with
/// their libraries) before it reads even a PNG, which was most of the icons' share of start-up.
namespace raster_icons {

/// The icon rendered from the SVG file built in under `name` (a symbol's name, or "halvern" for
/// the application's own); a null icon when there is none.
QIcon icon(QStringView name);

}  // namespace raster_icons
