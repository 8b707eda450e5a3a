#include "ui/display/DisplayGeometry.h"

#include <gtest/gtest.h>

using namespace display_geometry;

TEST(DisplayGeometryTest, FrameFitsWithBarsWhereProportionsDiffer) {
    struct Case {
        const char* what;
        QSize frame;
        QSizeF area;
        qreal dpr;
        QRectF expected;
    };
    const Case cases[] = {
        {"same size", {1024, 768}, {1024, 768}, 1, {0, 0, 1024, 768}},
        {"bars left and right", {800, 600}, {1000, 600}, 1, {100, 0, 800, 600}},
        {"bars above and below", {1280, 800}, {1024, 768}, 1, {0, 64, 1024, 640}},
        {"scaled up", {640, 480}, {1280, 960}, 1, {0, 0, 1280, 960}},
        // On a 2× screen a 1024 × 768 area has 2048 × 1536 device pixels: the frame is drawn
        // one guest pixel per device pixel, at half the size in logical pixels.
        {"HiDPI", {2048, 1536}, {1024, 768}, 2, {0, 0, 1024, 768}},
        // Odd leftovers are split on whole device pixels (1.5 logical = 3 device pixels).
        {"HiDPI odd bar", {1000, 800}, {503, 400}, 2, {1.5, 0, 500, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fittedRect(c.frame, c.area, c.dpr), c.expected);
    }
    EXPECT_TRUE(fittedRect({}, {100, 100}, 1).isEmpty());
    EXPECT_TRUE(fittedRect({100, 100}, {0, 100}, 1).isEmpty());
}

TEST(DisplayGeometryTest, WidgetPointsMapToGuestPixels) {
    const QSize frame(1280, 800);
    const QRectF fitted = fittedRect(frame, {1024, 768}, 1);  // 0,64 1024×640, scale 0.8
    EXPECT_EQ(guestPoint({0, 64}, frame, fitted), QPoint(0, 0));
    EXPECT_EQ(guestPoint({512, 384}, frame, fitted), QPoint(640, 400));
    EXPECT_EQ(guestPoint({1023.9, 703.9}, frame, fitted), QPoint(1279, 799));
    // Points on the bars are held at the frame's edge.
    EXPECT_EQ(guestPoint({-5, 10}, frame, fitted), QPoint(0, 0));
    EXPECT_EQ(guestPoint({2000, 760}, frame, fitted), QPoint(1279, 799));
}

TEST(DisplayGeometryTest, GuestRectanglesMapToTheWidget) {
    const QSize frame(1280, 800);
    const QRectF fitted = fittedRect(frame, {1024, 768}, 1);
    EXPECT_EQ(widgetRect(QRect(0, 0, 1280, 800), frame, fitted), fitted);
    EXPECT_EQ(widgetRect(QRect(640, 400, 10, 10), frame, fitted), QRectF(512, 384, 8, 8));
}
