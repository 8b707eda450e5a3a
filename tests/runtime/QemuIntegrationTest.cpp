// Real machines in QEMU (TCG here): slow, so few, with generous time-outs.
#include "TestGuests.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "library/SavedStateRecords.h"
#include "library/VMError.h"
#include "library/VMLibrary.h"
#include "runtime/BundleLock.h"
#include "runtime/MachineDuplicate.h"
#include "runtime/VMConfigurationBuilder.h"
#include "runtime/VMRunner.h"
#include "runtime/VMSnapshots.h"
#include "runtime/qemu/QemuCommandLine.h"
#include "runtime/qemu/QemuEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>

namespace {

// Both limits are in milliseconds, the unit qWaitFor takes: two minutes for starting, stopping and
// other steps on the host, ten minutes for a guest that has to boot and power itself off. A wait
// ends as soon as its condition holds, so a long limit costs time only when something has gone
// wrong.
constexpr int startTimeout = 120'000;
constexpr int bootTimeout = 600'000;

// Polls through qWaitFor, which keeps processing events between checks. A plain sleep would hold
// back the timers, socket data and queued signals of this thread. The result is false when the
// time runs out first, so callers assert on it.
bool waitFor(VMInstance& instance, const std::function<bool(const VMRunState&)>& reached,
             int timeout) {
    return QTest::qWaitFor([&] { return reached(instance.state()); }, timeout);
}

bool is(const VMRunState& state, VMRunState::Kind kind) { return state.kind() == kind; }

/// Waits until the start has ended, one way or the other.
bool waitUntilStarted(VMInstance& instance) {
    // A failed start ends the wait too, and so does one that failed before this call. Callers
    // therefore compare the state with running afterwards, to tell the two ends apart.
    return waitFor(
        instance, [](auto& s) { return !is(s, VMRunState::Kind::starting); }, startTimeout);
}

/// Forces the machine off and waits for it to have stopped.
::testing::AssertionResult forceStopAndWait(VMInstance& instance) {
    // Returns an AssertionResult rather than a bool, so that the caller's EXPECT_TRUE or
    // ASSERT_TRUE prints the reason with the caller's own line.
    instance.forceStop();
    if (!waitFor(
            instance, [](auto& s) { return !s.isActive(); }, startTimeout))
        return ::testing::AssertionFailure() << "still active after a force stop";
    // Being inactive is not enough: a failed machine is inactive as well, and a force stop has to
    // end in stopped.
    if (instance.state() != VMRunState::stopped())
        return ::testing::AssertionFailure()
               << "ended " << debugDescription(instance.state()).toStdString();
    return ::testing::AssertionSuccess();
}

/// Whether a process is gone (or a zombie nobody has reaped yet).
bool hasEnded(pid_t pid) {
    // The file reads like "4242 (name) S 1 ...": splitting at ")" makes part 1 " S 1 ...", and
    // once trimmed its first letter is the process state. "Z" marks a zombie, which has ended but
    // keeps its entry until its parent collects it.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    return stat.readAll().split(')').value(1).trimmed().startsWith('Z');
}

// Needs an instance that has a virtual machine, so call it after a start has created one; without
// one there is nothing to dereference. A machine of another engine's type makes the cast throw
// std::bad_cast.
QemuVirtualMachine& qemuOf(const VMInstance& instance) {
    return dynamic_cast<QemuVirtualMachine&>(*instance.virtualMachine());
}

/// Inodes of the sockets a process has open.
std::set<QString> socketInodes(qint64 pid) {
    std::set<QString> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // QDir::System lists entries that are neither plain files nor folders, which is how
    // descriptors of sockets show up here.
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        // symLinkTarget gives an absolute path, so the link text "socket:[12345]" comes with a
        // folder in front; hence contains() and not a comparison from the start. section('[', 1)
        // leaves "12345]" and chopped(1) makes it "12345", the form the tables under /proc/net
        // use.
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.contains("socket:[")) inodes.insert(target.section('[', 1).chopped(1));
    }
    return inodes;
}

/// Inodes of every listening TCP socket on the host.
std::set<QString> listeningTCPInodes() {
    std::set<QString> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        // A host without IPv6 has no tcp6 table; the other table still counts.
        if (!file.open(QIODevice::ReadOnly)) continue;
        // The first line holds the column headings.
        file.readLine();
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(' ');
            // Simplified and split at spaces, a row starts "0:", local address, remote address,
            // state, which makes the state field 3 and the inode field 9. State 0A is a listening
            // socket. Shorter rows are passed over, so that the index stays in range.
            if (fields.size() > 9 && fields[3] == "0A") inodes.insert(fields[9]);
        }
    }
    return inodes;
}

// Matches a whole argument, not a part of one, and takes its first occurrence: {"-uuid", "x"}
// gives "x". An option that is absent, or that is the last argument, gives a null string.
QString argumentAfter(const QStringList& arguments, const QString& option) {
    const qsizetype index = arguments.indexOf(option);
    return index >= 0 && index + 1 < arguments.size() ? arguments[index + 1] : QString();
}

