// Display cost: CPU seconds per minute of our display widget against remote-viewer (virt-viewer),
// each connected in turn (several rounds) to the same running guest, which redraws its whole
// screen without pause, and the CPU seconds each spends per gigabyte of picture it was sent;
// the time from Start to the first frame on screen (QEMU's own placeholder picture counts) and
// to the guest's GRUB menu on screen; and, side by side on the same running menu guest, the time
// from a viewer connecting to the guest's picture on screen, for our viewer and for
// remote-viewer in turn. Run under an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/display/halvern_bench_display
// Options: --seconds N (each viewer's measuring time, default 60), --rounds N (turns, default 3),
// --starts N (default 3), --frames N (side-by-side turns of each viewer, default 5).
// The last line is "display cpu ratio (per byte received): X.XX" (ours ÷ remote-viewer's); the
// one before it "first frame ratio: X.XX" (ours ÷ remote-viewer's, from connecting).

#include "GuestPictures.h"
#include "TestGuests.h"
#include "TestMachines.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/display/VirtualMachineView.h"

#include "CountingRelay.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// GRUB prints two different lines for ever: every new line scrolls the whole screen and every
// row changes, so the guest sends full-screen updates without pause.
const char* kBusyGuest = R"(insmod all_video
insmod gfxterm
set gfxmode=1024x768
terminal_output gfxterm
set pager=0
while true; do
  echo "################################################################################################################################"
  echo "   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   .   ."
done
)";

constexpr QSize kViewerSize(1024, 768);

void fail(const QString& message) {
    std::fprintf(stderr, "display benchmark: %s\n", qPrintable(message));
    std::exit(1);
}

/// User + system CPU time of a process so far, in seconds.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

/// Our widget alone in a process, as a viewer: the child side of the measurement.
int runViewer(const QString& socket) {
    VirtualMachineView view;
    view.resize(kViewerSize);
    view.setWindowTitle(QStringLiteral("Halvern display benchmark"));
    view.show();
    QObject::connect(&view, &VirtualMachineView::firstFrameShown, [] {
        std::printf("first frame\n");
        std::fflush(stdout);
    });
    view.showDisplay(socket);
    return QApplication::exec();
}

struct Measurement {
    double cpuSeconds = 0;
    double guestCpuSeconds = 0;
    double megabytes = 0;
    double seconds = 0;

    double cpuPerMinute() const { return cpuSeconds * 60 / seconds; }
    double guestCpuPerMinute() const { return guestCpuSeconds * 60 / seconds; }
    double megabytesPerMinute() const { return megabytes * 60 / seconds; }
    /// CPU seconds per gigabyte of picture received.
    double cpuPerGigabyte() const { return cpuSeconds * 1000 / megabytes; }
};

