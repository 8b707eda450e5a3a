/*
 * Wraps the context's poll function, answering some zero-timeout polls from the last real result.
 */
#include "MainLoopPolling.h"

namespace main_loop_polling {

namespace {

GPollFunc realPoll = nullptr;
bool lastPollQuiet = false;
gint64 lastPollUs = 0;

gint poll(GPollFD* fds, guint count, gint timeout) {
    if (timeout == 0 && lastPollQuiet && g_get_monotonic_time() - lastPollUs < kQuietUs) {
        for (guint i = 0; i < count; ++i) fds[i].revents = 0;
        // Leaves lastPollUs alone, so skipped polls cannot prolong the quiet time.
        return 0;
    }
    const gint ready = realPoll(fds, count, timeout);
    // An error (-1) does not count as quiet.
    lastPollQuiet = ready == 0;
    lastPollUs = g_get_monotonic_time();
    return ready;
}

}  // namespace

void skipRepeatedQuietPolls(GMainContext* context) {
    // Fetching again from the same context would make poll call itself endlessly.
    if (realPoll) return;
    realPoll = g_main_context_get_poll_func(context);
    g_main_context_set_poll_func(context, poll);
}

}  // namespace main_loop_polling