/// One command on a running machine's shared monitor; its "return" value, null on failure.
QJsonValue monitorCommand(const QString& socketPath, const QString& command,
                          const QJsonObject& arguments = {}) {
    // Each call makes a connection of its own and goes through the whole QMP opening: greeting,
    // capabilities, then the command. The waits are on this socket alone, so the test's event loop
    // rests until the answer is in.
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000)) return QJsonValue::Null;
    // QMP sends one JSON object per line, and a line can arrive in pieces, so this waits until a
    // complete one is buffered. A time-out or a closed connection gives an empty object, which the
    // loop below takes as failure.
    const auto receive = [&]() -> QJsonObject {
        while (!socket.canReadLine())
            if (!socket.waitForReadyRead(60000)) return {};
        return QJsonDocument::fromJson(socket.readLine()).object();
    };
    receive();  // the greeting
    // QMP accepts no other command until the capabilities have been negotiated.
    socket.write("{\"execute\":\"qmp_capabilities\"}\n");
    receive();
    socket.write(QJsonDocument(QJsonObject{{"execute", command}, {"arguments", arguments}})
                     .toJson(QJsonDocument::Compact) +
                 '\n');
    // Events can come in between the command and its answer. They contain neither "return" nor
    // "error", so the loop reads past them to the answer.
    for (;;) {
        const QJsonObject message = receive();
        if (message.isEmpty() || message.contains("error")) return QJsonValue::Null;
        if (message.contains("return")) return message.value("return");
    }
}

// Gives each test its own folder for bundles, its own runtime folder and its own engine. The
// engine is constructed before SetUp points XDG_RUNTIME_DIR at the runtime folder, so the tests
// depend on that variable being read later, when a machine is made or started.
class QemuIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test's body from running, so the bodies can rely on the guest
        // images being there.
        if (const auto reason = test_guests::unavailableReason())
            GTEST_SKIP() << reason->toStdString();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder.path()));
    }

    // The guest stays at its boot menu: it keeps running until it is stopped from outside, and it
    // does not react to the power button. Tests that need a machine to stay up use it; those that
    // wait for a guest to end by itself use the halting image.
    VMListing menuMachine(const QString& name = "Menu guest") {
        return test_machines::makeMachine(
            folder.path(), test_machines::linuxMetadata(name, test_guests::menuISO()));
    }

    QTemporaryDir folder;
    // Kept short, because sockets are made below it and the path of a Unix socket has to fit into
    // 108 bytes.
    QTemporaryDir runtimeFolder{"/tmp/hv-run-XXXXXX"};
    QemuEngine engine;
};

