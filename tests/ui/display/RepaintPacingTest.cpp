#include "ui/display/RepaintPacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

/// The times the view paints for changes arriving at `changes` (ascending), driven the way the
/// view drives its timer: armed for dueAt() by the first change, re-armed when it fires early.
std::vector<qint64> paintTimes(const std::vector<qint64>& changes) {
    RepaintPacing pacing;
    std::vector<qint64> paints;
    std::optional<qint64> timer;
    size_t next = 0;
    while (next < changes.size() || timer) {
        if (next < changes.size() && (!timer || changes[next] <= *timer)) {
            const qint64 now = changes[next++];
            if (pacing.changed(now)) timer = std::max(now, pacing.dueAt());
            continue;
        }
        const qint64 now = *timer;
        if (now < pacing.dueAt()) {
            timer = pacing.dueAt();
            continue;
        }
        timer.reset();
        pacing.painted(now);
        paints.push_back(now);
    }
    return paints;
}

/// Bursts of a change every millisecond, `length` ms long, starting every `period` ms.
std::vector<qint64> bursts(int count, qint64 period, qint64 length, qint64 start = 0) {
    std::vector<qint64> changes;
    for (int i = 0; i < count; ++i) {
        for (qint64 t = 0; t <= length; ++t) changes.push_back(start + i * period + t);
    }
    return changes;
}

}  // namespace

TEST(RepaintPacingTest, PaintsOnceABurstIsOverAtMostOncePerRefreshAndNoChangeWaitsLonger) {
    constexpr qint64 refresh = RepaintPacing::guestRefreshMs;
    constexpr qint64 quiet = RepaintPacing::quietMs;
    struct Case {
        const char* what;
        std::vector<qint64> changes;
        std::vector<qint64> expectedPaints;
    };
    const Case cases[] = {
        {"one change on an idle screen", {100}, {100 + quiet}},
        {"one burst", bursts(1, 0, 5), {5 + quiet}},
        {"a burst per guest refresh: whole frames, right after each",
         bursts(3, refresh, 5),
         {5 + quiet, refresh + 5 + quiet, 2 * refresh + 5 + quiet}},
        // Each paint comes a refresh after the first change it shows, the one after the paint
        // before.
        {"changes without a pause: one paint per refresh",
         bursts(1, 0, 99),
         {refresh, 2 * refresh + 1, 3 * refresh + 2, 4 * refresh + 2}},
        {"bursts closer than a refresh: the second waits for the refresh",
         bursts(2, 10, 1),
         {1 + quiet, 1 + quiet + refresh}},
        {"a change just after a paint waits for the refresh",
         {0, quiet + 1},
         {quiet, quiet + refresh}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<qint64> paints = paintTimes(c.changes);
        EXPECT_EQ(paints, c.expectedPaints);
        for (size_t i = 1; i < paints.size(); ++i)
            EXPECT_GE(paints[i] - paints[i - 1], refresh) << "paints " << i - 1 << " and " << i;
        for (qint64 change : c.changes) {
            const auto painted = std::lower_bound(paints.begin(), paints.end(), change);
            ASSERT_NE(painted, paints.end()) << "the change at " << change << " is never painted";
            EXPECT_LE(*painted - change, refresh) << "the change at " << change;
        }
    }
}
