#pragma once

#include <QSize>
#include <QSizeF>

class QWidget;

namespace x11_size_hints {

/// Asks the X11 window manager to keep the window's size, less `base` (the part that does not
/// scale, such as a toolbar), at the proportions of aspectRatio during the user's resizes.
/// Merged into the hints Qt has written; does nothing on other platforms. Returns whether the
/// hints were written. Qt rewrites the hints whenever it resizes the window itself, so call
/// again after such a resize.
bool setAspectRatio(QWidget& window, QSizeF aspectRatio, QSize base);

}  // namespace x11_size_hints