// In QEMU's option syntax a comma ends a value, so a path pasted in as it is would turn
// ",file=/etc/passwd" into an option of its own. The guest powers itself off, which carries each
// round from start to clean-up without a stop request; the identity is compared after both rounds.
TEST_F(QemuIntegrationTest, HostilePathsBootUnchangedTwiceWithTheSameIdentity) {
    // Commas, spaces, "=", quotes and a newline in the folder, the machine's name and the ISO.
    const QString hostile = QStringLiteral("odd, dir=\"x\" 'y'\nz,file=/etc/passwd");
    // The slashes in the text make this three nested folders, the last two being "etc" and
    // "passwd", hence mkpath.
    ASSERT_TRUE(QDir(folder.path()).mkpath(hostile));
    const QString library = folder.filePath(hostile);
    const QString iso = library + QStringLiteral("/in,st=all \"er\"\n.iso");
    ASSERT_TRUE(QFile::copy(test_guests::haltingISO(), iso));
    const VMListing listing = test_machines::makeMachine(
        library, test_machines::linuxMetadata(QStringLiteral("Guest, one=\"1\""), iso));

    VMRunner runner(engine);
    QStringList uuids;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Without this the second round would get the stopped instance of the first one back. A
        // new instance has to take the machine's identity from the bundle, which is what the
        // comparison of the two UUIDs is about. In round 0 there is no entry yet.
        runner.removeInstance(listing.bundle.url);
        const auto instance = runner.instance(listing);
        instance->start();
        ASSERT_TRUE(waitUntilStarted(*instance));
        ASSERT_EQ(instance->state(), VMRunState::running());
        QemuVirtualMachine& machine = qemuOf(*instance);
        uuids << argumentAfter(machine.arguments(), "-uuid");

        const QString runtime = machine.runtimeDirectoryPath();
        // The sockets live apart from the bundle, so the length and the odd characters of the
        // library's path do not get into theirs.
        EXPECT_TRUE(runtime.startsWith(runtimeFolder.path() + "/halvern/"));
        EXPECT_FALSE(runtime.startsWith(listing.bundle.path()));
        const QString spice = machine.displaySocketPath();
        EXPECT_TRUE(spice.startsWith(runtime));
        // Each poll makes a new QFileInfo, because a kept one may answer from what it cached.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(spice).exists(); }, 10000));
        // The address structure has 108 bytes for the path with its closing zero, which leaves
        // 107. The limit counts bytes, so the encoded name is measured and not the QString.
        EXPECT_LT(QFile::encodeName(spice).size(), 108);
        std::set<QString> shared;
        // Other programs on the host may well listen on TCP. Only an inode found in both sets is a
        // listening socket that this QEMU holds. std::set keeps both in the sorted order
        // set_intersection requires.
        const auto mine = socketInodes(machine.processId()), tcp = listeningTCPInodes();
        std::set_intersection(mine.begin(), mine.end(), tcp.begin(), tcp.end(),
                              std::inserter(shared, shared.end()));
        EXPECT_TRUE(shared.empty()) << "QEMU listens on TCP";

        // Nothing has asked for a stop, so the machine can get here only through the guest's own
        // power-off or a failure; the next check tells which.
        ASSERT_TRUE(waitFor(
            *instance, [](auto& s) { return !s.isActive(); }, bootTimeout));
        EXPECT_EQ(instance->state(), VMRunState::stopped()) << "the guest powered itself off";
        EXPECT_FALSE(QFileInfo::exists(runtime)) << "runtime files go with the machine";
        EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));
    }
    // Falls back to empty bytes when the file can't be opened, which then shows up as a mismatch
    // with the UUID.
    const QByteArray identifier = [&] {
        QFile file(listing.bundle.filePath(VMBundle::machineIdentifierFileName));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_EQ(uuids[0], QString::fromLatin1(identifier));
    EXPECT_EQ(uuids[1], uuids[0]);
    // The exact list also rules out leftovers: no lock, socket, state or temporary file may stay
    // in the bundle after two runs. entryList sorts by name unless told otherwise, so the order is
    // fixed.
    EXPECT_EQ(QDir(listing.bundle.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              (QStringList{"Config.json", "Disk.img", "MachineIdentifier", "NVRAM"}));
}

// Covers two refusals while one machine runs, first by the bundle lock and then by QEMU's disk
// lock, and after them the difference between asking a guest to stop and forcing it.
TEST_F(QemuIntegrationTest, IgnoredShutDownStaysStoppingAndForceStopEndsIt) {
    const VMListing listing = menuMachine();
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    ASSERT_TRUE(waitUntilStarted(*instance));
    ASSERT_EQ(instance->state(), VMRunState::running());

    // A second program on the same bundle is refused by the bundle lock …
    QemuEngine secondEngine;
    // A runner hands out one instance per bundle, so the same runner would just return the running
    // one. A second runner with its own engine plays the other program.
    VMRunner secondProgram(secondEngine);
    const auto second = secondProgram.instance(listing);
    second->start();
    // Compared straight after start(), with no wait: the refusal comes within the call.
    EXPECT_EQ(second->state(), VMRunState::failed("The virtual machine “Menu guest” is already "
                                                  "running in another program."));
    // … and a QEMU that gets past it fails on the disk lock with QEMU's own words.
    const auto configuration = VMConfigurationBuilder(secondEngine)
                                   .makeLinuxConfiguration(listing.bundle.url, listing.metadata);
    const auto intruder = secondEngine.makeVirtualMachine(configuration);
    // The outer optional says whether the callback has come, the inner one whether it brought an
    // error. An empty outer value means no answer yet; an outer value with an empty inner one
    // means success.
    std::optional<std::optional<Error>> intruderResult;
    intruder->start([&](const std::optional<Error>& error) { intruderResult = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return intruderResult.has_value(); }, startTimeout));
    // Has to be an ASSERT, since the next lines dereference the inner optional.
    ASSERT_TRUE(intruderResult->has_value());
    EXPECT_TRUE((*intruderResult)->localizedDescription().contains("Failed to get \"write\" lock"))
        << (*intruderResult)->localizedDescription().toStdString();

    instance->requestStop();
    EXPECT_EQ(instance->state(), VMRunState::stopping());
    // Nothing is supposed to happen here, so there is no condition to wait for. Events are still
    // processed during the five seconds, so a wrong change of state would arrive and be seen.
    QTest::qWait(5000);
    EXPECT_EQ(instance->state(), VMRunState::stopping()) << "the menu ignores the power button";
    // The two levels differ on purpose: the instance records that a stop was asked for, while the
    // machine below it goes on running until the guest or a force stop ends it.
    EXPECT_EQ(instance->virtualMachine()->state(), VirtualMachine::State::running);

    EXPECT_TRUE(forceStopAndWait(*instance));
}

TEST_F(QemuIntegrationTest, ForceStopWhileStartingEndsQemu) {
    const VMListing listing = menuMachine();
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    // start() returns before the machine is up. As no events have been processed since, the state
    // is still starting.
    ASSERT_EQ(instance->state(), VMRunState::starting());
    // Waits for a real process, so that the force stop has something to end and the check further
    // down has a process id to look for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return qemuOf(*instance).processId() > 0; }, startTimeout));
    const pid_t pid = pid_t(qemuOf(*instance).processId());
    // Read before the stop, like the process id, because the checks afterwards need both when the
    // machine may no longer be there to ask.
    const QString runtime = qemuOf(*instance).runtimeDirectoryPath();

    instance->forceStop();
    EXPECT_EQ(instance->state(), VMRunState::stopping());
    ASSERT_TRUE(waitFor(
        *instance, [](auto& s) { return !s.isActive(); }, startTimeout));
    EXPECT_EQ(instance->state(), VMRunState::stopped());
    EXPECT_TRUE(QTest::qWaitFor([&] { return hasEnded(pid); }, 10000)) << "QEMU is gone";
    EXPECT_FALSE(QFileInfo::exists(runtime));
    EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));
}

