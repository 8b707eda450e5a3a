// Start-up time of the application: from process start to the first painted main window
// (`halvern --quit-after-first-paint`), with 100 and with 10,000 machines in the library next to
// an empty one, over several alternating runs, and a bare Qt window for the floor of any Qt
// application on this machine. The 10,000 figure shows what still grows with the library; then
// the ratio of the 100-machine and empty medians, the empty library's against bare windows
// showing text (one label; the empty library's lines in its three type styles), and last against
// the bare window (what the application adds to any Qt program's start).

#include "library/VMLibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

void writeMachines(const QString& folder, int count) {
    VMLibrary library(QUrl::fromLocalFile(folder));
    for (int i = 0; i < count; ++i) {
        VMMetadata m;
        m.name = QStringLiteral("Machine %1").arg(i + 1, count > 999 ? 5 : 3, 10, QLatin1Char('0'));
        m.guestOS = i % 4 == 0 ? GuestOS::macOS : GuestOS::linux;
        m.cpuCount = 2;
        m.memorySizeInBytes = 4 * bytesPerGB;
        m.displayWidthInPixels = 1920;
        m.displayHeightInPixels = 1080;
        m.pixelsPerInch = 80;
        m.needsInstall = i % 2 == 0;
        if (m.guestOS == GuestOS::linux)
            m.installerMediaPath = QStringLiteral("/nonexistent/installer.iso");
        VMBundle bundle{library.uniqueBundleURL(m.name)};
        bundle.createDirectory();
        bundle.createDiskImage(64 * bytesPerGB);
        bundle.writeMetadata(m);
    }
}

/// Milliseconds from starting the process to its "first paint" line; negative on failure.
double timeOneStart(const QString& program, const QString& home, const QString& runtimeDir,
                    const QStringList& arguments = {QStringLiteral("--quit-after-first-paint")}) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);

    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    QByteArray out;
    double elapsed = -1;
    while (process.waitForReadyRead(10000)) {
        out += process.readAllStandardOutput();
        if (out.contains("first paint")) {
            elapsed = double(timer.nsecsElapsed()) / 1e6;
            break;
        }
    }
    if (!process.waitForFinished(10000)) process.kill();
    if (elapsed < 0)
        std::fprintf(stderr, "no first paint: %s\n", process.readAllStandardError().constData());
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString program = args.size() > 1 ? args.at(1) : QStringLiteral(HALVERN_EXECUTABLE);
    const int runs = args.size() > 2 ? args.at(2).toInt() : 9;

    QTemporaryDir temp;
    if (!temp.isValid()) return 1;
    const QString emptyHome = temp.filePath("empty");
    const QString fullHome = temp.filePath("full");
    const QString manyHome = temp.filePath("many");
    const QString runtimeDir = temp.filePath("runtime");
    for (const QString& dir : {emptyHome, fullHome, manyHome, runtimeDir}) QDir().mkpath(dir);
    QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeMachines(fullHome + QStringLiteral("/HalvernVMs"), 100);
    writeMachines(manyHome + QStringLiteral("/HalvernVMs"), 10000);

    // One start of each first: the program and its libraries come into the page cache.
    timeOneStart(program, emptyHome, runtimeDir);
    timeOneStart(program, fullHome, runtimeDir);
    timeOneStart(program, manyHome, runtimeDir);

    const QString floorProgram = QStringLiteral(HALVERN_FLOOR_EXECUTABLE);
    timeOneStart(floorProgram, emptyHome, runtimeDir, {});
    const QStringList withText{QStringLiteral("--text")};
    const QStringList withStyles{QStringLiteral("--styles")};

    std::vector<double> empty;
    std::vector<double> full;
    std::vector<double> many;
    std::vector<double> bare;
    std::vector<double> text;
    std::vector<double> styles;
    // Each round starts with another case: whichever runs right after another program's start
    // was seen to pay for it, and a fixed order would always charge the same case.
    const std::vector<std::function<double()>> cases{
        [&] { return timeOneStart(program, emptyHome, runtimeDir); },
        [&] { return timeOneStart(program, fullHome, runtimeDir); },
        [&] { return timeOneStart(program, manyHome, runtimeDir); },
        [&] { return timeOneStart(floorProgram, emptyHome, runtimeDir, {}); },
        [&] { return timeOneStart(floorProgram, emptyHome, runtimeDir, withText); },
        [&] { return timeOneStart(floorProgram, emptyHome, runtimeDir, withStyles); }};
    std::vector<std::vector<double>*> results{&empty, &full, &many, &bare, &text, &styles};
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const std::size_t which = (std::size_t(i) + k) % cases.size();
            const double milliseconds = cases[which]();
            if (milliseconds < 0) return 1;
            results[which]->push_back(milliseconds);
        }
    }
    const double emptyMedian = median(empty);
    const double fullMedian = median(full);
    std::printf("runs: %d each, platform %s\n", runs,
                qEnvironmentVariableIsSet("QT_QPA_PLATFORM")
                    ? qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM"))
                    : "offscreen");
    std::printf("bare Qt window: %.1f ms to first paint (median; the floor on this machine)\n",
                median(bare));
    std::printf("bare Qt window with one label: %.1f ms to first paint (median)\n", median(text));
    std::printf(
        "bare Qt window with the empty library's lines in its three type styles: %.1f ms to first "
        "paint (median)\n",
        median(styles));
    std::printf("empty library: %.1f ms to first paint (median)\n", emptyMedian);
    std::printf("100 machines: %.1f ms to first paint (median)\n", fullMedian);
    std::printf("10,000 machines: %.1f ms to first paint (median)\n", median(many));
    std::printf("startup ratio at 10,000 machines: %.2f\n", median(many) / emptyMedian);
    std::printf("startup ratio: %.2f\n", fullMedian / emptyMedian);
    std::printf("startup text floor ratio: %.2f\n", emptyMedian / median(text));
    std::printf("startup styles floor ratio: %.2f\n", emptyMedian / median(styles));
    std::printf("startup floor ratio: %.2f\n", emptyMedian / median(bare));
    return 0;
}
