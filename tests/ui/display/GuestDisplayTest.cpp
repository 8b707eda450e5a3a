// The display widget against a real QEMU (TCG here): slow, so few, with generous time-outs.
#include "CountingRelay.h"
#include "Drops.h"
#include "GuestPictures.h"
#include "TestGuests.h"
#include "TestMachines.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/FirmwareLocator.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/display/FileCopyPanel.h"
#include "ui/display/VirtualMachineView.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

constexpr int kFirstFrameTimeout = 180'000;
constexpr int kKeyTimeout = 60'000;

// What the view gave the window system. grab() paints the whole view afresh from the guest's
// picture; this is up to date only where the view repainted what the guest changed.
QImage onScreen(QWidget& view) { return view.screen()->grabWindow(view.winId()).toImage(); }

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

    /// Shows the GRUB menu guest in a view and moves its highlight with a key. With
    /// `displayFirst`, every connection after the main and display channels' found the
    /// display's picture there already.
    void showGuestAndPassKeys(bool displayFirst);

    std::optional<Firmware> firmware;
    QTemporaryDir folder;
    QString socket;
    QProcess qemu;
};

using GuestDisplayTest = QemuGuestTest;

}  // namespace

namespace {

/// The warnings the display module gave while one lives.
class DisplayWarnings {
public:
    DisplayWarnings() { s_previous = qInstallMessageHandler(&DisplayWarnings::handle); }
    ~DisplayWarnings() { qInstallMessageHandler(s_previous); }
    /// Whether the module left the display to the library at any point.
    static bool leftToLibrary() { return s_leftToLibrary; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("shown by the SPICE client library")))
            s_leftToLibrary = true;
        if (s_previous) s_previous(type, context, text);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline bool s_leftToLibrary = false;
};

}  // namespace

// The guest's picture through either reader of the display channel: the module's own, and the
// library's, which takes over whenever the module meets something it does not draw.
TEST_F(GuestDisplayTest, ShowsTheGuestAndPassesKeysToIt) {
    for (const bool library : {false, true}) {
        SCOPED_TRACE(library ? "the library reads the display" : "the module reads the display");
        if (library) qputenv("HALVERN_SPICE_DISPLAY", "library");
        const DisplayWarnings warnings;
        showGuestAndPassKeys(!library);
        qunsetenv("HALVERN_SPICE_DISPLAY");
        if (!library) {
            EXPECT_FALSE(DisplayWarnings::leftToLibrary());
        }
        if (HasFatalFailure()) return;
        qemu.kill();
        qemu.waitForFinished();
        QFile::remove(socket);
        QFile::remove(folder.filePath("vars.fd"));
    }
}

void QemuGuestTest::showGuestAndPassKeys(bool displayFirst) {
    startQemu({"-drive", "media=cdrom,readonly=on,file=" + test_guests::menuISO()}, "256");
    VirtualMachineView view;
    view.resize(800, 600);
    view.show();
    QSignalSpy firstFrame(&view, &VirtualMachineView::firstFrameShown);
    // Through a relay that notes, for each connection the view makes, whether its picture was
    // there by then. QEMU links one channel at a time, a few milliseconds of key-making each:
    // the cursor's and the keyboard's should not hold the picture back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, kFirstFrameTimeout));
    CountingRelay relay(folder.filePath("relay.sock"), socket);
    QList<bool> pictureAtConnection;
    relay.setConnectionObserver([&] { pictureAtConnection << view.hasFrame(); });
    view.showDisplay(relay.path());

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
    // Main, display, cursor and keyboard at least.
    ASSERT_GE(pictureAtConnection.size(), 4);
    if (displayFirst) {
        EXPECT_FALSE(pictureAtConnection.mid(0, 2).contains(true));
        EXPECT_FALSE(pictureAtConnection.mid(2).contains(false))
            << "a channel connected before the display's picture";
    }

    // At 1:1 the view copies the guest's changed pixels into the window itself.
    view.resize(view.frameSize());
    highlight = guest_pictures::menuHighlightTop(view.grab().toImage());
    ASSERT_TRUE(highlight);
    view.setFocus();
    sendKey(view, Qt::Key_Down, KEY_DOWN);
    std::optional<int> moved;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            moved = guest_pictures::menuHighlightTop(onScreen(view));
            return moved && *moved > *highlight;
        },
        kKeyTimeout))
        << "the highlight did not move down on screen";
    // The guest leaves its pixels' top byte 0: on screen they are opaque all the same.
    // (The bytes themselves: pixel() of an RGB32 image says opaque whatever they are.)
    const QImage shown = onScreen(view);
    int transparent = 0;
    for (int y = 0; y < shown.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(shown.constScanLine(y));
        for (int x = 0; x < shown.width(); ++x) transparent += (line[x] >> 24) != 0xff;
    }
    EXPECT_EQ(transparent, 0) << "of " << shown.width() * shown.height() << " pixels";

    view.clearDisplay();
    EXPECT_FALSE(view.hasFrame());
    EXPECT_FALSE(guest_pictures::showsSomething(view.grab().toImage()));
}