TEST_F(QemuIntegrationTest, AnInstalledSystemsRebootBootsFromTheDisk) {
    // The "installer" reboots at once, for ever; the "installed system" on the disk powers off.
    // So the machine stops only if the reboot reached the disk.
    const VMListing listing = test_machines::makeMachine(
        folder.path(), test_machines::linuxMetadata("Installed", test_guests::rebootingISO()),
        uint64_t{3} << 30);
    // The image that boots as a disc is written to the disk from byte 0 and boots from there as
    // well, so it can play the installed system.
    QFile system(test_guests::haltingISO());
    QFile disk(listing.bundle.filePath(VMBundle::diskFileName));
    ASSERT_TRUE(system.open(QIODevice::ReadOnly));
    ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
    ASSERT_EQ(disk.write(system.readAll()), system.size());
    // An installation's worth of blocks in use.
    ASSERT_EQ(::posix_fallocate(disk.handle(), 0, off_t{2} << 30), 0);
    // Closing writes out whatever QFile still buffers, so QEMU finds the complete image.
    disk.close();

    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    ASSERT_TRUE(waitUntilStarted(*instance));
    ASSERT_EQ(instance->state(), VMRunState::running());
    ASSERT_TRUE(waitFor(
        *instance, [](auto& s) { return !s.isActive(); }, bootTimeout))
        << "still rebooting into the installer";
    EXPECT_EQ(instance->state(), VMRunState::stopped()) << "the disk's system powered off";
    // Checked in two places: the metadata file, which the next program reads, and the copy the
    // running instance keeps. The local listing is a snapshot from before the run and says nothing
    // about either.
    EXPECT_FALSE(listing.bundle.readMetadata().needsInstall);
    EXPECT_FALSE(instance->listing().metadata.needsInstall);
}

TEST_F(QemuIntegrationTest, AMachineWithSnapshotsBootsTheNewestStateOfItsDisk) {
    // The disk as it was reboots for ever; written over after the snapshot, it powers off. So
    // the machine stops only if QEMU reads through the overlay it was given.
    const VMListing listing = test_machines::makeMachine(
        folder.path(), test_machines::linuxMetadata("Layers", std::nullopt, false));
    QFile rebooting(test_guests::rebootingISO());
    QFile disk(listing.bundle.filePath(VMBundle::diskFileName));
    ASSERT_TRUE(rebooting.open(QIODevice::ReadOnly));
    ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
    ASSERT_EQ(disk.write(rebooting.readAll()), rebooting.size());
    disk.close();
    // From here on the file written above is the base and stays as it is, still rebooting. New
    // writes belong in the overlay that currentDisk() names.
    VMSnapshots(listing.bundle).take("before");

    const DiskImageAttachment current = VMSnapshots(listing.bundle).currentDisk();
    ASSERT_EQ(current.backing.size(), 1u);
    // Names both layers and their formats outright: the qcow2 overlay on top and the raw base
    // below it. So qemu-io takes the base from here and not from a path recorded in the overlay.
    const QJsonObject image{
        {"driver", "qcow2"},
        {"file", QJsonObject{{"driver", "file"}, {"filename", current.url.toLocalFile()}}},
        {"backing",
         QJsonObject{{"driver", "raw"},
                     {"file", QJsonObject{{"driver", "file"},
                                          {"filename", current.backing[0].url.toLocalFile()}}}}}};
    const QString halting = test_guests::haltingISO();
    QProcess io;
    // "write -s file 0 size" copies the halting image over the start of the disk as seen through
    // both layers. The data lands in the overlay, so a machine that read the base alone would
    // still find the rebooting image.
    io.start("qemu-io",
             {"-c", QStringLiteral("write -s %1 0 %2").arg(halting).arg(QFileInfo(halting).size()),
              "json:" + QJsonDocument(image).toJson(QJsonDocument::Compact)});
    // Also false when qemu-io could not be started at all.
    ASSERT_TRUE(io.waitForFinished(60000));
    ASSERT_EQ(io.exitCode(), 0) << io.readAllStandardError().toStdString();

    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    ASSERT_TRUE(waitUntilStarted(*instance));
    ASSERT_EQ(instance->state(), VMRunState::running());
    // There are two disk files to hand over here, overlay and base, and neither may show up by its
    // path in the bundle.
    for (const QString& argument : qemuOf(*instance).arguments())
        EXPECT_FALSE(argument.contains(listing.bundle.path())) << argument.toStdString();
    ASSERT_TRUE(waitFor(
        *instance, [](auto& s) { return !s.isActive(); }, bootTimeout))
        << "still booting the disk as it was before the snapshot";
    EXPECT_EQ(instance->state(), VMRunState::stopped());
}

