// Times VMLibrary::reload() over 1,000 bundles against a baseline that only reads the same
// 1,000 Config.json files, the two taking turns in one process: first with every file just
// changed, so that each reload reads them all, then with the files long unchanged; then, with
// the library following changes, the time from one bundle's new settings to the list holding
// them.
// Last line: "reload ratio: X.XX".
#include "library/VMLibrary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int bundleCount = 1000;
constexpr int rounds = 31;

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double threadCPUMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

template <typename F>
double milliseconds(F&& body) {
    QElapsedTimer timer;
    timer.start();
    body();
    return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir temp;
    const QString root = temp.filePath("HalvernVMs");
    QStringList configPaths;
    std::vector<std::pair<VMBundle, VMMetadata>> written;
    for (int i = 0; i < bundleCount; ++i) {
        VMMetadata m;
        m.name = QStringLiteral("Machine %1").arg((i * 7919) % bundleCount);
        m.cpuCount = 2;
        m.memorySizeInBytes = 4 * bytesPerGB;
        m.displayWidthInPixels = 1920;
        m.displayHeightInPixels = 1080;
        m.pixelsPerInch = 80;
        m.needsInstall = i % 2;
        m.installerMediaPath = QStringLiteral("/srv/iso/debian-%1.iso").arg(i);
        m.dynamicResolution = true;
        VMBundle bundle{QUrl::fromLocalFile(QStringLiteral("%1/M%2.halvern").arg(root).arg(i))};
        bundle.createDirectory();
        bundle.writeMetadata(m);
        configPaths.append(bundle.filePath(VMBundle::configFileName));
        if (i == bundleCount / 2) written.emplace_back(bundle, m);
    }

    VMLibrary library(QUrl::fromLocalFile(root));
    qint64 bytes = 0;
    const auto readAll = [&] {
        for (const QString& path : configPaths) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) bytes += file.readAll().size();
        }
    };
    // The two take turns, each going first every other round, so that the load of the rest of
    // the machine weighs on both alike. Returns the medians of reading and of reloading.
    const auto inTurns = [&] {
        std::vector<double> readSamples;
        std::vector<double> reloadSamples;
        for (int i = 0; i < rounds; ++i) {
            if (i % 2) readSamples.push_back(milliseconds(readAll));
            reloadSamples.push_back(milliseconds([&] { library.reload(); }));
            if (i % 2 == 0) readSamples.push_back(milliseconds(readAll));
        }
        return std::pair{median(readSamples), median(reloadSamples)};
    };
    // A scan keeps what it read of settings whose file has not changed since, once the file's
    // times have settled (three seconds). Changed just now, every one is read on every reload.
    for (const QString& path : configPaths) ::chmod(QFile::encodeName(path).constData(), 0644);
    const auto [readFresh, reloadFresh] = inTurns();
    // A library's settings are mostly long unchanged.
    QThread::msleep(3100);
    const auto [readOnly, reload] = inTurns();

    // One bundle changes as a save elsewhere changes it; the list is current when it says so.
    library.followChanges();
    auto& [changedBundle, settings] = written.front();
    std::vector<double> toCurrent;
    std::vector<double> cpuPerChange;
    for (int i = 0; i < rounds; ++i) {
        settings.cpuCount = settings.cpuCount == 2 ? 3 : 2;
        changedBundle.writeMetadata(settings);
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCPUMilliseconds();
        QEventLoop loop;
        QObject::connect(&library, &VMLibrary::machinesChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        loop.exec();
        cpuPerChange.push_back(threadCPUMilliseconds() - cpuBefore);
        toCurrent.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double changeWall = median(toCurrent);
    const double changeCPU = median(cpuPerChange);

    std::printf("bundles: %d (%lld bytes of Config.json read by the baseline)\n", bundleCount,
                static_cast<long long>(bytes / rounds));
    std::printf("read-only median: %.2f ms\n", readOnly);
    std::printf("reload median: %.2f ms (%lld machines)\n", reload,
                static_cast<long long>(library.machines().size()));
    std::printf(
        "reload median with every Config.json changed in the last 3 s, so read again: %.2f ms "
        "(ratio %.2f against %.2f ms of reading)\n",
        reloadFresh, reloadFresh / readFresh, readFresh);
    std::printf(
        "one bundle changed among %d: %.2f ms to the list being current (50 ms of it "
        "gather a save's steps), %.3f ms of work (a full reload: %.2f ms)\n",
        bundleCount, changeWall, changeCPU, reload);
    std::printf("reload ratio: %.2f\n", reload / readOnly);
    return library.machines().size() == bundleCount ? 0 : 1;
}