namespace {

constexpr int kAgentTimeout = 600'000;
constexpr int kStateTimeout = 300'000;

/// A Linux guest running the SPICE agent under Xvfb, with a serial log of what it sees, run by
/// the engine as a machine of a library booting the guest's ISO. QEMU is reached through a
/// wrapper that adds the serial log to the command line the engine makes, so the machine
/// suspends and resumes as any other.
class GuestAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = test_guests::unavailableReason())
            GTEST_SKIP() << reason->toStdString();
        QProcess make;
        make.setProcessChannelMode(QProcess::MergedChannels);
        make.start("bash", {HALVERN_AGENT_GUEST_SCRIPT, HALVERN_AGENT_GUEST_DIR});
        ASSERT_TRUE(make.waitForFinished(600'000));
        if (make.exitCode() == 3) GTEST_SKIP() << "Debian's packages cannot be downloaded here";
        ASSERT_EQ(make.exitCode(), 0) << make.readAll().toStdString();

        const QString qemu = QStandardPaths::findExecutable("qemu-system-x86_64");
        ASSERT_FALSE(qemu.isEmpty());
        serialLog = folder.filePath("serial.log");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder.path()));
        qputenv("HALVERN_TEST_QEMU", QFile::encodeName(qemu));
        qputenv("HALVERN_TEST_SERIAL", QFile::encodeName(serialLog));
        ASSERT_TRUE(QDir(folder.path()).mkpath("bin"));
        QFile wrapper(folder.filePath("bin/qemu-system-x86_64"));
        ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
        // Appended to the same command line on every start, the resume's included; the log
        // is appended to, so a resumed guest's lines follow its earlier ones.
        wrapper.write(R"(#!/bin/sh
exec "$HALVERN_TEST_QEMU" "$@" \
  -chardev "file,id=guestlog,path=$HALVERN_TEST_SERIAL,append=on" -serial chardev:guestlog
)");
        wrapper.close();
        wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        VMMetadata metadata =
            test_machines::linuxMetadata("Agent guest", HALVERN_AGENT_GUEST_DIR "/agent.iso");
        metadata.memorySizeInBytes = uint64_t{1} << 30;
        listing = test_machines::makeMachine(folder.path(), metadata);
        QemuEngine::Options options;
        options.emulatorSearchPaths = {folder.filePath("bin")};
        engine.emplace(options);
        runner.emplace(*engine);
        instance = runner->instance(listing);
    }

    void TearDown() override {
        if (!instance || !instance->state().isActive()) return;
        instance->forceStop();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !instance->state().isActive(); }, kStateTimeout));
    }

    /// Starts (or resumes) the machine and shows its display in `view`.
    bool startIn(VirtualMachineView& view) {
        instance->start();
        if (!instance->virtualMachine()) return false;
        view.setVirtualMachine(instance->virtualMachine().get());
        static_cast<void>(QTest::qWaitFor(
            [&] { return !(instance->state() == VMRunState::starting()); }, kStateTimeout));
        return instance->state() == VMRunState::running();
    }

    QString serial() const {
        QFile file(serialLog);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    /// Waits for `text` on the serial log after its first `from` characters.
    bool waitForSerial(const QString& text, int timeout, qsizetype from = 0) const {
        return QTest::qWaitFor([&] { return serial().indexOf(text, from) >= 0; }, timeout);
    }

    QTemporaryDir folder;
    QTemporaryDir runtimeFolder{"/tmp/hv-run-XXXXXX"};
    QString serialLog;
    VMListing listing;
    std::optional<QemuEngine> engine;
    std::optional<VMRunner> runner;
    std::shared_ptr<VMInstance> instance;
};

}  // namespace

namespace {

QString md5Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

}  // namespace