// Writes A, B and C to the same 64 KiB at offset 1 MiB, with a snapshot after A and another after
// B. Each layer then holds a different letter in the same place, and the reads at the end tell
// which layer a disk shows.
TEST_F(QemuIntegrationTest, LiveSnapshotsKeepTheGuestRunningAndHoldTheDiskOfTheirMoment) {
    const VMListing listing = menuMachine();
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    ASSERT_TRUE(waitUntilStarted(*instance));
    ASSERT_EQ(instance->state(), VMRunState::running());
    // Compared again after both snapshots: the same process id means that the guest was not
    // stopped and started anew in between.
    const qint64 pid = qemuOf(*instance).processId();
    const QString monitor = qemuOf(*instance).monitorSocketPath();
    // Written through the guest's own disk device (after the installer's) while it runs, as
    // the guest would. qemu-io reports to QEMU's output: the monitor answers only failures.
    const auto write = [&](char marker) {
        // The cast matters: 'A' goes in as 65, the number -P expects, where a char would be
        // inserted as the letter. For 'A' the quoted part reads "write -P 65 1M 64k".
        const QString command =
            QStringLiteral("qemu-io -d %1/virtio-backend \"write -P %2 1M 64k\"")
                .arg(storageDeviceId(1))
                .arg(int(marker));
        const QJsonValue said =
            monitorCommand(monitor, "human-monitor-command", {{"command-line", command}});
        EXPECT_EQ(said.toString(), QString()) << "for " << marker;
        // toString() is empty for a null value too. isString() separates a command that had
        // nothing to report from one that failed.
        return said.isString() && said.toString().isEmpty();
    };
    const auto take = [&](const QString& name) {
        // Here the inner optional is the error text. "no answer" replaces a callback that did not
        // come in time, so that std::nullopt is returned for success alone.
        std::optional<std::optional<QString>> outcome;
        instance->takeSnapshot(name, false,
                               [&](const std::optional<QString>& error) { outcome = error; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, startTimeout));
        return outcome.value_or(QStringLiteral("no answer"));
    };

    ASSERT_TRUE(write('A'));
    ASSERT_EQ(take("A"), std::nullopt);
    ASSERT_TRUE(write('B'));
    // The second goes over the first one's overlay, which the machine writes now.
    ASSERT_EQ(take("B"), std::nullopt);
    ASSERT_TRUE(write('C'));
    EXPECT_EQ(instance->state(), VMRunState::running());
    EXPECT_EQ(qemuOf(*instance).processId(), pid);
    // Asks QEMU itself, since the instance's state is the program's own view and would not show a
    // guest left paused after the switch of disks.
    EXPECT_EQ(monitorCommand(monitor, "query-status").toObject().value("status").toString(),
              QStringLiteral("running"));

    // QEMU has to be gone before another process opens the disk: it keeps a lock on its images,
    // and what it wrote must be complete.
    ASSERT_TRUE(forceStopAndWait(*instance));
    VMSnapshots snapshots(listing.bundle);
    // 67, 66 and 65 are the codes of C, B and A. The current disk still has the last write.
    EXPECT_TRUE(test_machines::qemuIo(snapshots.currentDisk(), "read -P 67 1M 64k"));
    // A revert changes which files make up the disk, so currentDisk() is asked again after each
    // one. Going from the newest snapshot to the older one, B shows the second letter and A the
    // first.
    snapshots.revert(snapshots.find("B")->identifier);
    EXPECT_TRUE(test_machines::qemuIo(snapshots.currentDisk(), "read -P 66 1M 64k"));
    snapshots.revert(snapshots.find("A")->identifier);
    EXPECT_TRUE(test_machines::qemuIo(snapshots.currentDisk(), "read -P 65 1M 64k"));
}

TEST_F(QemuIntegrationTest, DuplicatesRunAlongsideTheirOriginalAsMachinesOfTheirOwn) {
    const VMListing original = menuMachine("Original");
    VMLibrary library(QUrl::fromLocalFile(folder.path()));
    // The callback fills the draft bundle that createBundle hands it. Both duplicates are made
    // from the original while it is at rest, before any machine starts.
    library.createBundle("Copy", [&](const VMBundle& draft) {
        machine_duplicate::copyMachine(original.bundle, draft, "Copy");
    });
    library.createBundle("Linked", [&](const VMBundle& draft) {
        machine_duplicate::linkMachine(original.bundle, draft, "Linked");
    });
    library.reload();
    // The original, the copy and the linked one.
    ASSERT_EQ(library.machines().size(), 3);

    VMRunner runner(engine);
    // Starts them in one loop and waits in the next, so that the three machines are up at the same
    // time. A disk that two of them wrote to, or a lock they shared, would make one of the starts
    // fail.
    std::vector<std::shared_ptr<VMInstance>> instances;
    for (const VMListing& listing : library.machines()) {
        instances.push_back(runner.instance(listing));
        instances.back()->start();
    }
    QStringList uuids;
    for (const auto& instance : instances) {
        ASSERT_TRUE(waitUntilStarted(*instance));
        EXPECT_EQ(instance->state(), VMRunState::running())
            << instance->listing().metadata.name.toStdString();
        // A machine that did not start may have no arguments to read. It has been reported just
        // above, and its missing UUID makes the count below come out short as well.
        if (instance->state() == VMRunState::running())
            uuids << argumentAfter(qemuOf(*instance).arguments(), "-uuid");
    }
    uuids.removeDuplicates();
    EXPECT_EQ(uuids.size(), 3) << "the same identifier twice";
    // Asks all of them first and waits afterwards, so the stops overlap instead of adding up.
    for (const auto& instance : instances) instance->forceStop();
    for (const auto& instance : instances)
        EXPECT_TRUE(waitFor(
            *instance, [](auto& s) { return !s.isActive(); }, startTimeout));
}

