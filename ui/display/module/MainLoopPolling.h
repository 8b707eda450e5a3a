#pragma once

#include <glib.h>

namespace main_loop_polling {

/// How long descriptors found quiet are taken to stay quiet, in microseconds.
inline constexpr gint64 kQuietUs = 1000;

/// Makes `context` leave out a poll that may not wait when the last poll, less than kQuietUs
/// before, found no descriptor ready: the answer it would give is then taken as the same.
/// spice-client-glib hands each of its signals to the main loop through an idle source, one
/// round of the loop per guest update, thousands a second; GLib polls every source's
/// descriptors on each round, although the idle is ready and the poll cannot wait. A
/// descriptor that becomes ready meanwhile is seen at most kQuietUs late, a poll that may wait
/// always runs, and one that found something ready is always followed by another. For one
/// context per process; the change stays for the context's lifetime.
void skipRepeatedQuietPolls(GMainContext* context);

}  // namespace main_loop_polling
