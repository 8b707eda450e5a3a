#include "ui/display/module/MainLoopPolling.h"

#include <glib-unix.h>
#include <glib.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <thread>

namespace {

/// A pipe whose read end the context watches; the watch counts what it took.
struct WatchedPipe {
    int fds[2] = {-1, -1};
    int served = 0;
    guint source = 0;

    explicit WatchedPipe(GMainContext* context) {
        EXPECT_EQ(pipe(fds), 0);
        GSource* watch = g_unix_fd_source_new(fds[0], G_IO_IN);
        g_source_set_callback(watch,
                              G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
                                  char byte;
                                  if (read(fd, &byte, 1) == 1)
                                      ++static_cast<WatchedPipe*>(data)->served;
                                  return G_SOURCE_CONTINUE;
                              }),
                              this, nullptr);
        source = g_source_attach(watch, context);
        g_source_unref(watch);
    }
    ~WatchedPipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void write() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

/// The polls that reach the system, under the ones the context is made to leave out.
struct RealPolls {
    static inline int count = 0;
    static inline gint lastReady = -1;
    static gint poll(GPollFD* fds, guint nfds, gint timeout) {
        ++count;
        lastReady = g_poll(fds, nfds, timeout);
        return lastReady;
    }
};

class MainLoopPollingTest : public testing::Test {
protected:
    static GMainContext* context() {
        // The change is once per process: every test shares the context.
        static GMainContext* shared = [] {
            GMainContext* made = g_main_context_new();
            g_main_context_set_poll_func(made, RealPolls::poll);
            main_loop_polling::skipRepeatedQuietPolls(made);
            return made;
        }();
        return shared;
    }

    void TearDown() override {
        for (guint id : m_sources)
            g_source_destroy(g_main_context_find_source_by_id(context(), id));
    }

    guint keep(guint id) {
        m_sources.push_back(id);
        return id;
    }

    /// Rounds that do not wait until one polled and found nothing ready.
    static void pollQuietly() {
        do {
            const int before = RealPolls::count;
            g_main_context_iteration(context(), FALSE);
            if (RealPolls::count > before && RealPolls::lastReady == 0) return;
        } while (true);
    }

private:
    std::vector<guint> m_sources;
};

}  // namespace

TEST_F(MainLoopPollingTest, DescriptorReadyWhileIdlesKeepTheLoopBusyIsServed) {
    WatchedPipe pipe(context());
    keep(pipe.source);
    struct Busy {
        const WatchedPipe* pipe;
        int rounds = 0;
    } busy{&pipe};
    // An idle that stays ready, as the library's are while the guest draws; it writes to the
    // pipe once the loop has polled and found it quiet.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Busy*>(data);
            if (++self->rounds == 10) self->pipe->write();
            return G_SOURCE_CONTINUE;
        },
        &busy, nullptr);
    keep(g_source_attach(idle, context()));
    g_source_unref(idle);

    const int pollsBefore = RealPolls::count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pipe.served == 0 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(context(), TRUE);
    EXPECT_EQ(pipe.served, 1);
    // Rounds with the idle ready polled less often than they ran.
    EXPECT_LT(RealPolls::count - pollsBefore, busy.rounds);
}

TEST_F(MainLoopPollingTest, PollThatMayWaitRunsRightAfterAQuietOne) {
    WatchedPipe pipe(context());
    keep(pipe.source);
    pollQuietly();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pipe.write();
    });
    // One round that may wait: it waits for the pipe, then serves it.
    const int pollsBefore = RealPolls::count;
    g_main_context_iteration(context(), TRUE);
    writer.join();
    EXPECT_GT(RealPolls::count, pollsBefore);
    EXPECT_EQ(pipe.served, 1);
}

TEST_F(MainLoopPollingTest, PollThatFoundADescriptorReadyIsFollowedByOneThatRuns) {
    // Serving the first pipe fills the second, as a relay passes data on: the loop that does
    // not wait must still find the second one ready in its next round.
    WatchedPipe second(context());
    keep(second.source);
    WatchedPipe first(context());
    keep(first.source);
    GSource* passOn = g_main_context_find_source_by_id(context(), first.source);
    struct Relay {
        WatchedPipe* first;
        WatchedPipe* second;
    } relay{&first, &second};
    g_source_set_callback(passOn,
                          G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
                              auto* self = static_cast<Relay*>(data);
                              char byte;
                              if (read(fd, &byte, 1) == 1) {
                                  ++self->first->served;
                                  self->second->write();
                              }
                              return G_SOURCE_CONTINUE;
                          }),
                          &relay, nullptr);
    first.write();
    // Past the time a quiet poll is trusted for, as a relay is when it wakes to move data.
    std::this_thread::sleep_for(std::chrono::microseconds(2 * main_loop_polling::kQuietUs));
    while (g_main_context_iteration(context(), FALSE)) {
    }
    EXPECT_EQ(first.served, 1);
    EXPECT_EQ(second.served, 1);
}