// The same instance goes through both rounds, so the second start also shows that a failed machine
// can be started again.
TEST_F(QemuIntegrationTest, QemuEndedFromOutsideFailsTheMachineAndTheProgramCarriesOn) {
    const VMListing listing = menuMachine();
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    // SIGKILL can't be caught, so the way the process ended is the one thing left to report. QEMU
    // handles SIGTERM itself and shuts down in order, giving host-signal as its reason; this too
    // counts as a failure, because nobody asked the instance to stop.
    const std::pair<int, QString> cases[] = {
        {SIGKILL, "The virtual machine stopped unexpectedly: QEMU was ended by signal 9 (Killed)."},
        {SIGTERM, "The virtual machine stopped unexpectedly: QEMU was told to quit (host-signal)."},
    };
    for (const auto& [signal, message] : cases) {
        SCOPED_TRACE(signal);
        instance->start();
        ASSERT_TRUE(waitUntilStarted(*instance));
        ASSERT_EQ(instance->state(), VMRunState::running());
        // Taken before the signal, while the machine is certain to be there; each start may use
        // another folder.
        const QString runtime = qemuOf(*instance).runtimeDirectoryPath();

        ASSERT_EQ(::kill(pid_t(qemuOf(*instance).processId()), signal), 0);
        ASSERT_TRUE(waitFor(
            *instance, [](auto& s) { return !s.isActive(); }, startTimeout));
        EXPECT_EQ(instance->state(), VMRunState::failed(message));
        EXPECT_FALSE(QFileInfo::exists(runtime));
        EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));
    }
}

// The test plays two parts. Run normally, it starts this same program again with a variable set
// and waits for it to end. With the variable set, it is the program that dies and leaves its QEMU
// behind.
TEST_F(QemuIntegrationTest, QemuDoesNotOutliveTheProgram) {
    const QString pidFile = qEnvironmentVariable("HALVERN_TEST_QEMU_PID_FILE");
    if (!pidFile.isEmpty()) {
        // The program that dies: start a machine, say which QEMU runs it, end abruptly.
        VMRunner runner(engine);
        const auto instance = runner.instance(menuMachine());
        instance->start();
        ASSERT_TRUE(waitUntilStarted(*instance));
        QFile file(pidFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(qemuOf(*instance).processId()));
        // _exit runs no destructors, so nothing would write out the buffered process id later. It
        // also skips the orderly stop of the machine, which is the point of ending this way.
        file.close();
        ::_exit(0);
    }
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the child alone. In this process the variable stays unset, so it keeps its part as
    // the one that waits.
    environment.insert("HALVERN_TEST_QEMU_PID_FILE", folder.filePath("qemu.pid"));
    program.setProcessEnvironment(environment);
    // The filter limits the child to this one test; without it the child would run the whole
    // suite.
    program.start(QCoreApplication::applicationFilePath(),
                  {"--gtest_filter=QemuIntegrationTest.QemuDoesNotOutliveTheProgram"});
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, startTimeout));
    QFile file(folder.filePath("qemu.pid"));
    // If the child failed before it wrote the file, its output is the only explanation, so it
    // becomes the message.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << program.readAll().toStdString();
    const pid_t qemu = pid_t(file.readAll().toLongLong());
    // An empty or unreadable number becomes 0, and /proc/0 does not exist, so hasEnded would
    // report success without this check.
    ASSERT_GT(qemu, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return hasEnded(qemu); }, 30000));
}

TEST_F(QemuIntegrationTest, AFrozenQemuBlocksNothing) {
    QemuEngine::Options options;
    // Two seconds for QEMU to go by itself before it is killed. A frozen one uses up the whole
    // period, so this also sets how long the test takes.
    options.timing.stopGracePeriod = std::chrono::milliseconds(2000);
    QemuEngine impatientEngine(options);
    VMRunner runner(impatientEngine);
    const auto instance = runner.instance(menuMachine());
    instance->start();
    ASSERT_TRUE(waitUntilStarted(*instance));
    ASSERT_EQ(instance->state(), VMRunState::running());
    const pid_t pid = pid_t(qemuOf(*instance).processId());

    // QEMU stops answering anything. Every call still returns and the event loop keeps going.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // One tick per 10 ms makes up to about 200 in the two-second grace period. The check for more
    // than 10 leaves ample room for a busy host, yet fails if a call blocks until QEMU is killed.
    ticker.start(10);
    instance->requestStop();
    instance->forceStop();
    EXPECT_EQ(instance->state(), VMRunState::stopping());
    // SIGKILL ends a process stopped by SIGSTOP without its being continued first, so the kill
    // gets through although QEMU can't react.
    ASSERT_TRUE(waitFor(
        *instance, [](auto& s) { return !s.isActive(); }, startTimeout));
    EXPECT_EQ(instance->state(), VMRunState::stopped()) << "killed after the grace period";
    EXPECT_GT(ticks, 10) << "the event loop ran while QEMU was frozen";
}

