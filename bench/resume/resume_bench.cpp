// Times suspend and resume of a guest with 1 GiB of memory against its cold boot, in one
// process, alternating: a cold boot from start() to the guest's menu on screen, a suspend from
// suspend() to suspended, a resume from start() to running and to the same menu on screen.
// Last lines: "resume to screen ratio: X.XX" (resume to the menu on screen ÷ cold boot to it)
// and "resume ratio: X.XX" (resume to running ÷ cold boot to the menu on screen), of medians.
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include "GuestPictures.h"
#include "TestGuests.h"
#include "TestMachines.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/display/VirtualMachineView.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr uint64_t guestMemory = uint64_t{1} << 30;
constexpr int timeoutMs = 300'000;

[[noreturn]] void fail(const QString& what) {
    std::fprintf(stderr, "resume bench: %s\n", qPrintable(what));
    std::exit(1);
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

bool waitForKind(VMInstance& instance, VMRunState::Kind kind) {
    return QTest::qWaitFor([&] { return instance.state().kind() == kind; }, timeoutMs);
}

/// From start() to running, and to the guest's menu on screen, in milliseconds.
std::pair<double, double> startToMenu(VMInstance& instance) {
    VirtualMachineView view;
    view.resize(1280, 720);
    view.show();
    QElapsedTimer clock;
    clock.start();
    instance.start();
    if (!instance.virtualMachine()) fail(debugDescription(instance.state()));
    view.setVirtualMachine(instance.virtualMachine().get());
    double running = -1;
    const bool shown = QTest::qWaitFor(
        [&] {
            if (running < 0 && instance.state() == VMRunState::running())
                running = double(clock.nsecsElapsed()) / 1e6;
            if (instance.state().kind() == VMRunState::Kind::failed)
                fail(debugDescription(instance.state()));
            return guest_pictures::menuHighlightTop(view.grab().toImage()).has_value();
        },
        timeoutMs);
    if (!shown) fail("the guest's menu does not show");
    const double menu = double(clock.nsecsElapsed()) / 1e6;
    view.setVirtualMachine(nullptr);
    return {running, menu};
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"rounds", "Cold boots and suspend/resume cycles to time.", "count", "3"});
    parser.addHelpOption();
    parser.process(app);
    const int rounds = std::max(1, parser.value("rounds").toInt());
    if (const auto reason = test_guests::unavailableReason()) fail(*reason);

    QTemporaryDir folder;
    QTemporaryDir runtime(QStringLiteral("/tmp/hv-bench-XXXXXX"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    VMMetadata metadata =
        test_machines::linuxMetadata(QStringLiteral("Resume guest"), test_guests::menuISO());
    metadata.memorySizeInBytes = guestMemory;
    VMListing listing;
    try {
        listing = test_machines::makeMachine(folder.path(), metadata);
    } catch (const Error& error) {
        fail(error.localizedDescription());
    }

    QemuEngine engine;
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    std::vector<double> coldBoots, suspends, resumesRunning, resumes, stateSizes;
    for (int round = 0; round < rounds; ++round) {
        const auto [coldRunning, cold] = startToMenu(*instance);
        coldBoots.push_back(cold);

        QElapsedTimer clock;
        clock.start();
        instance->suspend();
        if (!waitForKind(*instance, VMRunState::Kind::suspended))
            fail("no suspend: " + debugDescription(instance->state()));
        suspends.push_back(double(clock.nsecsElapsed()) / 1e6);
        stateSizes.push_back(double(QFileInfo(listing.bundle.savedStatePath()).size()) / 1e6);

        const auto [running, menu] = startToMenu(*instance);
        resumesRunning.push_back(running);
        resumes.push_back(menu);
        std::printf(
            "round %d: cold boot to menu %.0f ms; suspend %.0f ms (%.1f MB); resume to "
            "running %.0f ms, to menu %.0f ms\n",
            round + 1, cold, suspends.back(), stateSizes.back(), running, menu);
        instance->forceStop();
        if (!waitForKind(*instance, VMRunState::Kind::stopped)) fail("the guest does not stop");
    }

    std::printf("guest memory: %llu MiB; saved state: %.1f MB (median)\n",
                static_cast<unsigned long long>(guestMemory >> 20), median(stateSizes));
    std::printf("cold boot, start to the guest's menu on screen: %.0f ms (median of %d)\n",
                median(coldBoots), rounds);
    std::printf("suspend, to suspended with QEMU gone: %.0f ms (median of %d)\n", median(suspends),
                rounds);
    std::printf(
        "resume, start to running: %.0f ms; to the guest's menu on screen: %.0f ms "
        "(medians of %d)\n",
        median(resumesRunning), median(resumes), rounds);
    std::printf("resume to screen ratio: %.2f\n", median(resumes) / median(coldBoots));
    std::printf("resume ratio: %.2f\n", median(resumesRunning) / median(coldBoots));
    return 0;
}
