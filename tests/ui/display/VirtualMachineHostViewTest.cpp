#include "ui/display/DisplayWindowCoordinator.h"
#include "ui/display/VirtualMachineHostView.h"
#include "ui/display/VirtualMachineView.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The 800 × 490 resize below counts on this height: 490 - 40 leaves 450 for the display.
constexpr int kToolbarHeight = 40;

/// Offscreen a resize is done when resize() returns; an X server (and a window manager, when one
/// runs) answers it later, and the coordinator's correction goes there and back again: wait until
/// the size has stood still for a few turns.
void settle(const QWidget& window) {
    QSize last = window.size();
    int still = 0;
    const QDeadlineTimer deadline(3000);
    while (still < 5 && !deadline.hasExpired()) {
        QTest::qWait(10);
        still = window.size() == last ? still + 1 : 0;
        last = window.size();
    }
}

/// A window laid out like the runner window: a fixed-height bar above the display.
struct HostWindow {
    // Owns the bar and the host view once the layout has parented them to it, so neither pointer
    // is deleted by hand.
    QWidget window;
    QWidget* bar = new QWidget;
    VirtualMachineHostView* host = new VirtualMachineHostView;

    HostWindow() {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        bar->setFixedHeight(kToolbarHeight);
        layout->addWidget(bar);
        layout->addWidget(host);
        window.resize(1000, 700);
        window.show();
    }

    void configure(QSizeF ratio, std::function<bool()> shouldClose = {}) {
        host->updateView(nullptr, ratio, false, std::move(shouldClose));
        QApplication::processEvents();  // the window is configured on the next turn
        settle(window);
    }
};

QSize screenArea() { return QGuiApplication::primaryScreen()->availableGeometry().size(); }

}  // namespace

// The expected size leaves out the minimum width of 560, so the screen must be large enough for 80
// % of it to hold a 560-wide 16:9 picture, about 700 × 394.
TEST(VirtualMachineHostViewTest, FirstSizeFitsTheScreenAndIsCentred) {
    HostWindow w;
    w.configure({1920, 1080});
    // 80 % of the screen, at 16:9, measured on the display area (the bar is added on top).
    const QSizeF available = QSizeF(screenArea()) * 0.8;
    // The tighter side decides. With 1440 × 900 available, 80 % is 1152 × 720; the height would
    // allow 1280, so the width stays 1152 and the height becomes 648.
    const double width = std::min(available.width(), available.height() * 1920 / 1080);
    const QSize expected(std::lround(width), std::lround(width * 1080 / 1920));
    EXPECT_EQ(w.host->size(), expected);
    EXPECT_EQ(w.window.size(), expected + QSize(0, kToolbarHeight));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // One pixel of slack, since centring a size of the other parity has to round.
    EXPECT_LE(std::abs(w.window.frameGeometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(w.window.frameGeometry().center().y() - screen.center().y()), 1);
    EXPECT_TRUE(w.host->coordinator()->didSetInitialSize());
}

// A window given its display before it is shown appears at its first size: it used to be shown
// at the size it had, then resized a turn later, which flashed margins around the display.
TEST(VirtualMachineHostViewTest, AWindowIsShownAtItsFirstSize) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* host = new VirtualMachineHostView;
    layout->addWidget(host);
    window.resize(1280, 800);
    host->updateView(nullptr, QSizeF(1920, 1080), false, {});

    // Starts out invalid, so the comparison below fails if no Show event arrives.
    QSize sizeWhenShown;
    struct ShowWatch : QObject {
        QSize* size;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show) *size = static_cast<QWidget*>(watched)->size();
            return false;
        }
    } watch;
    watch.size = &sizeWhenShown;
    window.installEventFilter(&watch);
    window.show();
    // Asked before events are processed: the first size must already be set when show() returns.
    EXPECT_TRUE(host->coordinator()->didSetInitialSize());
    QApplication::processEvents();
    EXPECT_EQ(sizeWhenShown, window.size());
    // Without this, a window left at 1280 × 800 throughout would pass the comparison above.
    EXPECT_NE(window.size(), QSize(1280, 800));
}

TEST(VirtualMachineHostViewTest, LaterConfigurationsKeepTheWindowsSize) {
    HostWindow w;
    w.configure({1920, 1080});
    w.window.resize(800, 490);  // 800 × 450 of display at 16:9
    settle(w.window);
    w.configure({1920, 1080});
    EXPECT_EQ(w.host->size(), QSize(800, 450));
}

