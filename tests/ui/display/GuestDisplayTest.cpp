// The display widget against a real QEMU (TCG here): slow, so few, with generous time-outs.
#include "TestGuests.h"
#include "display/VirtualMachineView.h"
#include "qemu/FirmwareLocator.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

namespace {

constexpr int kFirstFrameTimeout = 180'000;
constexpr int kKeyTimeout = 60'000;

bool allBlack(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            if (qGray(line[x]) > 16) return false;
    }
    return true;
}

/// A key as X11 and Wayland deliver it: the native scan code is the evdev code + 8.
void sendKey(QWidget& widget, Qt::Key key, uint32_t evdev) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, Qt::NoModifier, evdev + 8, 0, 0);
        QApplication::sendEvent(&widget, &event);
    }
}

/// QEMU started directly, with the display options the engine uses, on the menu test guest.
class GuestDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = test_guests::unavailableReason())
            GTEST_SKIP() << reason->toStdString();
        const auto firmware = FirmwareLocator().find("x86_64", "pc-q35-7.2");
        if (!firmware) GTEST_SKIP() << "no EFI firmware for QEMU";
        ASSERT_TRUE(QFile::copy(firmware->nvramTemplatePath, folder.filePath("vars.fd")));
        QFile(folder.filePath("vars.fd")).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        socket = folder.filePath("spice.sock");
        qemu.setProcessChannelMode(QProcess::ForwardedChannels);
        qemu.start("qemu-system-x86_64",
                   {"-nodefaults", "-no-user-config", "-machine", "q35", "-accel", "tcg",
                    "-m", "256", "-display", "none",
                    "-drive", "if=pflash,format=raw,readonly=on,file=" + firmware->executablePath,
                    "-drive", "if=pflash,format=raw,file=" + folder.filePath("vars.fd"),
                    "-drive", "media=cdrom,readonly=on,file=" + test_guests::menuISO(),
                    "-device", "virtio-vga", "-device", "qemu-xhci", "-device", "usb-kbd",
                    "-device", "usb-tablet",
                    "-spice", "unix=on,addr=" + socket +
                                  ",disable-ticketing=on,image-compression=off,gl=off,"
                                  "agent-mouse=off",
                    "-device", "virtio-serial-pci",
                    "-chardev", "spicevmc,id=vdagent,name=vdagent",
                    "-device", "virtserialport,chardev=vdagent,name=com.redhat.spice.0",
                    "-audiodev", "spice,id=sound", "-device", "ich9-intel-hda",
                    "-device", "hda-output,audiodev=sound"});
        ASSERT_TRUE(qemu.waitForStarted());
    }

    void TearDown() override {
        if (qemu.state() != QProcess::NotRunning) {
            qemu.kill();
            qemu.waitForFinished();
        }
    }

    QTemporaryDir folder;
    QString socket;
    QProcess qemu;
};

}  // namespace

TEST_F(GuestDisplayTest, ShowsTheGuestAndPassesKeysToIt) {
    VirtualMachineView view;
    view.resize(800, 600);
    view.show();
    QSignalSpy firstFrame(&view, &VirtualMachineView::firstFrameShown);
    view.showDisplay(socket);  // QEMU may not have made the socket yet: the view retries

    // The firmware's and GRUB's first pictures can be black; wait for the menu's text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !allBlack(view.grab().toImage()); },
                                kFirstFrameTimeout));
    EXPECT_TRUE(QTest::qWaitFor([&] { return firstFrame.count() == 1; }, 1000));
    EXPECT_TRUE(view.hasFrame());
    // Let the menu settle, then move its highlight.
    QTest::qWait(3000);
    const QImage menu = view.grab().toImage();

    view.setFocus();
    sendKey(view, Qt::Key_Down, KEY_DOWN);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.grab().toImage() != menu; }, kKeyTimeout))
        << "the highlight did not move";

    view.clearDisplay();
    EXPECT_FALSE(view.hasFrame());
    EXPECT_TRUE(allBlack(view.grab().toImage()));
}