TEST_F(QemuIntegrationTest, AMissingInstallerFailsAtOnceWithoutAMachine) {
    // Saved with a path whose file is no longer there.
    const QString iso = folder.filePath("gone.iso");
    const VMListing listing =
        test_machines::makeMachine(folder.path(), test_machines::linuxMetadata("Gone", iso));
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    // No event has been processed since start(), so the failure must come from within the call.
    EXPECT_EQ(instance->state(),
              VMRunState::failed("The installer media “" + iso + "” could not be found."));
    // The check for the installer comes before a machine is made, so there is no QEMU to clean up,
    // and the bundle must be free for the next attempt.
    EXPECT_FALSE(instance->virtualMachine());
    EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));
}

// QDir::System adds FIFOs and sockets to the plain files, so that a leftover one can't hide from
// the comparison. Sorting by name keeps the order fixed.
QStringList bundleFiles(const VMListing& listing) {
    return QDir(listing.bundle.path()).entryList(QDir::Files | QDir::System, QDir::Name);
}

TEST_F(QemuIntegrationTest, SuspendLeavesOneStateFileAndNoQemuAndResumeConsumesIt) {
    const VMListing listing = menuMachine();
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    ASSERT_TRUE(waitUntilStarted(*instance));
    ASSERT_EQ(instance->state(), VMRunState::running());
    // The process id and the runtime folder are noted while QEMU runs; after the suspend they are
    // needed to show that both are gone.
    const pid_t pid = pid_t(qemuOf(*instance).processId());
    const QString runtime = qemuOf(*instance).runtimeDirectoryPath();
    QTest::qWait(2000);  // the guest gets somewhere worth keeping

    // A bundle can bring a FIFO where the state is first written: opened to write, it would
    // wait for a reader for ever. Should a save open it, a reader comes after a minute and
    // the save fails instead of hanging the test.
    const QByteArray partial = QFile::encodeName(listing.bundle.savedStatePath() + ".partial");
    ASSERT_EQ(::mkfifo(partial.constData(), 0600), 0);
    std::atomic<bool> saved{false};
    // 600 rounds of 100 ms make the minute. The flag is atomic because the test's thread sets it
    // while this one reads it, and it lets the thread end early once the save is over.
    std::thread reader([&] {
        for (int i = 0; i < 600 && !saved; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (saved) return;
        // With O_NONBLOCK, opening a FIFO for reading returns at once even without a writer, so
        // this thread can't hang in turn.
        const int fd = ::open(partial.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });
    instance->suspend();
    // Kept in a variable and asserted after the join. A failing ASSERT returns from the test, and
    // destroying a thread that was not joined would terminate the whole program.
    const bool ended = waitFor(
        *instance, [](auto& s) { return !s.isActive(); }, startTimeout);
    saved = true;
    reader.join();
    ASSERT_TRUE(ended);
    ASSERT_EQ(instance->state(), VMRunState::suspended());
    EXPECT_TRUE(QTest::qWaitFor([&] { return hasEnded(pid); }, 10000)) << "QEMU is gone";
    EXPECT_FALSE(QFileInfo::exists(runtime));
    EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));
    // The list has no ".partial" entry: neither the planted FIFO nor a half-written state may
    // remain beside the finished one.
    EXPECT_EQ(bundleFiles(listing),
              (QStringList{"Config.json", "Disk.img", "MachineIdentifier", "NVRAM", "SavedState"}));
    // More than 1 MiB, so the file holds the contents of a guest's memory and not just a header.
    EXPECT_GT(QFileInfo(listing.bundle.savedStatePath()).size(), 1 << 20);
    EXPECT_EQ(QFileInfo(listing.bundle.savedStatePath()).permissions() &
                  (QFile::ReadGroup | QFile::ReadOther),
              0)
        << "the guest's memory is for its owner only";

    // Another program resumes it: QEMU waits for the state instead of booting.
    QemuEngine secondEngine;
    VMRunner secondProgram(secondEngine);
    const auto resumed = secondProgram.instance(listing);
    // Suspended before anything was started: a new instance learns this from the state file in the
    // bundle, not from the program that saved it.
    EXPECT_EQ(resumed->state(), VMRunState::suspended());
    resumed->start();
    ASSERT_TRUE(waitUntilStarted(*resumed));
    ASSERT_EQ(resumed->state(), VMRunState::running());
    // This argument makes QEMU wait for a saved state instead of booting.
    EXPECT_TRUE(qemuOf(*resumed).arguments().contains("-incoming"));
    // The state is used up once the machine runs. Its disk moves on from there, and resuming the
    // same state later would no longer match it.
    EXPECT_FALSE(resumed->hasSavedState());
    EXPECT_EQ(resumed->virtualMachine()->state(), VirtualMachine::State::running);

    EXPECT_TRUE(forceStopAndWait(*resumed));
}

