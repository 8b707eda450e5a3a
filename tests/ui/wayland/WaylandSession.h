#pragma once

// The compositor the test program started, for its tests.

#include <QString>

class HeadlessWeston;

namespace wayland_session {

/// Set once by main() before the tests run: the compositor, or none and why.
void setCompositor(HeadlessWeston* weston, const QString& unavailableReason);
HeadlessWeston* compositor();
QString unavailableReason();

}  // namespace wayland_session
