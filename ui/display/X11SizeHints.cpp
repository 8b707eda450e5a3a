#include "X11SizeHints.h"

#include "DisplayModule.h"

namespace x11_size_hints {

// The X11 protocol calls are made in the display module, which a window with a display has
// loaded already.
bool setAspectRatio(QWidget& window, QSizeF aspectRatio, QSize base) {
    const display_module::Entry* module = display_module::entry();
    return module && module->setX11AspectRatio(window, aspectRatio, base);
}

}  // namespace x11_size_hints
