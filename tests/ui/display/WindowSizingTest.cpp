/*
 * Checks the pure size arithmetic behind the display window, without creating a window. One
 * function picks a first content size from the display's proportions and the screen area, another
 * corrects a proposed frame during a live resize, and both respect a minimum width. Proportions
 * with a side of zero or less switch the calculation off: the first gives no size, the second
 * returns the frame unchanged.
 */
#include "ui/display/WindowSizing.h"

#include <gtest/gtest.h>

using namespace window_sizing;

// The available area is 80 % of the visible one, so 1440 × 875 becomes 1152 × 700. The minimum
// width is applied last and may break the ratio, as in the portrait case.
TEST(WindowSizingTest, FirstSizeFitsEightyPercentOfTheScreen) {
    struct Case {
        const char* what;
        QSizeF display;
        std::optional<QSizeF> visibleArea;
        QSize expected;
    };
    const Case cases[] = {
        // 1152 × 700 available; 1152 / r = 648 fits under 700: full width.
        {"wide screen", {1920, 1080}, QSizeF(1440, 875), {1152, 648}},
        // 800 × 400 available; 800 / r = 450 is too tall: full height, 711.11 rounded.
        {"short screen", {1920, 1080}, QSizeF(1000, 500), {711, 400}},
        // 225 wide at full height, raised to the minimum width; the height stays.
        {"portrait display", {1080, 1920}, QSizeF(1000, 500), {560, 400}},
        // No screen: 1536 × 864 is the available area itself.
        {"no screen", {1920, 1080}, std::nullopt, {1536, 864}},
        {"no screen, 4:3", {1024, 768}, std::nullopt, {1152, 864}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(initialContentSize(c.display, minimumContentWidth, c.visibleArea), c.expected);
    }
}

TEST(WindowSizingTest, NoFirstSizeWithoutProportions) {
    // The screen area passed is a usable one, so the display size alone causes the empty result.
    for (QSizeF display : {QSizeF(0, 1080), QSizeF(1920, 0), QSizeF(0, 0), QSizeF(-4, 3)}) {
        EXPECT_EQ(initialContentSize(display, minimumContentWidth, QSizeF(1440, 875)),
                  std::nullopt);
    }
}

// The negative half tells this apart from adding 0.5 and rounding down, which would turn -0.5 into
// 0.
TEST(WindowSizingTest, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(roundedLength(711.5), 712);
    EXPECT_EQ(roundedLength(711.49), 711);
    EXPECT_EQ(roundedLength(-0.5), -1);
}

// The chrome is taken off the frame, the content height is worked out from its width, and the
// chrome is added back. For 300 × 900 with a 40-pixel bar, the width rises to 560, the height
// becomes 315 and the frame 355.
TEST(WindowSizingTest, LiveResizeKeepsProportionsAndMinimumWidth) {
    const QSize toolbar(0, 40);
    struct Case {
        const char* what;
        QSize proposedFrame;
        QSize chrome;
        QSizeF display;
        QSize expectedFrame;
    };
    const Case cases[] = {
        {"height follows width", {1000, 300}, {0, 0}, {1920, 1080}, {1000, 563}},
        {"chrome is kept outside the ratio", {1000, 300}, toolbar, {1920, 1080}, {1000, 603}},
        {"narrower than the minimum", {300, 900}, toolbar, {1920, 1080}, {560, 355}},
        {"portrait display", {900, 100}, {0, 0}, {1080, 1920}, {900, 1600}},
        // The height is computed from the unrounded width: 561 × 3 / 4 = 420.75.
        {"rounded once at the end", {561, 10}, {0, 0}, {4, 3}, {561, 421}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(aspectLockedFrameSize(c.proposedFrame, c.chrome, c.display, minimumContentWidth),
                  c.expectedFrame);
    }
}

// The width of 300 is under the minimum, yet it stays: without a ratio that limit is skipped too.
TEST(WindowSizingTest, LiveResizeWithoutProportionsLeavesTheSize) {
    EXPECT_EQ(aspectLockedFrameSize({300, 200}, {0, 40}, {0, 1080}, minimumContentWidth),
              QSize(300, 200));
}
