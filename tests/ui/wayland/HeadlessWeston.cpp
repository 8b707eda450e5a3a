/*
 * Runs weston as a child process inside a private temporary runtime folder and takes pictures of
 * its output. start() must succeed before screenshot() is useful, because the screenshooter
 * reaches the compositor through the same folder and socket name. Failures come back as a text
 * from start() and as a null image from screenshot(). The destructor stops the process.
 */
#include "HeadlessWeston.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <wayland-client-core.h>

namespace {

// Both limits are in milliseconds.
constexpr int kStartTimeout = 20'000;
constexpr int kScreenshotTimeout = 20'000;

/// A client can connect and the compositor answers it.
bool acceptsClients(const QString& socketPath) {
    // The full socket path is passed, so libwayland does not look at this process's own
    // XDG_RUNTIME_DIR.
    wl_display* display = wl_display_connect(QFile::encodeName(socketPath).constData());
    if (!display) return false;
    // A roundtrip blocks until the server has handled the request and gives -1 on error, which
    // proves more than the connection alone.
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_display_disconnect(display);
    return answered;
}

}  // namespace

// Asks weston to end, and kills it after 5 seconds. Waiting here matters because the runtime
// folder holding its socket and log is removed right afterwards, with the members.
HeadlessWeston::~HeadlessWeston() {
    if (m_weston.state() == QProcess::NotRunning) return;
    m_weston.terminate();
    if (!m_weston.waitForFinished(5000)) {
        m_weston.kill();
        m_weston.waitForFinished();
    }
}

std::optional<QString> HeadlessWeston::start(int width, int height) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("weston"));
    if (program.isEmpty()) return QStringLiteral("weston is not installed");
    if (!m_runtime.isValid()) return QStringLiteral("no temporary folder");
    // The XDG rules require a runtime folder that only its owner can access, mode 0700.
    QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_socketName = QStringLiteral("wayland-test");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    // Without these two variables weston sees nothing of a desktop session the tests may have been
    // started from.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("DISPLAY"));
    m_weston.setProcessEnvironment(environment);
    // Merging sends error output to the log file too, and that log becomes the failure text below.
    m_weston.setProcessChannelMode(QProcess::MergedChannels);
    m_weston.setStandardOutputFile(m_runtime.filePath(QStringLiteral("weston.log")));
    // --debug offers the screenshooter; the pixman renderer makes there be something to read.
    m_weston.start(program, {QStringLiteral("--backend=headless-backend.so"),
                             QStringLiteral("--socket=") + m_socketName,
                             QStringLiteral("--width=%1").arg(width),
                             QStringLiteral("--height=%1").arg(height),
                             QStringLiteral("--use-pixman"), QStringLiteral("--debug"),
                             QStringLiteral("--idle-time=0"), QStringLiteral("--no-config")});
    if (!m_weston.waitForStarted()) return QStringLiteral("weston cannot be started");

    const QString socket = m_runtime.filePath(m_socketName);
    const QDeadlineTimer deadline(kStartTimeout);
    while (!deadline.hasExpired()) {
        if (m_weston.state() == QProcess::NotRunning) break;
        // The socket file can exist before weston answers, so a real client connection decides.
        // Until then the loop retries about every 50 ms, for up to 20 seconds.
        if (QFile::exists(socket) && acceptsClients(socket)) return std::nullopt;
        QTest::qWait(50);
    }
    QFile log(m_runtime.filePath(QStringLiteral("weston.log")));
    log.open(QIODevice::ReadOnly);
    return QStringLiteral("weston did not come up:\n") + QString::fromLocal8Bit(log.readAll());
}

QImage HeadlessWeston::screenshot() {
    // The screenshooter writes into its working directory. A fresh folder for each call means that
    // a PNG found there belongs to this shot.
    QTemporaryDir folder(m_runtime.filePath(QStringLiteral("shot-XXXXXX")));
    QProcess shooter;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), m_socketName);
    shooter.setProcessEnvironment(environment);
    shooter.setWorkingDirectory(folder.path());
    shooter.setProcessChannelMode(QProcess::ForwardedChannels);
    shooter.start(QStringLiteral("weston-screenshooter"), {});
    if (!shooter.waitForStarted()) return {};
    // The compositor answers after its next repaint, which may wait on our own client.
    if (!QTest::qWaitFor([&] { return shooter.state() == QProcess::NotRunning; },
                         kScreenshotTimeout)) {
        shooter.kill();
        shooter.waitForFinished();
        return {};
    }
    const QStringList pictures =
        QDir(folder.path()).entryList({QStringLiteral("*.png")}, QDir::Files);
    if (pictures.isEmpty()) return {};
    // The picture is loaded into memory here, before the folder is deleted on return.
    return QImage(folder.filePath(pictures.first()));
}
