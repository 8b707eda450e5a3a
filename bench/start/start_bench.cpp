// Times a machine's start, from VMInstance::start() to the running state, against spawning
// QEMU by hand with the very argument vector the engine used and sending `cont` over QMP, in
// one process, alternating. Last line: "start ratio: X.XX" (engine median ÷ by-hand median).
#include "TestMachines.h"
#include "library/VMLibrary.h"
#include "runtime/VMInstance.h"
#include "runtime/qemu/QemuEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int rounds = 9;
// The limit holds for a single wait, not for the whole run.
constexpr int timeoutMs = 120'000;

// Turns the event loop between checks, because process and socket notifications arrive through it
// and a plain sleep would hold them back. The condition is tested before the time, so one that
// already holds returns true without handling any events.
bool waitUntil(const std::function<bool()>& reached, int timeout = timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!reached()) {
        if (timer.elapsed() > timeout) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // With nine samples this is index 4, the middle one; an even count would give the upper of the
    // two middle values. The vector must not be empty. Sorting works on the by-value copy, so the
    // caller's order stays.
    return samples[samples.size() / 2];
}

[[noreturn]] void fail(const QString& what) {
    std::fprintf(stderr, "start bench: %s\n", qPrintable(what));
    std::exit(1);
}

// Carries the engine's time together with what startByHand needs to repeat the same spawn. The
// strings are held by value, so they outlive the instance they came from.
struct EngineRun {
    double milliseconds;
    QString program;
    QStringList arguments;
    QString runtimeDirectory;
};

EngineRun startThroughTheEngine(const VMListing& listing, QemuEngine& engine) {
    VMInstance instance(listing, engine);
    QElapsedTimer timer;
    timer.start();
    instance.start();
    // Waits for the state to leave starting, whatever comes next, so a failed start is reported at
    // once by the check below instead of running into the timeout. This relies on start() having
    // set the state before it returns.
    if (!waitUntil([&] { return !(instance.state() == VMRunState::starting()); })) {
        fail("the engine's start did not complete");
    }
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    if (!(instance.state() == VMRunState::running())) fail(debugDescription(instance.state()));
    const auto& machine = dynamic_cast<QemuVirtualMachine&>(*instance.virtualMachine());
    // Taken while the machine is still running, before forceStop below ends it.
    EngineRun run{elapsed, machine.program(), machine.arguments(), machine.runtimeDirectoryPath()};
    instance.forceStop();
    // The next start uses the same machine, so this one has to be over before the function
    // returns.
    if (!waitUntil([&] { return !instance.state().isActive(); })) fail("the engine's stop hung");
    return run;
}

/// What a person would do: listen where the arguments say, spawn QEMU, greet, `cont`.
double startByHand(const EngineRun& run) {
    // The arguments name the engine's runtime directory, gone since its machine ended.
    if (!QDir().mkpath(run.runtimeDirectory)) fail("cannot recreate " + run.runtimeDirectory);
    QLocalServer server;
    QProcess qemu;
    qemu.setProgram(run.program);
    qemu.setArguments(run.arguments);
    qemu.setStandardOutputFile(QProcess::nullDevice());
    qemu.setStandardErrorFile(QProcess::nullDevice());

    QElapsedTimer timer;
    timer.start();
    // QEMU is the side that connects, so the socket must be listening before the process starts.
    // Listening is part of the measured time; recreating the directory is not.
    if (!server.listen(run.runtimeDirectory + "/qmp.sock")) fail(server.errorString());
    qemu.start();
    if (!waitUntil([&] { return server.hasPendingConnections(); })) fail("QEMU did not connect");
    QLocalSocket* socket = server.nextPendingConnection();
    // Two replies are expected: the first answers qmp_capabilities and releases cont, the second
    // answers cont and ends the measurement. Events carry neither "return" nor "error" and are not
    // counted.
    int repliesSeen = 0;
    bool greeted = false;
    QObject::connect(socket, &QLocalSocket::readyRead, [&] {
        // One readyRead may bring several messages or part of one; an unfinished line stays
        // buffered until the rest arrives.
        while (socket->canReadLine()) {
            const QJsonObject message = QJsonDocument::fromJson(socket->readLine()).object();
            // QMP accepts other commands only after its greeting has been answered with
            // qmp_capabilities, so cont cannot be sent straight away.
            if (message.contains("QMP")) {
                greeted = true;
                socket->write("{\"execute\":\"qmp_capabilities\"}\n");
            } else if (message.contains("return") || message.contains("error")) {
                if (++repliesSeen == 1) socket->write("{\"execute\":\"cont\"}\n");
            }
        }
    });
    if (!waitUntil([&] { return repliesSeen == 2; }) || !greeted) fail("QEMU did not answer cont");
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;

    socket->write("{\"execute\":\"quit\"}\n");
    // Runs after the time was taken, so a slow exit does not count. The directory is removed once
    // QEMU has been waited for.
    if (!waitUntil([&] { return qemu.state() == QProcess::NotRunning; })) qemu.kill();
    qemu.waitForFinished();
    QDir(run.runtimeDirectory).removeRecursively();
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    VMListing listing;
    try {
        listing = test_machines::makeMachine(
            folder.path(), test_machines::linuxMetadata("Bench", std::nullopt, false));
    } catch (const Error& error) {
        fail(error.localizedDescription());
    }
    QemuEngine engine;

    // One start first, unmeasured: the first build makes the machine's identity files.
    startThroughTheEngine(listing, engine);
    std::vector<double> viaEngine, byHand;
    for (int i = 0; i < rounds; ++i) {
        // The by-hand start gets the arguments of the engine start just before it, so both halves
        // of a round launch the same command.
        const EngineRun run = startThroughTheEngine(listing, engine);
        viaEngine.push_back(run.milliseconds);
        byHand.push_back(startByHand(run));
    }
    const double engineMedian = median(viaEngine), handMedian = median(byHand);
    std::printf("start to running through the engine: %.1f ms (median of %d)\n", engineMedian,
                rounds);
    std::printf("QEMU spawned by hand with the same arguments, then cont: %.1f ms (median of %d)\n",
                handMedian, rounds);
    // Above 1 the engine is slower: 220 ms against 200 ms prints 1.10.
    std::printf("start ratio: %.2f\n", engineMedian / handMedian);
    return 0;
}