// One boot for everything the agent carries: each boot costs minutes under TCG.
TEST_F(GuestAgentTest, ClipboardPicturesFilesAndDisplayFollowTheViewAndAgainAfterAResume) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Copied before the guest's agent is up: the guest can paste it once it is.
    clipboard->setText(QStringLiteral("copied before the guest started"));
    VirtualMachineView view;
    view.resize(800, 600);
    view.show();
    QSignalSpy firstFrame(&view, &VirtualMachineView::firstFrameShown);
    ASSERT_TRUE(startIn(view)) << debugDescription(instance->state()).toStdString();

    // The firmware is on screen long before the guest's agent runs: files cannot go in yet.
    QFile early(folder.filePath("early.txt"));
    ASSERT_TRUE(early.open(QIODevice::WriteOnly));
    early.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstFrame.count() > 0; }, kFirstFrameTimeout));
    EXPECT_TRUE(drops::dropUrls(view, {QUrl::fromLocalFile(early.fileName())}));
    const auto* panel = view.findChild<FileCopyPanel*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->message().contains("SPICE agent (spice-vdagent)"))
        << panel->message().toStdString();

    ASSERT_TRUE(waitForSerial("GUEST-READY", kAgentTimeout)) << serial().toStdString();
    EXPECT_TRUE(waitForSerial("GUEST-CLIPBOARD-FIRST:copied before the guest started", 120'000))
        << serial().toStdString();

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

    // A picture copied on the desktop: the guest pastes it as PNG.
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter(&picture).fillRect(5, 5, 20, 10, Qt::darkMagenta);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    clipboard->setImage(picture);
    EXPECT_TRUE(waitForSerial("GUEST-PICTURE:" + md5Of(png), 120'000)) << serial().toStdString();

    // A picture copied in the guest: on the desktop's clipboard.
    clipboard->setText(QStringLiteral("put the guest's picture on the clipboard"));
    const QImage guestPicture =
        QImage(HALVERN_AGENT_GUEST_DIR "/guest-picture.png").convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(guestPicture.isNull());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return clipboard->image().convertToFormat(QImage::Format_RGB32) == guestPicture; },
        120'000))
        << serial().toStdString();

    // Suspended and resumed, the same guest (no second GUEST-READY) talks to the new client.
    instance->suspend();
    ASSERT_TRUE(QTest::qWaitFor([&] { return instance->state() == VMRunState::suspended(); },
                                kStateTimeout))
        << debugDescription(instance->state()).toStdString();
    const qsizetype resumedAt = serial().size();
    ASSERT_TRUE(startIn(view)) << debugDescription(instance->state()).toStdString();

    // Both ways at once: the guest answers "echo:…" by copying "echoed:…".
    clipboard->setText(QStringLiteral("echo:after the resume"));
    EXPECT_TRUE(waitForSerial("GUEST-CLIPBOARD:echo:after the resume", 120'000, resumedAt))
        << serial().mid(resumedAt).toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return clipboard->text() == QStringLiteral("echoed:after the resume"); }, 120'000))
        << serial().mid(resumedAt).toStdString();

    view.resize(900, 650);
    EXPECT_TRUE(waitForSerial("GUEST-MODE:900x650", 120'000, resumedAt))
        << serial().mid(resumedAt).toStdString();
    EXPECT_FALSE(serial().indexOf("GUEST-READY", resumedAt) >= 0) << "the guest booted afresh";

    // A file dropped on the display arrives in the guest's download folder, byte for byte,
    // with its name (comma and space included).
    QByteArray bytes(1 << 20, Qt::Uninitialized);
    QRandomGenerator(22).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    QFile file(folder.filePath("dropped file, 1.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    EXPECT_TRUE(drops::dropUrls(view, {QUrl::fromLocalFile(file.fileName())}));
    EXPECT_TRUE(
        panel->message().startsWith(QStringLiteral("Copying “dropped file, 1.bin” to the guest…")))
        << panel->message().toStdString();
    // The panel shows the result for a few seconds only: watch it first.
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->message().contains("arrived in the guest"); },
                                kAgentTimeout))
        << panel->message().toStdString();
    EXPECT_TRUE(
        waitForSerial("GUEST-FILES:" + md5Of(bytes) + "  dropped file, 1.bin;", 60'000, resumedAt))
        << serial().mid(resumedAt).toStdString();

    // A large copy stops at Cancel. (What the guest's agent does with the part it got is its
    // own affair: it removes it once the cancellation reaches it.)
    QFile large(folder.filePath("large.bin"));
    ASSERT_TRUE(large.open(QIODevice::WriteOnly));
    ASSERT_TRUE(large.resize(qint64{256} << 20));
    large.close();
    EXPECT_TRUE(drops::dropUrls(view, {QUrl::fromLocalFile(large.fileName())}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->message().contains(" of "); }, 120'000))
        << panel->message().toStdString();
    // Cancelled once part of it is in the guest's folder.
    EXPECT_TRUE(waitForSerial("  large.bin;", 120'000, resumedAt))
        << serial().mid(resumedAt).toStdString();
    auto* cancel = panel->findChild<QPushButton*>(QStringLiteral("fileCopyCancel"));
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(cancel->isVisible());
    cancel->click();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return panel->message().contains("was cancelled"); }, 120'000))
        << panel->message().toStdString();
    EXPECT_FALSE(cancel->isVisible());
}
