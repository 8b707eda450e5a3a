#pragma once

#include "display/DisplayModule.h"

// What each source of the module contributes to its entry.
namespace display_module {

DisplaySession* createDisplaySession(DisplaySessionEvents& events);
InputCapture* createInputCapture(InputCaptureEvents& events);
bool setX11AspectRatio(QWidget& window, QSizeF aspectRatio, QSize base);

}  // namespace display_module
