// Times VMLibrary::reload() over 1,000 bundles against a baseline that only reads the same
// 1,000 Config.json files, in one process. Last line: "reload ratio: X.XX".
#include "VMLibrary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int bundleCount = 1000;
constexpr int rounds = 31;

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <typename F>
double medianMilliseconds(F&& body) {
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        body();
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return median(samples);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir temp;
    const QString root = temp.filePath("HalvernVMs");
    QStringList configPaths;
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
    }

    VMLibrary library(QUrl::fromLocalFile(root));
    qint64 bytes = 0;
    const double readOnly = medianMilliseconds([&] {
        for (const QString& path : configPaths) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) bytes += file.readAll().size();
        }
    });
    const double reload = medianMilliseconds([&] { library.reload(); });

    std::printf("bundles: %d (%lld bytes of Config.json read by the baseline)\n", bundleCount,
                static_cast<long long>(bytes / rounds));
    std::printf("read-only median: %.2f ms\n", readOnly);
    std::printf("reload median: %.2f ms (%lld machines)\n", reload,
                static_cast<long long>(library.machines().size()));
    std::printf("reload ratio: %.2f\n", reload / readOnly);
    return library.machines().size() == bundleCount ? 0 : 1;
}