// A machine suspended before machines had the guest agent's port resumes with the port.
TEST_F(QemuIntegrationTest, AStateSavedWithoutTheGuestAgentPortResumesWithIt) {
    const VMListing listing = menuMachine();
    // This test works with the engine directly, without a runner or an instance, because it needs
    // two configurations for one bundle.
    const auto configuration =
        VMConfigurationBuilder(engine).makeLinuxConfiguration(listing.bundle.url, listing.metadata);
    // If the builder left the port out, the two configurations would be equal and the test would
    // show nothing.
    ASSERT_TRUE(configuration.guestAgent);
    auto older = configuration;
    older.guestAgent.reset();
    // What went wrong, in words; empty when nothing did.
    const auto run = [](const std::function<void(Completion)>& step) -> std::string {
        // Turns one asynchronous step into a call that waits, so the steps below can stand in
        // order, each compared with the empty string.
        std::optional<std::optional<Error>> outcome;
        step([&](const std::optional<Error>& error) { outcome = error; });
        if (!QTest::qWaitFor([&] { return outcome.has_value(); }, startTimeout)) return "no answer";
        return *outcome ? (*outcome)->localizedDescription().toStdString() : std::string();
    };
    const QString state = folder.filePath("SavedState");

    const auto saved = engine.makeVirtualMachine(older);
    ASSERT_EQ(run([&](Completion done) { saved->start(done); }), "");
    QTest::qWait(2000);  // the guest gets somewhere worth keeping
    ASSERT_EQ(run([&](Completion done) { saved->saveState(state, done); }), "");
    // Both machines use the same disk, and QEMU's lock on it would turn the second one away while
    // the first still runs.
    ASSERT_EQ(run([&](Completion done) { saved->stop(done); }), "");

    const auto resumed = engine.makeVirtualMachine(configuration);
    EXPECT_EQ(run([&](Completion done) {
                  resumed->restore(safe_file::open(folder.path(), "SavedState", true), done);
              }),
              "");
    // Shows that the port was really part of the resumed machine, so the successful restore went
    // from hardware without it to hardware with it.
    EXPECT_TRUE(dynamic_cast<QemuVirtualMachine&>(*resumed).arguments().contains(
        "virtio-serial-pci,id=guestagent-bus"));
    EXPECT_EQ(resumed->state(), VirtualMachine::State::running);
    EXPECT_EQ(run([&](Completion done) { resumed->stop(done); }), "");
}

TEST_F(QemuIntegrationTest, QemuKilledWhileSavingLeavesNoStateTakenAsValid) {
    const VMListing listing = menuMachine();
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    ASSERT_TRUE(waitUntilStarted(*instance));
    ASSERT_EQ(instance->state(), VMRunState::running());
    const pid_t pid = pid_t(qemuOf(*instance).processId());

    instance->suspend();
    const QString partial = listing.bundle.filePath(VMBundle::partialSavedStateFileName);
    // The partial file is the sign that the save has begun. A kill before that would be an
    // ordinary crash and test nothing about half-written states.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(partial); }, startTimeout));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor(
        *instance, [](auto& s) { return !s.isActive(); }, startTimeout));
    // Failed and not suspended: the partial file must not count as a state, or the next start
    // would try to resume from it.
    EXPECT_EQ(instance->state(), VMRunState::failed("The virtual machine stopped unexpectedly: "
                                                    "QEMU was ended by signal 9 (Killed)."));
    EXPECT_FALSE(instance->hasSavedState());
    EXPECT_FALSE(QFileInfo::exists(partial));

    // The next start is a plain boot.
    instance->start();
    ASSERT_TRUE(waitUntilStarted(*instance));
    ASSERT_EQ(instance->state(), VMRunState::running());
    EXPECT_FALSE(qemuOf(*instance).arguments().contains("-incoming"));
    EXPECT_TRUE(forceStopAndWait(*instance));
}

TEST_F(QemuIntegrationTest, ADamagedOrForeignStateFailsTheResumeAndIsNeverBootedOver) {
    // Both cases put the same useless bytes into the state file. They differ in whether the file
    // is recorded as one of ours, and that decides who refuses it.
    const struct Case {
        const char* what;
        bool recorded;
        QString failure;
    } cases[] = {
        // One of ours that got damaged: QEMU refuses it.
        {"damaged", true, "The virtual machine's saved state couldn't be restored: "},
        // One from elsewhere never reaches QEMU.
        {"foreign", false, VMError::foreignSavedState().localizedDescription()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name differs from case to case, so each one gets a bundle of its own.
        const VMListing listing = menuMachine(c.what);
        listing.bundle.writeFile(VMBundle::savedStateFileName, QByteArray(4096, 'x'));
        // The record is made for the opened file. With it the state passes the check for origin
        // and gets as far as QEMU; without it the start fails earlier, with the error for foreign
        // states.
        if (c.recorded) {
            const FileDescriptor state =
                safe_file::open(listing.bundle.path(), VMBundle::savedStateFileName, true);
            saved_state_records::record(state.get());
        }
        VMRunner runner(engine);
        const auto instance = runner.instance(listing);
        instance->start();
        ASSERT_TRUE(waitUntilStarted(*instance));
        ASSERT_EQ(instance->state().kind(), VMRunState::Kind::failed);
        // Compares the beginning only, because in the damaged case the reason follows after the
        // colon.
        EXPECT_TRUE(instance->state().message().startsWith(c.failure))
            << instance->state().message().toStdString();
        // A failed resume keeps the file, and with it the choice between trying again and giving
        // the state up.
        EXPECT_TRUE(instance->hasSavedState());
        EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));

        // While the state is there, a start means a resume. It has to be discarded explicitly
        // before the same instance boots afresh.
        instance->discardSavedState();
        instance->start();
        ASSERT_TRUE(waitUntilStarted(*instance));
        EXPECT_EQ(instance->state(), VMRunState::running());
        EXPECT_TRUE(forceStopAndWait(*instance));
    }
}

}  // namespace