TEST(VirtualMachineHostViewTest, ResizingKeepsTheRatioAndTheMinimumWidth) {
    HostWindow w;
    w.configure({1920, 1080});
    struct Case {
        QSize proposedWindow;
        QSize expectedDisplay;
    };
    const Case cases[] = {
        {{1000, 300}, {1000, 563}},
        {{300, 900}, {560, 315}},  // never narrower than 560
        {{700, 700}, {700, 394}},
    };
    for (const Case& c : cases) {
        w.window.resize(c.proposedWindow);
        settle(w.window);
        EXPECT_EQ(w.host->size(), c.expectedDisplay) << c.proposedWindow.width();
    }
}

TEST(VirtualMachineHostViewTest, PortraitFirstSizeStandsUntilTheNextResize) {
    HostWindow w;
    w.configure({1080, 1920});
    const QSize first = w.host->size();
    EXPECT_EQ(first.width(), 560);  // raised to the minimum width, the height kept
    w.window.resize(first.width() + 10, w.window.height());
    settle(w.window);
    EXPECT_EQ(w.host->size(), QSize(570, 1013));  // the ratio is back
}

// A zero on either side gives no ratio, so no coordinator is attached and neither the lock nor the
// minimum width applies: 300 × 900 stays as it is.
TEST(VirtualMachineHostViewTest, NoProportionsLeaveTheWindowAlone) {
    for (QSizeF ratio : {QSizeF(0, 1080), QSizeF(1920, 0)}) {
        HostWindow w;
        const QSize before = w.window.size();
        w.configure(ratio);
        EXPECT_EQ(w.window.size(), before);
        EXPECT_EQ(DisplayWindowCoordinator::coordinatorOf(&w.window), nullptr);
        w.window.resize(300, 900);
        QApplication::processEvents();
        EXPECT_EQ(w.window.size(), QSize(300, 900));
    }
}

TEST(VirtualMachineHostViewTest, CloseIsDecidedByTheCallback) {
    {
        HostWindow w;
        w.configure({1920, 1080});
        EXPECT_TRUE(w.window.close());  // no callback: closes normally
    }
    {
        HostWindow w;
        int asked = 0;
        bool allow = false;
        w.configure({1920, 1080}, [&] {
            ++asked;
            return allow;
        });
        EXPECT_FALSE(w.window.close());
        EXPECT_TRUE(w.window.isVisible());
        // The callback reads this variable by reference, so its next answer changes without
        // another updateView.
        allow = true;
        EXPECT_TRUE(w.window.close());
        EXPECT_EQ(asked, 2);
    }
}

// The first callback would veto the close, so a successful close with a count of zero shows that
// only the second view was consulted.
TEST(VirtualMachineHostViewTest, SecondHostViewInTheWindowTakesCharge) {
    HostWindow w;
    int firstAsked = 0;
    w.configure({1920, 1080}, [&] {
        ++firstAsked;
        return false;
    });
    auto* second = new VirtualMachineHostView;
    w.window.layout()->addWidget(second);
    bool secondAllows = true;
    second->updateView(nullptr, QSizeF(4, 3), false, [&] { return secondAllows; });
    QApplication::processEvents();

    EXPECT_EQ(DisplayWindowCoordinator::coordinatorOf(&w.window), second->coordinator());
    EXPECT_TRUE(w.window.close());
    EXPECT_EQ(firstAsked, 0);
}

TEST(VirtualMachineHostViewTest, SystemKeysAreCapturedOnlyInFullScreen) {
    HostWindow w;
    w.configure({1920, 1080});
    VirtualMachineView* view = w.host->displayView();
    EXPECT_FALSE(view->capturesSystemKeys());
    w.window.showFullScreen();
    QApplication::processEvents();
    EXPECT_TRUE(view->capturesSystemKeys());
    w.window.showNormal();
    QApplication::processEvents();
    EXPECT_FALSE(view->capturesSystemKeys());
}

// The third argument of updateView is passed on at once, in both directions, with no turn of the
// event loop.
TEST(VirtualMachineHostViewTest, ResolutionFollowsTheViewOnlyWhenAsked) {
    HostWindow w;
    w.host->updateView(nullptr, QSizeF(1920, 1080), true, {});
    EXPECT_TRUE(w.host->displayView()->automaticallyReconfiguresDisplay());
    w.host->updateView(nullptr, QSizeF(1920, 1080), false, {});
    EXPECT_FALSE(w.host->displayView()->automaticallyReconfiguresDisplay());
}
