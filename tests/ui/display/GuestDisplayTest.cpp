// The display widget against a real QEMU (TCG here): slow, so few, with generous time-outs.
#include "GuestPictures.h"
#include "TestGuests.h"
#include "runtime/qemu/FirmwareLocator.h"
#include "ui/display/VirtualMachineView.h"

#include <QApplication>
#include <QClipboard>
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

/// A key as X11 and Wayland deliver it: the native scan code is the evdev code + 8.
void sendKey(QWidget& widget, Qt::Key key, uint32_t evdev) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, Qt::NoModifier, evdev + 8, 0, 0);
        QApplication::sendEvent(&widget, &event);
    }
}

/// QEMU started directly, with the display options the engine uses.
class QemuGuestTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = test_guests::unavailableReason())
            GTEST_SKIP() << reason->toStdString();
        firmware = FirmwareLocator().find("x86_64", "pc-q35-7.2");
        if (!firmware) GTEST_SKIP() << "no EFI firmware for QEMU";
    }

    void TearDown() override {
        if (qemu.state() != QProcess::NotRunning) {
            qemu.kill();
            qemu.waitForFinished();
        }
    }

    /// Starts QEMU with `boot` (what to boot) and the display, agent and sound devices.
    void startQemu(const QStringList& boot, const QString& memory) {
        ASSERT_TRUE(QFile::copy(firmware->nvramTemplatePath, folder.filePath("vars.fd")));
        QFile(folder.filePath("vars.fd")).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        socket = folder.filePath("spice.sock");
        qemu.setProcessChannelMode(QProcess::ForwardedChannels);
        qemu.start("qemu-system-x86_64",
                   QStringList{"-nodefaults",
                               "-no-user-config",
                               "-machine",
                               "q35",
                               "-accel",
                               "tcg",
                               "-m",
                               memory,
                               "-display",
                               "none",
                               "-drive",
                               "if=pflash,format=raw,readonly=on,file=" + firmware->executablePath,
                               "-drive",
                               "if=pflash,format=raw,file=" + folder.filePath("vars.fd"),
                               "-device",
                               "virtio-vga",
                               "-device",
                               "qemu-xhci",
                               "-device",
                               "usb-kbd",
                               "-device",
                               "usb-tablet",
                               "-spice",
                               "unix=on,addr=" + socket +
                                   ",disable-ticketing=on,image-compression=off,"
                                   "gl=off,agent-mouse=off",
                               "-device",
                               "virtio-serial-pci",
                               "-chardev",
                               "spicevmc,id=vdagent,name=vdagent",
                               "-device",
                               "virtserialport,chardev=vdagent,name=com.redhat.spice.0",
                               "-audiodev",
                               "spice,id=sound",
                               "-device",
                               "ich9-intel-hda",
                               "-device",
                               "hda-output,audiodev=sound"} +
                       boot);
        ASSERT_TRUE(qemu.waitForStarted());
    }

    std::optional<Firmware> firmware;
    QTemporaryDir folder;
    QString socket;
    QProcess qemu;
};

using GuestDisplayTest = QemuGuestTest;

}  // namespace

TEST_F(GuestDisplayTest, ShowsTheGuestAndPassesKeysToIt) {
    startQemu({"-drive", "media=cdrom,readonly=on,file=" + test_guests::menuISO()}, "256");
    VirtualMachineView view;
    view.resize(800, 600);
    view.show();
    QSignalSpy firstFrame(&view, &VirtualMachineView::firstFrameShown);
    view.showDisplay(socket);  // QEMU may not have made the socket yet: the view retries

    // QEMU's placeholder and the firmware come first: wait for GRUB's menu.
    std::optional<int> highlight;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            highlight = guest_pictures::menuHighlightTop(view.grab().toImage());
            return highlight.has_value();
        },
        kFirstFrameTimeout))
        << "no menu on screen";
    EXPECT_TRUE(QTest::qWaitFor([&] { return firstFrame.count() == 1; }, 1000));
    EXPECT_TRUE(view.hasFrame());

    view.setFocus();
    sendKey(view, Qt::Key_Down, KEY_DOWN);
    std::optional<int> moved;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            moved = guest_pictures::menuHighlightTop(view.grab().toImage());
            return moved && *moved > *highlight;
        },
        kKeyTimeout))
        << "the highlight did not move down";

    view.clearDisplay();
    EXPECT_FALSE(view.hasFrame());
    EXPECT_FALSE(guest_pictures::showsSomething(view.grab().toImage()));
}

namespace {

constexpr int kAgentTimeout = 600'000;

/// A Linux guest running the SPICE agent under Xvfb, with a serial log of what it sees.
class GuestAgentTest : public QemuGuestTest {
protected:
    void SetUp() override {
        QemuGuestTest::SetUp();
        if (IsSkipped()) return;
        QProcess make;
        make.setProcessChannelMode(QProcess::MergedChannels);
        make.start("bash", {HALVERN_AGENT_GUEST_SCRIPT, HALVERN_AGENT_GUEST_DIR});
        ASSERT_TRUE(make.waitForFinished(600'000));
        if (make.exitCode() == 3) GTEST_SKIP() << "Debian's packages cannot be downloaded here";
        ASSERT_EQ(make.exitCode(), 0) << make.readAll().toStdString();
        serialLog = folder.filePath("serial.log");
        startQemu({"-kernel", HALVERN_AGENT_GUEST_DIR "/vmlinuz", "-initrd",
                   HALVERN_AGENT_GUEST_DIR "/initrd.gz", "-append", "console=ttyS0 quiet",
                   "-serial", "file:" + serialLog},
                  "1024");
    }

    QString serial() const {
        QFile file(serialLog);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    bool waitForSerial(const QString& text, int timeout) const {
        return QTest::qWaitFor([&] { return serial().contains(text); }, timeout);
    }

    QString serialLog;
};

}  // namespace

TEST_F(GuestAgentTest, ClipboardTravelsBothWaysAndTheDisplayFollowsTheView) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    VirtualMachineView view;
    view.resize(800, 600);
    view.show();
    view.showDisplay(socket);
    ASSERT_TRUE(waitForSerial("GUEST-READY", kAgentTimeout)) << serial().toStdString();

    // Copied in the guest: on the desktop's clipboard.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return clipboard->text() == QStringLiteral("copied in the guest"); }, 120'000))
        << serial().toStdString();

    // Copied on the desktop: pasted in the guest.
    clipboard->setText(QStringLiteral("copied on the desktop – ünïcode"));
    EXPECT_TRUE(waitForSerial("GUEST-CLIPBOARD:copied on the desktop – ünïcode", 120'000))
        << serial().toStdString();

    // The view's size in device pixels reaches the guest: its GPU now prefers that mode.
    view.setAutomaticallyReconfiguresDisplay(true);
    view.resize(1000, 700);
    EXPECT_TRUE(waitForSerial("GUEST-MODE:1000x700", 120'000)) << serial().toStdString();
}
