// Runs under an X server only (CTest starts it with xvfb-run); skipped on other platforms.
#include "ui/display/DisplayWindowCoordinator.h"
#include "ui/display/VirtualMachineHostView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

/// WM_NORMAL_HINTS as the window manager reads them.
std::array<uint32_t, 18> normalHints(QWidget& window) {
    std::array<uint32_t, 18> hints{};
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const auto cookie = xcb_get_property(connection, 0, static_cast<xcb_window_t>(window.winId()),
                                         XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18);
    if (auto* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        std::memcpy(hints.data(), xcb_get_property_value(reply),
                    std::min<size_t>(xcb_get_property_value_length(reply), sizeof hints));
        free(reply);
    }
    return hints;
}

}  // namespace

TEST(X11SizeHintsTest, WindowManagerIsAskedToKeepTheDisplaysProportions) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server";
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QWidget;
    bar->setFixedHeight(40);
    layout->addWidget(bar);
    auto* host = new VirtualMachineHostView;
    layout->addWidget(host);
    window.show();
    host->updateView(nullptr, QSizeF(1920, 1080), false, {});
    QApplication::processEvents();
    // Qt rewrites the hints on its own resizes; ours come back on the next turn.
    window.resize(900, 600);
    QApplication::processEvents();
    QApplication::processEvents();

    const auto hints = normalHints(window);
    constexpr uint32_t aspect = 1u << 7, baseSize = 1u << 8, minSize = 1u << 4;
    EXPECT_TRUE(hints[0] & aspect);
    EXPECT_TRUE(hints[0] & baseSize);
    EXPECT_EQ(uint64_t(hints[11]) * 1080, uint64_t(hints[12]) * 1920);  // min aspect 16:9
    EXPECT_EQ(uint64_t(hints[13]) * 1080, uint64_t(hints[14]) * 1920);  // max aspect 16:9
    EXPECT_EQ(hints[15], 0u);   // base width: nothing beside the display
    EXPECT_EQ(hints[16], 40u);  // base height: the bar above it
    EXPECT_TRUE(hints[0] & minSize);
    EXPECT_EQ(hints[5], 560u);  // minimum width
}
