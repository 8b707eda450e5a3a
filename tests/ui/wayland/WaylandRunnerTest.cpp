// The runner window on a Wayland compositor, judged by what the compositor shows (read back
// from weston), not by the widget's own rendering: a fault between the two would otherwise pass.
#include "GuestPictures.h"
#include "HeadlessWeston.h"
#include "MenuGuestWindow.h"
#include "TestGuests.h"
#include "WaylandSession.h"
#include "runtime/VMRunner.h"
#include "ui/display/DisplayGeometry.h"
#include "ui/display/VirtualMachineHostView.h"
#include "ui/display/VirtualMachineView.h"
#include "ui/runner/VMRunnerWindow.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPointer>
#include <QTest>

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

namespace {

constexpr int kMenuTimeout = 180'000;
constexpr int kKeyTimeout = 60'000;
constexpr int kStopTimeout = 60'000;

/// A key as the Wayland platform delivers it: the native scan code is the evdev code + 8.
void sendKey(QWidget& widget, Qt::Key key, uint32_t evdev) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, Qt::NoModifier, evdev + 8, 0, 0);
        QApplication::sendEvent(&widget, &event);
    }
}

/// The guest's picture as the view draws it, without the bars around it, in window coordinates.
QRect guestArea(const VirtualMachineView& view) {
    const QRectF fitted =
        display_geometry::fittedRect(view.frameSize(), view.size(), view.devicePixelRatioF());
    return fitted.translated(view.mapTo(view.window(), QPoint(0, 0))).toRect();
}

/// Where the menu's highlight is in what the compositor shows of the guest, read until `accept`
/// takes it or `timeout` ms pass. A full-screen window starts at the output's top-left corner,
/// so a place in the window is the same place on the output. `shot`: the last picture read.
std::optional<int> highlightOnOutput(HeadlessWeston& weston, const VirtualMachineView& view,
                                     const std::function<bool(int)>& accept, int timeout,
                                     QImage& shot) {
    std::optional<int> found;
    // Judged below by what was last found.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            const QImage picture = weston.screenshot();
            if (picture.isNull() || !view.hasFrame()) return false;
            shot = picture.copy(guestArea(view));
            found = guest_pictures::menuHighlightTop(shot);
            return found && accept(*found);
        },
        timeout));
    return found && accept(*found) ? found : std::nullopt;
}

/// Keeps what the compositor showed and what the widget drew, for a failure's reader.
std::string keepPictures(const QImage& onOutput, VirtualMachineView& view) {
    const QString folder = QDir::tempPath();
    const QString output = folder + QStringLiteral("/halvern-wayland-output.png");
    const QString widget = folder + QStringLiteral("/halvern-wayland-widget.png");
    onOutput.save(output);
    view.grab(guestArea(view).translated(-view.mapTo(view.window(), QPoint(0, 0)))).save(widget);
    return QStringLiteral(" (the compositor showed %1, the widget drew %2)")
        .arg(output, widget)
        .toStdString();
}

}  // namespace

TEST(WaylandRunnerTest, TheCompositorShowsTheGuestAndFollowsItsKeys) {
    if (!wayland_session::compositor())
        GTEST_SKIP() << wayland_session::unavailableReason().toStdString();
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    HeadlessWeston& weston = *wayland_session::compositor();
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));

    MenuGuestWindow guest;
    VMRunner runner(guest.engine, &guest.library);
    QPointer<VMRunnerWindow> window;
    ASSERT_TRUE(guest.openUntilRunning(runner, window, Qt::WindowFullScreen));
    const auto instance = runner.instances().value(guest.made.bundle.url);
    VirtualMachineView* view = window->findChild<VirtualMachineHostView*>()->displayView();

    QImage shot;
    const std::optional<int> highlight = highlightOnOutput(
        weston, *view, [](int) { return true; }, kMenuTimeout, shot);
    ASSERT_TRUE(highlight) << "the compositor does not show the guest's menu"
                           << keepPictures(shot, *view);

    view->setFocus();
    sendKey(*view, Qt::Key_Down, KEY_DOWN);
    EXPECT_TRUE(highlightOnOutput(
        weston, *view, [&](int top) { return top > *highlight; }, kKeyTimeout, shot))
        << "the compositor does not show the highlight moving down" << keepPictures(shot, *view);

    instance->forceStop();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return instance->state() == VMRunState::stopped(); }, kStopTimeout));
    delete window;
}