/// Starts a viewer on the relay, lets it settle, then adds its CPU time, the guest's and the
/// bytes it was sent over `seconds` to `total`.
void measure(const QString& program, const QStringList& arguments, const CountingRelay& relay,
             qint64 guestPid, int seconds, bool waitsForFirstFrame, Measurement& total) {
    QProcess viewer;
    viewer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    viewer.start(program, arguments);
    if (!viewer.waitForStarted()) fail(program + QStringLiteral(" does not start"));
    if (waitsForFirstFrame) {
        if (!QTest::qWaitFor([&] { return viewer.readAllStandardOutput().contains("first frame"); },
                             60'000)) {
            fail(QStringLiteral("no first frame from our viewer"));
        }
    }
    QTest::qWait(5000);  // connected, first full picture drawn
    const double viewerBefore = cpuSeconds(viewer.processId());
    const double guestBefore = cpuSeconds(guestPid);
    const qint64 bytesBefore = relay.bytesToViewer();
    QTest::qWait(seconds * 1000);
    const double viewerAfter = cpuSeconds(viewer.processId());
    const double guestAfter = cpuSeconds(guestPid);
    const qint64 bytesAfter = relay.bytesToViewer();
    if (viewer.state() != QProcess::Running) fail(program + QStringLiteral(" ended early"));
    viewer.kill();
    viewer.waitForFinished();
    QTest::qWait(1000);  // the guest's SPICE server lets go of the client
    total.cpuSeconds += viewerAfter - viewerBefore;
    total.guestCpuSeconds += guestAfter - guestBefore;
    total.megabytes += double(bytesAfter - bytesBefore) / 1e6;
    total.seconds += seconds;
}

void report(const char* who, const Measurement& m) {
    std::printf("%s: %.2f CPU s/min, %.0f MB/min received, %.2f CPU s/GB (guest %.1f CPU s/min)\n",
                who, m.cpuPerMinute(), m.megabytesPerMinute(), m.cpuPerGigabyte(),
                m.guestCpuPerMinute());
}

bool waitForState(VMInstance& instance, const VMRunState& state, int timeout) {
    return QTest::qWaitFor([&] { return instance.state() == state; }, timeout);
}

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// A relay with an event loop of its own that notes when a viewer first connects. On the main
/// thread it would hold a viewer's first picture back while the benchmark grabs the screen.
class ConnectTimingRelay : public QThread {
public:
    ConnectTimingRelay(QString listenPath, QString guestSocketPath)
        : m_listenPath(std::move(listenPath)), m_guestSocketPath(std::move(guestSocketPath)) {
        start();
        m_listening.acquire();
    }
    ~ConnectTimingRelay() override {
        quit();
        wait();
    }

    QString path() const { return m_listenPath; }
    void forgetConnection() { m_firstConnectionNs = -1; }
    /// Steady-clock nanoseconds of the first connection since forgetConnection(); -1 if none.
    qint64 firstConnectionNs() const { return m_firstConnectionNs; }

protected:
    void run() override {
        CountingRelay relay(m_listenPath, m_guestSocketPath);
        relay.setConnectionObserver([this] {
            qint64 none = -1;
            m_firstConnectionNs.compare_exchange_strong(none, nowNs());
        });
        m_listening.release();
        exec();
    }

private:
    QString m_listenPath;
    QString m_guestSocketPath;
    QSemaphore m_listening;
    std::atomic<qint64> m_firstConnectionNs{-1};
};

/// Whether the screen shows the menu guest's own picture: the menu's highlight, a band one text
/// line high, light across most of the guest's width, with dark rows right above and below.
/// A viewer's menu and tool bars are light too, but taller and with no dark rows above them
/// (the backdrop behind the windows is black, so rows beside a window count as dark).
bool showsGuestMenu(const QImage& screen, int guestWidth) {
    const QImage rgb = screen.convertToFormat(QImage::Format_RGB32);
    const int needed = guestWidth * 6 / 10;
    enum class Row { light, dark, other };
    std::vector<Row> rows(rgb.height());
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        int light = 0;
        int dark = 0;
        for (int x = 0; x < rgb.width(); ++x) {
            const int gray = qGray(line[x]);
            light += gray >= 120;
            dark += gray < 60;
        }
        rows[y] = light >= needed ? Row::light : dark >= needed ? Row::dark : Row::other;
    }
    constexpr int kMargin = 3;
    for (int y = 0; y < rgb.height();) {
        if (rows[y] != Row::light) {
            ++y;
            continue;
        }
        int end = y;
        while (end < rgb.height() && rows[end] == Row::light) ++end;
        const int height = end - y;
        bool framed = height >= 5 && height <= 40 && y >= kMargin && end + kMargin <= rgb.height();
        for (int i = 1; framed && i <= kMargin; ++i)
            framed = rows[y - i] == Row::dark && rows[end + i - 1] == Row::dark;
        if (framed) return true;
        y = end;
    }
    return false;
}

struct FirstFrame {
    double fromConnectingMs = 0;
    double fromLaunchMs = 0;
};

