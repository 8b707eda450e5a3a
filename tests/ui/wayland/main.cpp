// The Wayland tests run their own compositor: Qt picks its platform when the application object
// is made, so weston comes up first. Without weston every test skips.
#include "HeadlessWeston.h"
#include "WaylandSession.h"

#include <QApplication>
#include <QFile>

#include <gtest/gtest.h>

namespace {
HeadlessWeston* g_compositor = nullptr;
QString g_unavailableReason;
}  // namespace

namespace wayland_session {
void setCompositor(HeadlessWeston* weston, const QString& unavailableReason) {
    g_compositor = weston;
    g_unavailableReason = unavailableReason;
}
HeadlessWeston* compositor() { return g_compositor; }
QString unavailableReason() { return g_unavailableReason; }
}  // namespace wayland_session

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A compositor is needed even to list the tests; it starts only when they run.
    const bool listing = ::testing::GTEST_FLAG(list_tests);
    HeadlessWeston weston;
    std::optional<QString> reason = listing ? std::nullopt : weston.start(1280, 800);
    if (listing || reason) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(weston.runtimeDirectory()));
        qputenv("WAYLAND_DISPLAY", weston.socketName().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "wayland");
        qunsetenv("DISPLAY");
    }
    QApplication app(argc, argv);
    wayland_session::setCompositor(reason ? nullptr : &weston, reason.value_or(QString()));
    return RUN_ALL_TESTS();
}
