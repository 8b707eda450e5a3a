// Snapshot work by halvernctl killed at random moments: takes, linked clones and deletes of a
// stopped machine, and snapshots with memory of a running one (its runner killed). After each
// kill and the next snapshot command, the Snapshots folder holds only what Snapshots.json
// references, the disk reads as it was last written, and the machine still starts.
#include "TestGuests.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "library/VMBundle.h"
#include "runtime/BundleLock.h"
#include "runtime/VMSnapshots.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <iostream>
#include <memory>

namespace {

constexpr int trialsPerOperation = 20;
/// Where the trials write the guest's data, and how much: enough that a merge takes a while.
const QString dataRange = QStringLiteral("8M 32M");

class SnapshotKillTrialQemuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        library = temp.filePath("Library");
        QDir().mkpath(temp.filePath("home/.local/share"));
    }

    void TearDown() override {
        if (runner) kill(*runner);
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", temp.filePath("home"));
        env.insert("XDG_DATA_HOME", temp.filePath("home/.local/share"));
        return env;
    }

    /// In a process group of its own, so that kill() can wait for its children (qemu-img),
    /// which end with it.
    void start(QProcess& process, QStringList args) const {
        process.setProcessEnvironment(environment());
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        args.prepend(library);
        args.prepend("--library");
        process.start(HALVERNCTL_PATH, args);
    }

    QByteArray runToEnd(const QStringList& args) const {
        QProcess process;
        start(process, args);
        EXPECT_TRUE(process.waitForFinished(300'000));
        EXPECT_EQ(process.exitCode(), 0)
            << args.join(' ').toStdString() << ": " << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput();
    }

    /// How long the command takes to the end, in microseconds.
    qint64 timed(const QStringList& args) const {
        QElapsedTimer timer;
        timer.start();
        runToEnd(args);
        return std::max<qint64>(timer.nsecsElapsed() / 1000, 1000);
    }

    static void kill(QProcess& process) {
        const pid_t group = pid_t(process.processId());
        process.kill();
        process.waitForFinished(60'000);
        // Until the last of them has gone and let go of its files' locks.
        for (int i = 0; group > 0 && i < 6000 && ::kill(-group, 0) == 0; ++i) QThread::msleep(10);
    }

    /// Starts the command and kills it after `delay`; whether it had ended by then.
    bool runAndKill(const QStringList& args, qint64 delay) const {
        QProcess process;
        start(process, args);
        EXPECT_TRUE(process.waitForStarted(60'000));
        QThread::usleep(delay);
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(0);
        kill(process);
        return ended;
    }

    /// The machine runs in `runner` until it is killed or stopped.
    void startMachine() {
        runner = std::make_unique<QProcess>();
        start(*runner, {"start", "Menu"});
        QByteArray out;
        for (int i = 0; i < 600 && !out.contains(" running\n"); ++i) {
            runner->waitForReadyRead(500);
            out += runner->readAllStandardOutput();
        }
        ASSERT_TRUE(out.contains(" running\n"))
            << out.constData() << runner->readAllStandardError().constData();
    }

    void stopMachine() {
        runToEnd({"stop", "Menu", "--force"});
        EXPECT_TRUE(runner->waitForFinished(120'000));
        runner.reset();
    }

    VMBundle bundle() const { return VMBundle{QUrl::fromLocalFile(library + "/Menu.halvern")}; }

    void writeData(int pattern) {
        ASSERT_TRUE(
            test_machines::qemuIo(VMSnapshots(bundle()).currentDisk(),
                                  QStringLiteral("write -P %1 %2").arg(pattern).arg(dataRange)));
        written = pattern;
    }

    bool dataIntact() const {
        return test_machines::qemuIo(VMSnapshots(bundle()).currentDisk(),
                                     QStringLiteral("read -P %1 %2").arg(written).arg(dataRange));
    }

    /// What the library and the machine's Snapshots folder hold that Snapshots.json doesn't
    /// account for, and the layers it names that are missing.
    QStringList unaccounted() const {
        QStringList found;
        for (const QString& name :
             QDir(library).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            if (!name.endsWith(".halvern")) found << name;
        const QString folder = bundle().filePath("Snapshots");
        const QStringList present =
            QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QFile file(folder + "/Snapshots.json");
        if (!file.open(QIODevice::ReadOnly)) {
            if (QFileInfo(folder).exists()) found << "Snapshots/ without Snapshots.json";
            return found + present;
        }
        const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
        QSet<QString> expected{"Snapshots.json"};
        QStringList layers;
        for (const auto& value : manifest.value("layers").toArray())
            layers << value.toObject().value("file").toString();
        const QJsonArray snapshots = manifest.value("snapshots").toArray();
        for (const auto& value : snapshots) {
            const QJsonObject snapshot = value.toObject();
            const QString identifier = snapshot.value("identifier").toString();
            expected << identifier + ".NVRAM" << identifier + ".Config.json";
            if (snapshot.value("includesMemory").toBool()) expected << identifier + ".SavedState";
        }
        if (layers.isEmpty() && snapshots.isEmpty()) found << "an empty Snapshots.json";
        for (const QString& layer : layers) {
            expected << layer;
            if (!present.contains(layer)) found << "missing " + layer;
        }
        for (const QString& name : present)
            if (!expected.contains(name)) found << name;
        return found;
    }

    QStringList snapshotIdentifiers() const {
        QStringList identifiers;
        for (const auto& value :
             QJsonDocument::fromJson(runToEnd({"snapshot", "list", "Menu", "--json"})).array())
            identifiers << value.toObject().value("identifier").toString();
        return identifiers;
    }

    struct Tally {
        const char* operation;
        int trials = 0;
        int cutShort = 0;
        int leftStrays = 0;
    };

    /// The next snapshot command sweeps; what is left then is checked. A trial counts as
    /// leaving files when some that nothing references are new since the one before.
    void check(Tally& tally, bool ended) {
        ++tally.trials;
        if (!ended) ++tally.cutShort;
        // The emulator, in a group of its own, holds the lock until it has ended too: no
        // sweep comes before that.
        for (int i = 0; i < 6000 && BundleLock::isLocked(bundle().url); ++i) QThread::msleep(10);
        runToEnd({"snapshot", "list", "Menu"});
        const QStringList left = unaccounted();
        QStringList added;
        for (const QString& name : left)
            if (!seen.contains(name)) added << name;
        seen = left;
        if (!added.isEmpty()) {
            ++tally.leftStrays;
            std::cout << tally.operation << " trial " << tally.trials
                      << " left: " << added.join(", ").toStdString() << "\n";
        }
        EXPECT_TRUE(dataIntact()) << tally.operation << " trial " << tally.trials;
    }

    static void report(const Tally& tally) {
        std::cout << "snapshot kill trial: " << tally.operation << ": " << tally.trials
                  << " killed, " << tally.cutShort << " cut short, " << tally.leftStrays
                  << " left files nothing references\n";
    }

    QTemporaryDir temp;
    QString library;
    std::unique_ptr<QProcess> runner;
    int written = 0;
    QStringList seen;
};

TEST_F(SnapshotKillTrialQemuTest, KilledSnapshotWorkLeavesOnlyWhatTheManifestReferences) {
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    runToEnd({"create", "--name", "Menu", "--iso", test_guests::menuISO(), "--cpus", "1",
              "--memory", "1", "--disk", "1"});
    // A first start gives the machine its firmware settings, which snapshots copy.
    startMachine();
    stopMachine();
    writeData(1);
    QRandomGenerator random(QRandomGenerator::global()->generate());
    std::vector<Tally> tallies;

    Tally take{"take"};
    const qint64 takeSpan = timed({"snapshot", "take", "Menu"});
    for (int trial = 0; trial < trialsPerOperation; ++trial) {
        const bool ended = runAndKill({"snapshot", "take", "Menu"}, random.bounded(takeSpan));
        check(take, ended);
    }
    tallies.push_back(take);

    Tally clone{"linked clone"};
    const qint64 cloneSpan = timed({"clone", "Menu", "--linked", "--name", "Clone"});
    for (int trial = 0; trial < trialsPerOperation; ++trial) {
        const bool ended = runAndKill(
            {"clone", "Menu", "--linked", "--name", QStringLiteral("Clone %1").arg(trial)},
            random.bounded(cloneSpan));
        check(clone, ended);
    }
    tallies.push_back(clone);

    Tally remove{"delete"};
    qint64 deleteSpan = 0;
    for (int trial = -1; trial < trialsPerOperation; ++trial) {
        // A layer with data to merge under a snapshot of its own.
        writeData(2 + trial + 1);
        runToEnd({"snapshot", "take", "Menu"});
        writeData(100 + trial + 1);
        const QStringList identifiers = snapshotIdentifiers();
        ASSERT_FALSE(identifiers.isEmpty());
        const QString victim = identifiers[random.bounded(int(identifiers.size()))];
        if (trial < 0) {
            deleteSpan = timed({"snapshot", "delete", "Menu", victim});
            continue;
        }
        check(remove,
              runAndKill({"snapshot", "delete", "Menu", victim}, random.bounded(deleteSpan)));
    }
    tallies.push_back(remove);

    Tally memory{"memory snapshot"};
    startMachine();
    const qint64 memorySpan = timed({"snapshot", "take", "Menu", "--memory"});
    for (int trial = 0; trial < trialsPerOperation; ++trial) {
        if (!runner) startMachine();
        if (HasFatalFailure()) return;
        QProcess request;
        start(request, {"snapshot", "take", "Menu", "--memory"});
        ASSERT_TRUE(request.waitForStarted(60'000));
        QThread::usleep(random.bounded(memorySpan));
        const bool ended = request.state() == QProcess::NotRunning || request.waitForFinished(0);
        // The runner does the work: it is the one killed, its emulator with it.
        kill(*runner);
        runner.reset();
        request.waitForFinished(120'000);
        check(memory, ended);
    }
    tallies.push_back(memory);

    // Whatever the kills left, the machine starts on its current disk.
    startMachine();
    stopMachine();
    EXPECT_TRUE(dataIntact());
    EXPECT_EQ(unaccounted(), QStringList());
    for (const Tally& tally : tallies) {
        report(tally);
        EXPECT_EQ(tally.leftStrays, 0) << tally.operation;
    }
}

}  // namespace
