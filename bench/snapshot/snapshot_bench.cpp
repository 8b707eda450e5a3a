// Times taking a snapshot of a stopped machine whose 64 GiB disk has 4 GiB written, reverting
// to it and making a linked clone, each against copying that disk once with
// `cp --sparse=always` in the same run. Last line: "snapshot ratio: X.XX" (take ÷ copy).
//
//   halvern_bench_snapshot [--disk-gib N] [--written-gib N] [--dir FOLDER]
//
// The folder (default: the system's temporary folder) decides the file system measured.
#include "library/VMLibrary.h"
#include "runtime/MachineDuplicate.h"
#include "runtime/VMSnapshots.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t MiB = uint64_t{1} << 20;

// The time is wall time around a single call of body. What body produces leaves through its
// captures, and an exception from it passes straight through, so no time comes back.
template <typename F>
double seconds(F&& body) {
    QElapsedTimer timer;
    timer.start();
    body();
    return double(timer.nsecsElapsed()) / 1e9;
}

/// `written` bytes of incompressible data spread evenly over the disk, 1 MiB at a time.
bool fill(const QString& path, uint64_t size, uint64_t written) {
    // There is no O_CREAT, so the disk image must already exist; main has createBundle make it
    // first.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    QByteArray block(qsizetype(MiB), Qt::Uninitialized);
    QRandomGenerator random(17);
    // fillRange counts 32-bit words, hence the division: 1,048,576 bytes are 262,144 words. The
    // fixed seed gives the same data on every run.
    random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    const uint64_t blocks = written / MiB;
    // With the default sizes, 4 GiB make 4,096 blocks and 64 GiB / 4,096 is a stride of 16 MiB, so
    // 1 MiB of data is followed by 15 MiB left unwritten. The division needs at least one block,
    // and written must not exceed size or the blocks would overlap; main checks both.
    const uint64_t stride = size / blocks;
    bool ok = true;
    for (uint64_t i = 0; i < blocks && ok; ++i) {
        block[0] = char(i);
        // A short write counts as a failure just as -1 does, and ends the loop.
        ok = ::pwrite(fd, block.constData(), size_t(block.size()), off_t(i * stride)) ==
             block.size();
    }
    // Flushing here keeps the write-back of this data out of the timings that follow. After a
    // failed write it is skipped, but the descriptor is still closed.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"disk-gib", "Disk size in GiB (64).", "N", "64"});
    parser.addOption({"written-gib", "GiB written to the disk (4).", "N", "4"});
    parser.addOption({"dir", "Folder to measure in (the temporary folder).", "FOLDER"});
    parser.process(app);
    // Text that is not a number becomes 0, which the check below turns away with status 2;
    // failures later in the run return 1.
    const uint64_t diskSize = parser.value("disk-gib").toULongLong() * GiB;
    const uint64_t written = parser.value("written-gib").toULongLong() * GiB;
    if (diskSize == 0 || written == 0 || written > diskSize) {
        std::fprintf(stderr, "Sizes must be positive, the written part no larger than the disk.\n");
        return 2;
    }

    // The library and the copy both go into this folder, so cp and the snapshot operations are
    // measured on the same file system. It is removed when main returns.
    QTemporaryDir temp(parser.isSet("dir") ? parser.value("dir") + "/halvern-bench-XXXXXX"
                                           : QDir::tempPath() + "/halvern-bench-XXXXXX");
    if (!temp.isValid()) {
        std::fprintf(stderr, "No temporary folder.\n");
        return 1;
    }
    try {
        VMLibrary library(QUrl::fromLocalFile(temp.path()));
        VMMetadata metadata;
        metadata.name = "Bench";
        metadata.cpuCount = 1;
        metadata.memorySizeInBytes = 512 * MiB;
        metadata.displayWidthInPixels = 1280;
        metadata.displayHeightInPixels = 720;
        metadata.pixelsPerInch = 80;
        const VMBundle bundle = library.createBundle("Bench", [&](const VMBundle& draft) {
            draft.writeMetadata(metadata);
            draft.createDiskImage(diskSize);
        });
        std::printf("writing %.1f GiB into a %.0f GiB disk…\n", double(written) / GiB,
                    double(diskSize) / GiB);
        std::fflush(stdout);
        if (!fill(bundle.filePath(VMBundle::diskFileName), diskSize, written)) {
            std::fprintf(stderr, "The disk could not be written.\n");
            return 1;
        }

        const QString copyPath = temp.filePath("copy.img");
        int copyStatus = -1;
        const double copy = seconds([&] {
            // execute blocks until cp has ended, so the whole copy is timed. It returns a negative
            // value when cp cannot start or crashes, which the check for 0 also catches.
            copyStatus = QProcess::execute(
                "cp", {"--sparse=always", bundle.filePath(VMBundle::diskFileName), copyPath});
        });
        if (copyStatus != 0) {
            std::fprintf(stderr, "cp failed.\n");
            return 1;
        }
        // Gives the copy's space back before the snapshot work, outside the timed part.
        QFile::remove(copyPath);

        VMSnapshots snapshots(bundle);
        VMSnapshot snapshot;
        // The snapshot is assigned to a variable outside the lambda because the revert below needs
        // its identifier; take must therefore come first.
        const double take = seconds([&] { snapshot = snapshots.take("bench"); });
        const double revert = seconds([&] { snapshots.revert(snapshot.identifier); });
        // The time covers all of createBundle, not just the linking done inside its callback.
        const double linked = seconds([&] {
            library.createBundle("Bench clone", [&](const VMBundle& draft) {
                machine_duplicate::linkMachine(bundle, draft, "Bench clone");
            });
        });

        std::printf("copy (cp --sparse=always): %9.4f s\n", copy);
        std::printf("take snapshot:             %9.4f s   ratio %.4f\n", take, take / copy);
        std::printf("revert:                    %9.4f s   ratio %.4f\n", revert, revert / copy);
        std::printf("linked clone:              %9.4f s   ratio %.4f\n", linked, linked / copy);
        // Two decimals round small ratios away: 0.01 s against a copy of 4 s prints 0.00 here,
        // while the line for the take above shows 0.0025.
        std::printf("snapshot ratio: %.2f\n", take / copy);
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.localizedDescription()));
        return 1;
    }
    return 0;
}