/// Launches a viewer on the relay and watches the whole screen until the guest's picture is
/// on it. The time taken is that of the end of the grab that first shows it, so each figure is
/// late by at most one grab (their mean duration goes to `grabMs`).
FirstFrame timeFirstFrame(const QString& program, const QStringList& arguments,
                          ConnectTimingRelay& relay, int guestWidth, std::vector<double>& grabMs) {
    QScreen* screen = QGuiApplication::primaryScreen();
    relay.forgetConnection();
    QProcess viewer;
    viewer.setStandardOutputFile(QProcess::nullDevice());
    viewer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 launched = nowNs();
    viewer.start(program, arguments);
    if (!viewer.waitForStarted()) fail(program + QStringLiteral(" does not start"));
    qint64 shown = -1;
    while (nowNs() - launched < 60'000'000'000LL) {
        const qint64 before = nowNs();
        const QImage picture = screen->grabWindow(0).toImage();
        const qint64 after = nowNs();
        grabMs.push_back(double(after - before) / 1e6);
        if (showsGuestMenu(picture, guestWidth)) {
            shown = after;
            break;
        }
        QCoreApplication::processEvents();
        if (viewer.state() != QProcess::Running) fail(program + QStringLiteral(" ended early"));
    }
    if (shown < 0) fail(program + QStringLiteral(": no guest picture on screen"));
    const qint64 connected = relay.firstConnectionNs();
    if (connected < 0) fail(program + QStringLiteral(" showed the guest without connecting"));
    viewer.kill();
    viewer.waitForFinished();
    // Gone from the screen, and the guest's SPICE server has let go of the client.
    if (!QTest::qWaitFor(
            [&] { return !showsGuestMenu(screen->grabWindow(0).toImage(), guestWidth); }, 10'000))
        fail(program + QStringLiteral(": its picture stays on screen after it ended"));
    QTest::qWait(1000);
    return {double(shown - connected) / 1e6, double(shown - launched) / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"viewer", "Internal: show the display of a SPICE socket.", "socket"});
    parser.addOption({"seconds", "CPU measurement time of each viewer.", "seconds", "60"});
    parser.addOption({"rounds", "Turns each viewer takes within that time.", "count", "3"});
    parser.addOption({"starts", "Number of Start-to-first-frame runs.", "count", "3"});
    parser.addOption({"frames", "Side-by-side first-frame turns of each viewer.", "count", "5"});
    parser.addHelpOption();
    parser.process(app);
    if (parser.isSet("viewer")) return runViewer(parser.value("viewer"));

    const int seconds = std::max(5, parser.value("seconds").toInt());
    const int starts = std::max(1, parser.value("starts").toInt());
    const int rounds = std::max(1, parser.value("rounds").toInt());
    const int frameTurns = std::max(1, parser.value("frames").toInt());
    if (const auto reason = test_guests::unavailableReason()) fail(*reason);
    const QString remoteViewer = QStandardPaths::findExecutable("remote-viewer");
    if (remoteViewer.isEmpty()) fail("remote-viewer is not installed (Debian package virt-viewer)");

    QTemporaryDir folder;
    QTemporaryDir runtime(QStringLiteral("/tmp/hv-bench-XXXXXX"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString busyISO = folder.filePath(QStringLiteral("busy.iso"));
    test_guests::buildGrubISO(QString::fromLatin1(kBusyGuest), busyISO);
    VMMetadata metadata = test_machines::linuxMetadata(QStringLiteral("Busy guest"), busyISO);
    metadata.displayWidthInPixels = kViewerSize.width();
    metadata.displayHeightInPixels = kViewerSize.height();
    const VMListing listing = test_machines::makeMachine(folder.path(), metadata);
    VMMetadata menuMetadata = metadata;
    menuMetadata.name = QStringLiteral("Menu guest");
    menuMetadata.installerMediaPath = test_guests::menuISO();
    const VMListing menuListing = test_machines::makeMachine(folder.path(), menuMetadata);

    QemuEngine engine;
    VMRunner runner(engine);

    // Start to first frame: from start() to the first picture painted by the widget, and to
    // the guest's own picture (its boot menu) on screen.
    std::vector<qint64> firstFrames, menus;
    std::shared_ptr<VMInstance> menuGuest;  // the last run's, left at its menu
    for (int run = 0; run < starts; ++run) {
        runner.removeInstance(menuListing.bundle.url);
        const auto instance = runner.instance(menuListing);
        VirtualMachineView view;
        view.resize(kViewerSize);
        view.show();
        qint64 firstFrame = -1;
        QElapsedTimer clock;
        QObject::connect(&view, &VirtualMachineView::firstFrameShown,
                         [&] { firstFrame = clock.elapsed(); });
        clock.start();
        instance->start();  // makes the engine machine at once; QEMU starts from here
        view.setVirtualMachine(instance->virtualMachine().get());
        if (!QTest::qWaitFor(
                [&] { return guest_pictures::menuHighlightTop(view.grab().toImage()).has_value(); },
                180'000)) {
            fail("the guest's menu does not show");
        }
        menus.push_back(clock.elapsed());
        if (firstFrame < 0) fail("no first frame");
        firstFrames.push_back(firstFrame);
        std::printf("run %d: first frame %lld ms, guest menu %lld ms\n", run + 1,
                    static_cast<long long>(firstFrame), static_cast<long long>(menus.back()));
        if (run + 1 == starts) {
            menuGuest = instance;
            break;
        }
        instance->forceStop();
        if (!waitForState(*instance, VMRunState::stopped(), 60'000))
            fail("the guest does not stop");
    }
    std::sort(firstFrames.begin(), firstFrames.end());
    std::sort(menus.begin(), menus.end());
    std::printf(
        "start to first frame: median %lld ms; to the guest's menu: median %lld ms "
        "(%d runs)\n",
        static_cast<long long>(firstFrames[firstFrames.size() / 2]),
        static_cast<long long>(menus[menus.size() / 2]), starts);

    // Connecting to the first frame, side by side: each viewer in turn connects to the guest
    // already at its menu and the screen is watched until the menu is on it. A black backdrop
    // behind the viewers' windows keeps whatever the X server has as its background out of it.
    std::vector<double> oursFromConnecting, theirsFromConnecting, oursFromLaunch, theirsFromLaunch;
    std::vector<double> grabMs;
    {
        const auto& machine = dynamic_cast<const QemuVirtualMachine&>(*menuGuest->virtualMachine());
        ConnectTimingRelay relay(folder.filePath(QStringLiteral("frame-relay.sock")),
                                 machine.displaySocketPath());
        QWidget backdrop(nullptr, Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        backdrop.setAutoFillBackground(true);
        QPalette black = backdrop.palette();
        black.setColor(QPalette::Window, Qt::black);
        backdrop.setPalette(black);
        backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
        backdrop.show();
        if (!QTest::qWaitForWindowExposed(&backdrop)) fail("the backdrop does not show");
        QTest::qWait(1000);  // the Start runs' view has let go of the guest
        for (int turn = 0; turn < frameTurns; ++turn) {
            const FirstFrame ours =
                timeFirstFrame(QCoreApplication::applicationFilePath(), {"--viewer", relay.path()},
                               relay, kViewerSize.width(), grabMs);
            const FirstFrame theirs = timeFirstFrame(remoteViewer, {"spice+unix://" + relay.path()},
                                                     relay, kViewerSize.width(), grabMs);
            oursFromConnecting.push_back(ours.fromConnectingMs);
            theirsFromConnecting.push_back(theirs.fromConnectingMs);
            oursFromLaunch.push_back(ours.fromLaunchMs);
            theirsFromLaunch.push_back(theirs.fromLaunchMs);
            std::printf(
                "first frame turn %d: our display %.0f ms, remote-viewer %.0f ms from connecting "
                "(%.0f and %.0f ms from launching the process)\n",
                turn + 1, ours.fromConnectingMs, theirs.fromConnectingMs, ours.fromLaunchMs,
                theirs.fromLaunchMs);
        }
    }
    double grabTotal = 0;
    for (double ms : grabMs) grabTotal += ms;
    std::printf(
        "connecting to first frame, same running guest: our display median %.0f ms, "
        "remote-viewer median %.0f ms (from launching: %.0f and %.0f ms; %d turns each; the "
        "screen was grabbed every %.0f ms on average, which bounds how late each figure is)\n",
        median(oursFromConnecting), median(theirsFromConnecting), median(oursFromLaunch),
        median(theirsFromLaunch), frameTurns, grabTotal / double(grabMs.size()));
    menuGuest->forceStop();
    if (!waitForState(*menuGuest, VMRunState::stopped(), 60'000)) fail("the guest does not stop");
    menuGuest.reset();

    // CPU cost on a guest that redraws without pause, one viewer at a time.
    runner.removeInstance(listing.bundle.url);
    const auto instance = runner.instance(listing);
    instance->start();
    if (!waitForState(*instance, VMRunState::running(), 120'000)) fail("the guest does not start");
    QTest::qWait(15'000);  // past the firmware, GRUB scrolling
    const auto& machine = dynamic_cast<const QemuVirtualMachine&>(*instance->virtualMachine());
    const QString socket = machine.displaySocketPath();
    const qint64 guestPid = machine.processId();

    // Turn about, so that a guest that speeds up or slows down weighs on both alike.
    CountingRelay relay(folder.filePath(QStringLiteral("relay.sock")), socket);
    Measurement ours, theirs;
    const int roundSeconds = std::max(5, seconds / rounds);
    for (int round = 0; round < rounds; ++round) {
        measure(QCoreApplication::applicationFilePath(), {"--viewer", relay.path()}, relay,
                guestPid, roundSeconds, true, ours);
        measure(remoteViewer, {"spice+unix://" + relay.path()}, relay, guestPid, roundSeconds,
                false, theirs);
    }
    report("our display", ours);
    report("remote-viewer", theirs);

    instance->forceStop();
    waitForState(*instance, VMRunState::stopped(), 60'000);
    std::printf("CPU s/min ratio: %.2f\n", ours.cpuPerMinute() / theirs.cpuPerMinute());
    std::printf("first frame ratio: %.2f\n",
                median(oursFromConnecting) / median(theirsFromConnecting));
    std::printf("display cpu ratio (per byte received): %.2f\n",
                ours.cpuPerGigabyte() / theirs.cpuPerGigabyte());
    return 0;
}
