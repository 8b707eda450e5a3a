/*
 * Follows a virtual machine instance through start, stop, reboot, suspend, snapshot and resume
 * without a real guest. TestEngine hands out scripted machines: engine.machineScript shapes those
 * still to be made, and a machine's own script() one that exists. A test starts an instance over a
 * bundle in a temporary folder, then acts on engine.lastMachine() as the guest or the engine
 * would, and checks the instance's state, the bundle's files and its lock. Many answers are
 * queued, so the tests wait for a state or run the event loop before they look.
 */
#include "TestDisks.h"
#include "TestEngine.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "library/LocalChoices.h"
#include "library/SavedStateRecords.h"
#include "library/VMError.h"
#include "library/VMLibrary.h"
#include "runtime/BundleLock.h"
#include "runtime/PortForwarding.h"
#include "runtime/VMActions.h"
#include "runtime/VMInstance.h"
#include "runtime/VMRunner.h"
#include "runtime/VMSnapshots.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Kind = VMRunState::Kind;

/// A state as if this computer had written it.
void writeRecordedState(const VMBundle& bundle, const QByteArray& contents) {
    // The file has to be complete before it is recorded. Flipping its bytes or putting a copy in
    // its place afterwards makes the record no longer fit, as
    // OnlyAStateThisComputerWroteAndNothingChangedIsResumed shows.
    bundle.writeFile(VMBundle::savedStateFileName, contents);
    const int fd =
        ::open(QFile::encodeName(bundle.savedStatePath()).constData(), O_RDONLY | O_CLOEXEC);
    saved_state_records::record(fd);
    ::close(fd);
}

// Gives each test its own data home, a scripted engine and the bundle of a Linux machine named
// "Guest" that needs no installer. A test may edit listing before makeInstance(), which passes it
// to the instance.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record of saved states this computer wrote lives in the user's data folder.
        dataHome = qgetenv("XDG_DATA_HOME");
        // Set before a test body runs, so the records of saved states and local choices start out
        // empty and the user's own stay untouched.
        qputenv("XDG_DATA_HOME", QFile::encodeName(folder.filePath("data")));
        listing = test_machines::makeMachine(
            folder.path(), test_machines::linuxMetadata("Guest", std::nullopt, false));
    }
    // If the variable was not set before, this leaves it empty, which the XDG base directory rules
    // treat like unset.
    void TearDown() override { qputenv("XDG_DATA_HOME", dataHome); }

    // Each call makes another instance over the same bundle, with no runner between them. The
    // tests use a second one for what a later program would see.
    std::shared_ptr<VMInstance> makeInstance() {
        return std::make_shared<VMInstance>(listing, engine);
    }
    /// Lets queued completions arrive.
    static void settle() {
        // The short wait runs the event loop, and the second call picks up what the handlers
        // posted meanwhile.
        QTest::qWait(1);
        QCoreApplication::processEvents();
    }
    // Returns at once when the state is already there. After an action that should end in the
    // state it began from, this alone proves nothing.
    static bool waitFor(const std::shared_ptr<VMInstance>& instance, const VMRunState& state) {
        return QTest::qWaitFor([&] { return instance->state() == state; }, 5000);
    }
    static void allocateDisk(const VMBundle& bundle, off_t bytes) {
        // Reserves real blocks, where merely setting a length would leave the file sparse. The
        // installer tests depend on how much of the disk is in use, not on its size. The file must
        // exist, as it is opened without O_CREAT.
        const int fd = ::open(QFile::encodeName(bundle.filePath(VMBundle::diskFileName)), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
        ::close(fd);
    }

    // Declared first and so destroyed last, after the engine and its machines.
    QTemporaryDir folder;
    TestEngine engine;
    VMListing listing;
    QByteArray dataHome;
};

TEST_F(InstanceTest, StartCompletesRunningOrFailed) {
    auto instance = makeInstance();
    EXPECT_EQ(instance->state(), VMRunState::stopped());
    EXPECT_FALSE(instance->virtualMachine());
    EXPECT_FALSE(instance->delegate());

    // Holds the start open, so the starting state can be looked at until completeStart() is
    // called.
    engine.machineScript.completesStartAutomatically = false;
    instance->start();
    EXPECT_EQ(instance->state(), VMRunState::starting());
    ASSERT_TRUE(instance->virtualMachine());
    ASSERT_TRUE(instance->delegate());
    // The links run both ways: the delegate knows its instance, and the machine reports to that
    // same delegate.
    EXPECT_EQ(instance->delegate()->owner(), instance.get());
    EXPECT_EQ(instance->virtualMachine()->delegate(), instance->delegate());
    engine.lastMachine()->completeStart();
    EXPECT_EQ(instance->state(), VMRunState::running());

    // A start the engine refuses.
    auto refused = std::make_shared<VMInstance>(
        test_machines::makeMachine(folder.path(),
                                   test_machines::linuxMetadata("Other", std::nullopt, false)),
        engine);
    engine.machineScript.completesStartAutomatically = true;
    // The script applies to machines made from now on. The text of the error becomes the message
    // of the failed state.
    engine.machineScript.startError = Error("Test", 1, "The engine said no.");
    refused->start();
    EXPECT_TRUE(waitFor(refused, VMRunState::failed("The engine said no.")));
}

TEST_F(InstanceTest, ConfigurationFailuresFailAtOnceWithoutAMachine) {
    listing.metadata.needsInstall = true;
    listing.metadata.installerMediaPath = folder.filePath("deleted.iso");
    // Recording the path as chosen on this computer leaves the missing file as the one reason for
    // the start to fail.
    local_choices::chooseInstaller(listing.bundle.url, *listing.metadata.installerMediaPath);
    auto instance = makeInstance();
    instance->start();
    // Checked without waiting: the failure comes from building the configuration, before the
    // engine is asked for a machine.
    EXPECT_EQ(instance->state(),
              VMRunState::failed("The installer media “" + folder.filePath("deleted.iso") +
                                 "” could not be found."));
    EXPECT_TRUE(engine.machines().empty());
    EXPECT_FALSE(instance->virtualMachine());

    // From failed, a start runs again from scratch.
    QFile iso(folder.filePath("deleted.iso"));
    // An empty file is enough, since the scripted machine does not boot from it.
    ASSERT_TRUE(iso.open(QIODevice::WriteOnly));
    iso.close();
    instance->start();
    EXPECT_EQ(instance->state(), VMRunState::starting());
    EXPECT_TRUE(waitFor(instance, VMRunState::running()));
    // The failed try made no machine, so the second start accounts for the only one.
    EXPECT_EQ(engine.machines().size(), 1u);
}

// Without its platform files a Mac machine fails by the name of the missing file. With them, the
// same instance starts, and its configuration holds what the files say.
TEST_F(InstanceTest, MacMachinesAreBuiltFromTheirPlatformFiles) {
    listing.metadata.guestOS = GuestOS::macOS;
    auto instance = makeInstance();
    instance->start();
    EXPECT_EQ(instance->state(),
              VMRunState::failed("The virtual machine is missing a required file: HardwareModel."));

    // Both values are written in their own stored form, and the identifier is kept to be compared
    // with what the start read back.
    const MacHardwareModel model("VirtualMac2,1");
    const MacMachineIdentifier identifier;
    for (const auto& [name, bytes] :
         {std::pair{VMBundle::hardwareModelFileName, model.dataRepresentation()},
          std::pair{VMBundle::machineIdentifierFileName, identifier.dataRepresentation()}}) {
        QFile file(listing.bundle.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    const auto& configuration = engine.lastMachine()->configuration();
    // decltype wraps the Mac boot loader in the configuration's own field type, so the two sides
    // can be compared directly.
    EXPECT_EQ(configuration.bootLoader, (decltype(configuration.bootLoader)(MacOSBootLoader{})));
    // An identifier newly made at the start would differ, so equality shows that it came from the
    // bundle's file.
    EXPECT_EQ(std::get<MacPlatform>(*configuration.platform).machineIdentifier, identifier);
}

TEST_F(InstanceTest, StartTwiceMakesOneMachine) {
    // The first start must still be pending when the second comes, or the second would meet a
    // running machine instead of a starting one.
    engine.machineScript.completesStartAutomatically = false;
    auto instance = makeInstance();
    QSignalSpy changes(instance.get(), &VMInstance::stateChanged);
    instance->start();
    instance->start();
    EXPECT_EQ(engine.machines().size(), 1u);
    EXPECT_EQ(engine.lastMachine()->startCount(), 1);
    EXPECT_EQ(changes.count(), 1) << "an equal state notifies nobody";
}

// Walks one machine through starting, paused and running and checks which stop requests get
// through. A request to the guest needs a running guest, while a forced stop also works on a
// paused one.
TEST_F(InstanceTest, StopGuardsLookAtTheEngineMachine) {
    engine.machineScript.completesStartAutomatically = false;
    engine.machineScript.completesStopAutomatically = false;
    auto instance = makeInstance();
    // Both calls come before the first start, when there is no engine machine to pass them to.
    instance->requestStop();
    instance->forceStop();
    EXPECT_EQ(instance->state(), VMRunState::stopped()) << "no machine: nothing to stop";

    instance->start();
    TestVirtualMachine* machine = engine.lastMachine();
    instance->requestStop();
    EXPECT_EQ(instance->state(), VMRunState::starting()) << "a starting guest is not asked";
    EXPECT_EQ(machine->requestStopCount(), 0);

    machine->completeStart();
    // Called on the machine and not on the instance, so the instance can learn of it only through
    // its delegate.
    machine->pause();
    EXPECT_EQ(instance->state(), VMRunState::paused()) << "a halt behind our back shows";
    instance->requestStop();
    EXPECT_EQ(instance->state(), VMRunState::paused()) << "only a running guest is asked";
    EXPECT_EQ(machine->requestStopCount(), 0);
    machine->resume();
    EXPECT_EQ(instance->state(), VMRunState::running());
    machine->pause();

    // Force stop on a paused machine.
    instance->forceStop();
    // The script holds the stop back, so stopping stays visible until completeStop() reports the
    // end.
    EXPECT_EQ(instance->state(), VMRunState::stopping());
    machine->completeStop();
    EXPECT_EQ(instance->state(), VMRunState::stopped());
}

// A forced stop may overtake the start it interrupts. Whichever way the engine then reports that
// start, the instance must go from stopping to stopped and give up its lock.
TEST_F(InstanceTest, ForceStopEndsAStartThatHasNotCompleted) {
    engine.machineScript.completesStartAutomatically = false;
    engine.machineScript.completesStopAutomatically = false;
    struct Case {
        const char* name;
        // What the engine reports of the start it was stopped in.
        std::function<void(TestVirtualMachine&)> finish;
    };
    const Case cases[] = {
        {"the start fails when the machine ends", [](TestVirtualMachine& m) { m.completeStop(); }},
        {"the start completes just before the stop does",
         [](TestVirtualMachine& m) {
             // The start reports success although the stop is already under way. Taking that at
             // face value would show running after stopping.
             m.completeStart();
             m.completeStop();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = makeInstance();
        // Collects each state as it is announced, because a wrong one in between would be gone by
        // the time the last is checked.
        QList<VMRunState> seen;
        QObject::connect(instance.get(), &VMInstance::stateChanged,
                         [&] { seen << instance->state(); });
        instance->start();
        TestVirtualMachine& machine = *engine.lastMachine();
        instance->forceStop();
        // The stop reaches the machine at once and does not wait for the start to finish.
        EXPECT_EQ(machine.stopCount(), 1);
        EXPECT_EQ(instance->state(), VMRunState::stopping());
        c.finish(machine);
        EXPECT_EQ(machine.state(), VirtualMachine::State::stopped);
        EXPECT_EQ(seen, (QList<VMRunState>{VMRunState::starting(), VMRunState::stopping(),
                                           VMRunState::stopped()}))
            << "neither running nor failed in between";
        EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));
    }
}

// A reset by the guest while the installer is attached is the moment to decide whether the
// installation is done. The disk answers that, by the space in use or by a boot loader on it. If
// it is done, the machine restarts without the installer and the setting is saved.
TEST_F(InstanceTest, AnInstalledSystemsRebootLeavesTheInstallerBehind) {
    QFile iso(folder.filePath("installer.iso"));
    ASSERT_TRUE(iso.open(QIODevice::WriteOnly));
    iso.close();
    // A missing tool fails the test here instead of skipping it, as the last case needs a
    // partitioned disk.
    ASSERT_FALSE(test_disks::unavailableReason());
    struct Case {
        const char* name;
        bool needsInstall;
        off_t allocated;
        bool ejects;
        /// The disk has a system partition with a boot loader (a small Debian install).
        bool bootLoader = false;
    };
    // The threshold is 2 << 30, or 2,147,483,648 bytes. The second case has 1 MiB less,
    // 2,146,435,072 bytes, and must keep its installer. The last has no space allocated by the
    // test and relies on the boot loader alone.
    const Case cases[] = {
        {"installed: 2 GiB in use", true, off_t{2} << 30, true},
        {"still installing: just under 2 GiB", true, (off_t{2} << 30) - (off_t{1} << 20), false},
        {"installer already ejected", false, off_t{2} << 30, false},
        {"installed: a boot loader, little in use", true, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bundle, named after it. The disk is 3 GiB, so that 2 GiB can be
        // allocated without filling it.
        const VMListing machine =
            test_machines::makeMachine(folder.path(),
                                       test_machines::linuxMetadata(QString::fromLatin1(c.name),
                                                                    iso.fileName(), c.needsInstall),
                                       uint64_t{3} << 30);
        if (c.bootLoader) {
            test_disks::makeDisk(machine.bundle.filePath(VMBundle::diskFileName),
                                 {test_disks::Layout::Table::gpt, 16, {"EFI/debian/grubx64.efi"}});
        } else {
            allocateDisk(machine.bundle, c.allocated);
        }

        // Takes the case's own listing rather than the fixture's, so makeInstance() does not serve
        // here.
        auto instance = std::make_shared<VMInstance>(machine, engine);
        QSignalSpy ejected(instance.get(), &VMInstance::installerEjected);
        instance->start();
        ASSERT_TRUE(waitFor(instance, VMRunState::running()));
        TestVirtualMachine* guest = engine.lastMachine();
        guest->guestResets();
        guest->guestResets();  // the installed system reboots too; nothing more to do
        settle();

        // The installer's medium is storage device 0. An ejecting case expects one restart without
        // it despite two resets, and the others expect none.
        const std::vector<std::size_t> expected =
            c.ejects ? std::vector<std::size_t>{0} : std::vector<std::size_t>{};
        EXPECT_EQ(guest->restartsWithoutStorageDevice(), expected);
        EXPECT_EQ(ejected.count(), c.ejects ? 1 : 0);
        // The flag stays set only where it was set and nothing was ejected. It is checked in the
        // bundle's file and in the instance's own copy, as the next start builds from the latter.
        EXPECT_EQ(machine.bundle.readMetadata().needsInstall, c.needsInstall && !c.ejects);
        EXPECT_EQ(instance->listing().metadata.needsInstall, c.needsInstall && !c.ejects);
        EXPECT_EQ(instance->state(), VMRunState::running());

        // The same instance's next start is built without the installer.
        guest->guestStops();
        instance->start();
        ASSERT_TRUE(waitFor(instance, VMRunState::running()));
        // Two devices are the installer and the disk, one is the disk alone. For the first case
        // needsInstall is true and ejects is true, so one is expected; for the second, still
        // installing, two.
        EXPECT_EQ(engine.lastMachine()->configuration().storageDevices.size(),
                  c.needsInstall && !c.ejects ? 2u : 1u);
        // The guest is off before its disk is cut to zero length. That gives back up to 2 GiB of
        // real blocks before the next case takes its own.
        engine.lastMachine()->guestStops();
        ::truncate(QFile::encodeName(machine.bundle.filePath(VMBundle::diskFileName)), 0);
    }
}

// Each row starts a fresh machine, lets the guest, the user or the engine act, and names the state
// the instance must settle in. A stop that fails leads back to running, not to failed, because the
// guest is still there.
TEST_F(InstanceTest, StateTableForStops) {
    struct Case {
        const char* name;
        // May be left empty when the default script will do; it is applied before the machine is
        // made.
        std::function<void(TestEngine&)> script;
        std::function<void(VMInstance&, TestVirtualMachine&)> act;
        VMRunState expected;
    };
    const Error failure("Test", 1, "It broke.");
    const Case cases[] = {
        {"request stop, guest obeys",
         {},
         [](VMInstance& i, TestVirtualMachine& m) {
             i.requestStop();
             EXPECT_EQ(i.state(), VMRunState::stopping());
             EXPECT_EQ(m.requestStopCount(), 1);
             m.guestStops();
         },
         VMRunState::stopped()},
        {"request stop, guest ignores it, ask again, force stop",
         {},
         [](VMInstance& i, TestVirtualMachine& m) {
             EXPECT_FALSE(i.isWaitingForGuestShutdown());
             i.requestStop();
             settle();
             // Still stopping after the event loop has run: an ignored request neither times out
             // into another state nor falls back to running.
             EXPECT_EQ(i.state(), VMRunState::stopping());
             EXPECT_TRUE(i.isWaitingForGuestShutdown());
             i.requestStop();  // the guest may have missed the first request
             EXPECT_EQ(m.requestStopCount(), 2);
             i.forceStop();
             EXPECT_FALSE(i.isWaitingForGuestShutdown()) << "forced: no longer up to the guest";
         },
         VMRunState::stopped()},
        // The guest never heard it and still runs: its bundle must stay guarded.
        {"request refused", [&](TestEngine& e) { e.machineScript.requestStopError = failure; },
         [](VMInstance& i, TestVirtualMachine&) { i.requestStop(); }, VMRunState::running()},
        {"force stop fails, the machine runs on",
         [&](TestEngine& e) { e.machineScript.stopError = failure; },
         [](VMInstance& i, TestVirtualMachine&) { i.forceStop(); }, VMRunState::running()},
        {"guest powers off by itself",
         {},
         [](VMInstance&, TestVirtualMachine& m) { m.guestStops(); },
         VMRunState::stopped()},
        {"machine stops with an error",
         {},
         [&](VMInstance&, TestVirtualMachine& m) { m.stopsWithError(failure); },
         VMRunState::failed("It broke.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's engine, so an error scripted for one row does not carry over to the
        // next.
        TestEngine engine;
        // Calling an empty std::function would throw, and several rows have none.
        if (c.script) c.script(engine);
        auto instance = std::make_shared<VMInstance>(listing, engine);
        instance->start();
        ASSERT_TRUE(waitFor(instance, VMRunState::running()));
        c.act(*instance, *engine.lastMachine());
        EXPECT_TRUE(waitFor(instance, c.expected))
            << debugDescription(instance->state()).toStdString();
        // The machine stays until the next start.
        EXPECT_EQ(instance->virtualMachine().get(), engine.lastMachine());
        EXPECT_TRUE(instance->delegate());
    }
}

// A finished machine stays available after it stops and is replaced, together with its delegate,
// by the next start and not by the stop.
TEST_F(InstanceTest, NextStartReplacesMachineAndDelegate) {
    auto instance = makeInstance();
    QSignalSpy machineChanges(instance.get(), &VMInstance::virtualMachineChanged);
    QSignalSpy delegateChanges(instance.get(), &VMInstance::delegateChanged);
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    TestVirtualMachine* first = engine.lastMachine();
    // A weak pointer watches the delegate without keeping it alive, which would spoil the check
    // below.
    const std::weak_ptr<VMInstanceDelegate> firstDelegate = instance->delegate();
    first->guestStops();
    EXPECT_EQ(instance->virtualMachine().get(), first);

    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    EXPECT_NE(instance->virtualMachine().get(), first);
    EXPECT_TRUE(firstDelegate.expired()) << "the old delegate is released";
    // Two starts, two announcements: the guest's stop in between adds none.
    EXPECT_EQ(machineChanges.count(), 2);
    EXPECT_EQ(delegateChanges.count(), 2);
}

// Engine callbacks may arrive after the instance they were meant for is gone. Here the instance is
// dropped during a start and then during a forced stop, and the late reports have to run without
// touching it.
TEST_F(InstanceTest, CompletionsAndCallbacksAfterTheInstanceWasDroppedChangeNothing) {
    VMRunner runner(engine);
    engine.machineScript.completesStartAutomatically = false;
    engine.machineScript.completesStopAutomatically = false;
    // A QPointer turns null when its object is deleted, so it shows the deletion without holding
    // the instance.
    QPointer<VMInstance> watched;
    {
        auto instance = runner.instance(listing);
        watched = instance.get();
        instance->start();
        // Drops the runner's reference. The local one ends with the block, and after that nothing
        // holds the instance.
        runner.removeInstance(listing.bundle.url);
    }
    // Carries out deletions that were put off until the event loop runs, as no loop is running at
    // this point.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(watched) << "nobody holds the instance any more";
    TestVirtualMachine* machine = engine.lastMachine();
    EXPECT_FALSE(machine->delegate()) << "the machine holds its delegate weakly";
    // The test engine still holds the machine, so it can report a start and a stop that have no
    // listener left.
    machine->completeStart();
    machine->guestStops();

    // A forced stop whose instance goes while it runs.
    auto instance = runner.instance(listing);
    watched = instance.get();
    instance->start();
    engine.lastMachine()->completeStart();
    instance->forceStop();
    runner.removeInstance(listing.bundle.url);
    // The test's own reference has to go too, as this time it is not confined to a block.
    instance.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(watched);
    engine.lastMachine()->completeStop();
    engine.lastMachine()->stopsWithError(Error("Test", 1, "late"));
}

// Two runners with an engine each stand for two programs. The lock therefore has to keep out a
// second holder even within one process.
TEST_F(InstanceTest, ARunningMachineHoldsItsBundleAgainstASecondStart) {
    VMRunner firstProgram(engine);
    TestEngine otherEngine;
    VMRunner secondProgram(otherEngine);

    auto first = firstProgram.instance(listing);
    first->start();
    ASSERT_TRUE(waitFor(first, VMRunState::running()));
    EXPECT_TRUE(BundleLock::isLocked(listing.bundle.url));

    auto second = secondProgram.instance(listing);
    second->start();
    EXPECT_EQ(
        second->state(),
        VMRunState::failed("The virtual machine “Guest” is already running in another program."));
    // The refusal comes before a machine is made, so the second engine has seen nothing.
    EXPECT_TRUE(otherEngine.machines().empty());

    engine.lastMachine()->guestStops();
    EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url)) << "released when the machine ends";
    // The instance that was refused can be started again as it is, now that the lock is free.
    second->start();
    EXPECT_TRUE(waitFor(second, VMRunState::running()));

    // A failed start leaves no lock behind either.
    otherEngine.lastMachine()->stopsWithError(Error("Test", 1, "gone"));
    // By now the second machine has ended with an error and let go of the lock, so this start
    // fails by the engine's answer and not by the lock.
    engine.machineScript.startError = Error("Test", 2, "no");
    first->start();
    ASSERT_TRUE(waitFor(first, VMRunState::failed("no")));
    EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));
}

TEST_F(InstanceTest, ALockHeldByAnotherProcessRefusesTheStart) {
    QProcess holder;
    // flock(1) holds the lock on the directory while its command runs in its place.
    holder.start("flock", {"--no-fork", "--exclusive", listing.bundle.path(), "sleep", "30"});
    // This says only that the process runs. The wait that follows is for the lock itself, without
    // which the start below might win it.
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return BundleLock::isLocked(listing.bundle.url); }, 5000));

    auto instance = makeInstance();
    instance->start();
    EXPECT_EQ(
        instance->state(),
        VMRunState::failed("The virtual machine “Guest” is already running in another program."));
    EXPECT_TRUE(engine.machines().empty());
    // The identifier is written by a successful start, as the list of files at the end shows. Its
    // absence here means that the lock is asked for before anything is written.
    EXPECT_FALSE(QFile::exists(listing.bundle.filePath(VMBundle::machineIdentifierFileName)))
        << "nothing is written into a bundle another program runs";
    // With --no-fork the command took flock's own place, so killing this one process closes the
    // locked directory and frees it.
    holder.kill();
    holder.waitForFinished();
    instance->start();
    EXPECT_TRUE(waitFor(instance, VMRunState::running()));
    const QStringList entries =
        QDir(listing.bundle.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    EXPECT_EQ(entries, (QStringList{"Config.json", "Disk.img", "MachineIdentifier", "NVRAM"}))
        << "the lock adds no file to the bundle";
}

}  // namespace

// Takes one list of forwards through the cases of change(): machine stopped, machine running, host
// port refused, host port listed twice, and a forward that was not allowed here. After each, what
// the machine has open is compared with what the bundle has saved, as the two may differ.
TEST_F(InstanceTest, PortForwardsChangeLiveThenAreSavedAndAFailureKeepsWhatChanged) {
    using P = PortForward::Protocol;
    const PortForward ssh{P::tcp, 2222, 22}, web{P::tcp, 8080, 80}, dns{P::udp, 5353, 53};
    // Added on this computer, as the dialog and halvernctl forward add allow them.
    local_choices::allowForwards(listing.bundle.url, {ssh, web, dns});
    listing.metadata.portForwards = {ssh};
    // Written before the library is opened, so the library reads this list when it loads the
    // folder.
    VMBundle(listing.bundle).writeMetadata(listing.metadata);
    VMLibrary library(QUrl::fromLocalFile(folder.path()));
    VMRunner runner(engine);
    // Looks the listing up anew each time, because the change before may have altered it. The
    // outer optional tells whether an answer came, the inner one whether it was an error.
    const auto change = [&](std::vector<PortForward> forwards) {
        std::optional<std::optional<Error>> outcome;
        port_forwarding::change(library, runner, *library.listing(listing.bundle.url), forwards,
                                [&](const std::optional<Error>& error) { outcome = error; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
        return outcome.value_or(std::nullopt);
    };
    // Reads the file itself and not the library's copy, so it shows what a later program would
    // find.
    const auto saved = [&] { return VMBundle(listing.bundle).readMetadata().portForwards; };

    // Stopped: only saved; a kept instance would start with the old list, so it goes.
    runner.instance(listing);
    EXPECT_EQ(change({ssh, web}), std::nullopt);
    EXPECT_EQ(saved(), (std::vector{ssh, web}));
    EXPECT_TRUE(runner.instances().isEmpty());

    // A new instance from the library's current listing, since the earlier one was dropped along
    // with its outdated list.
    auto instance = runner.instance(*library.listing(listing.bundle.url));
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    auto* machine = engine.lastMachine();
    EXPECT_EQ(machine->portForwards(), (std::vector{ssh, web}));

    // From {ssh, web} to {web, dns}: ssh is closed, dns is opened, and web is in both lists.
    EXPECT_EQ(change({web, dns}), std::nullopt);
    EXPECT_EQ(machine->portForwards(), (std::vector{web, dns}));
    EXPECT_EQ(saved(), (std::vector{web, dns}));
    EXPECT_EQ(instance->listing().metadata.portForwards, (std::vector{web, dns}));

    // The host port is taken: the removal before it stays done, the refused one is not saved.
    machine->script().addPortForwardError = Error("Test", 3, "Port 2222 is taken.");
    // From {web, dns} to {ssh}: both old forwards are closed first, then ssh is refused. Nothing
    // is open any more, and the saved list is empty to match.
    const auto refused = change({ssh});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->localizedDescription(), "Port 2222 is taken.");
    EXPECT_EQ(machine->portForwards(), std::vector<PortForward>{});
    EXPECT_EQ(saved(), std::vector<PortForward>{});

    // One host port twice is refused before anything changes.
    const auto twice = change({ssh, {P::tcp, 2222, 80}});
    // Both entries want TCP port 2222 on the host, one for guest port 22 and one for 80. The list
    // contradicts itself, so the running machine is not involved.
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->localizedDescription(),
              "Port 2222 (TCP) on this computer can lead to only one guest port.");

    // One the settings brought from elsewhere is kept in the list but not opened, until the
    // user allows the list; then it opens at once.
    machine->script().addPortForwardError.reset();
    const PortForward planted{P::tcp, 8081, 81};
    VMMetadata withPlanted = library.listing(listing.bundle.url)->metadata;
    // Written straight into the bundle without recording planted as allowed, as settings made on
    // another computer would arrive. web was allowed at the top of the test.
    withPlanted.portForwards = {web, planted};
    VMBundle(listing.bundle).writeMetadata(withPlanted);
    // The library has to read the bundle again, or the listing passed on would still have the
    // empty list.
    library.reload();
    // Leaving planted closed is not reported as an error: the change succeeds, web opens, and the
    // list is saved whole.
    EXPECT_EQ(change({web, planted}), std::nullopt);
    EXPECT_EQ(machine->portForwards(), (std::vector{web}));
    EXPECT_EQ(saved(), (std::vector{web, planted}));
    std::optional<std::optional<Error>> allowed;
    // The list stays the same. What changes is that its entries count as allowed, so the running
    // machine opens planted without a restart.
    port_forwarding::allowListed(library, runner, *library.listing(listing.bundle.url),
                                 [&](const std::optional<Error>& error) { allowed = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 5000));
    EXPECT_EQ(*allowed, std::nullopt);
    EXPECT_EQ(machine->portForwards(), (std::vector{web, planted}));
    EXPECT_EQ(saved(), (std::vector{web, planted}));
}

namespace {

// QDir::System adds special files such as FIFOs and broken links, which QDir::Files alone leaves
// out. Sorting by name lets the result be compared as a list.
QStringList bundleFiles(const VMListing& listing) {
    return QDir(listing.bundle.path()).entryList(QDir::Files | QDir::System, QDir::Name);
}

}  // namespace

// A suspend writes the state into the bundle, ends the machine and frees the lock. The next start
// resumes from that file and removes it, so the one after that boots normally.
TEST_F(InstanceTest, SuspendSavesIntoTheBundleAndTheNextStartResumesFromIt) {
    auto instance = makeInstance();
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    TestVirtualMachine* first = engine.lastMachine();

    instance->suspend();
    EXPECT_EQ(instance->state(), VMRunState::suspending());
    EXPECT_TRUE(BundleLock::isLocked(listing.bundle.url)) << "the bundle stays ours while saving";
    ASSERT_TRUE(waitFor(instance, VMRunState::suspended()));
    // Saved once, under the name that a later instance looks for.
    EXPECT_EQ(first->savedTo(), QStringList{listing.bundle.savedStatePath()});
    EXPECT_EQ(first->stopCount(), 1) << "the machine ends once its state is saved";
    EXPECT_TRUE(instance->hasSavedState());
    EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));

    // A new instance (another program, or after a quit) sees the machine suspended.
    auto later = makeInstance();
    // The state is read from the bundle when the instance is made: a saved state there means
    // suspended, with no start needed to find out.
    EXPECT_EQ(later->state(), VMRunState::suspended());
    later->start();
    ASSERT_TRUE(waitFor(later, VMRunState::running()));
    EXPECT_EQ(engine.lastMachine()->restoredFrom(), listing.bundle.savedStatePath());
    // The guest goes on changing its disk after the resume, so the memory saved before no longer
    // fits what is on it.
    EXPECT_FALSE(later->hasSavedState()) << "a resumed guest's old state must never come back";

    // Stopped normally, it boots afresh next time.
    later->forceStop();
    ASSERT_TRUE(waitFor(later, VMRunState::stopped()));
    later->start();
    ASSERT_TRUE(waitFor(later, VMRunState::running()));
    // An empty path means that the machine was given no state to restore.
    EXPECT_TRUE(engine.lastMachine()->restoredFrom().isEmpty());
}

// A suspend that can't write its state is called off: the guest goes on running, the reason is
// announced, and no partly written file stays in the bundle.
TEST_F(InstanceTest, AFailedSaveLeavesTheMachineRunningAndSaysWhy) {
    engine.machineScript.saveError = Error("Test", 28, "No space left on device.");
    auto instance = makeInstance();
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    QSignalSpy failures(instance.get(), &VMInstance::suspendFailed);

    instance->suspend();
    // suspend() has already moved the state to suspending, so reaching running here is the way
    // back and not the state from before.
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    ASSERT_EQ(failures.count(), 1);
    EXPECT_EQ(failures.first().first().toString(), QStringLiteral("No space left on device."));
    EXPECT_EQ(engine.lastMachine()->stopCount(), 0);
    EXPECT_FALSE(instance->hasSavedState());
    // Matches each name that contains "SavedState", not just the finished file.
    EXPECT_TRUE(bundleFiles(listing).filter("SavedState").isEmpty());
}

TEST_F(InstanceTest, AMachineThatDiesWhileSavingFailsWithTheEnginesReason) {
    // The save has to stay pending, so that the machine can die in the middle of it.
    engine.machineScript.completesSaveAutomatically = false;
    auto instance = makeInstance();
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    instance->suspend();
    TestVirtualMachine* machine = engine.lastMachine();
    ASSERT_TRUE(machine->hasPendingSave());

    // The order is the point: the machine's end comes first and gives the real cause. The save's
    // own error follows as a consequence and must not replace the message.
    machine->stopsWithError(Error("Test", 9, "QEMU was ended by signal 9."));
    machine->completeSave(Error("Test", 1, "QEMU ended before the state was written."));
    EXPECT_EQ(instance->state(), VMRunState::failed("QEMU was ended by signal 9."));
    EXPECT_FALSE(instance->hasSavedState());
}

TEST_F(InstanceTest, DiscardingTheSavedStateMakesTheNextStartBootAfresh) {
    // Written without a record, so this state could not be resumed here. It still shows the
    // machine as suspended and can still be discarded.
    listing.bundle.writeFile(VMBundle::savedStateFileName, "state");
    listing.bundle.writeFile(VMBundle::partialSavedStateFileName, "half a state");
    auto instance = makeInstance();
    ASSERT_EQ(instance->state(), VMRunState::suspended());

    instance->discardSavedState();
    EXPECT_EQ(instance->state(), VMRunState::stopped());
    // The finished and the partial state are both gone, and the settings and the disk are left as
    // they were.
    EXPECT_EQ(bundleFiles(listing), (QStringList{"Config.json", "Disk.img"}));
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    EXPECT_TRUE(engine.lastMachine()->restoredFrom().isEmpty());
}

TEST_F(InstanceTest, AFailedResumeKeepsTheStateForTheNextTry) {
    // It has to be recorded as ours. Otherwise the start would be refused before the engine could
    // report the error scripted here.
    writeRecordedState(listing.bundle, "state");
    engine.machineScript.startError = Error("Test", 1, "The saved state couldn't be restored.");
    auto instance = makeInstance();
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::failed("The saved state couldn't be restored.")));
    EXPECT_TRUE(instance->hasSavedState()) << "never a fresh boot over a suspended guest's disk";

    // With the error gone, the same instance retries from failed and is given the same file.
    engine.machineScript.startError.reset();
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    EXPECT_EQ(engine.lastMachine()->restoredFrom(), listing.bundle.savedStatePath());
}

// Follows live snapshots of the disk alone and with memory, their failures, and a revert. The
// running machine moves on to a new overlay while the old disk becomes that overlay's backing
// file. A snapshot's memory is kept apart from the bundle's own saved state, which is there to be
// used once.
TEST_F(InstanceTest, LiveSnapshotsSwitchTheRunningDiskAndOnesWithMemoryResumeAfterARevert) {
    auto instance = makeInstance();
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    TestVirtualMachine* machine = engine.lastMachine();
    // Works on the same bundle from outside the instance, so it shows what the instance has really
    // written.
    VMSnapshots snapshots(listing.bundle);
    // Gives nullopt on success and the message otherwise. If no answer comes in time, "no answer"
    // keeps that from passing for success.
    const auto take = [&](const QString& name, bool memory) {
        std::optional<std::optional<QString>> outcome;
        instance->takeSnapshot(name, memory,
                               [&](const std::optional<QString>& error) { outcome = error; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
        return outcome.value_or(QStringLiteral("no answer"));
    };
    const auto snapshotsFolder = [&] {
        return QDir(listing.bundle.filePath("Snapshots")).entryList(QDir::Files, QDir::Name);
    };

    // The disk only: the machine goes on writing a new overlay over the disk it had.
    const DiskImageAttachment before = snapshots.currentDisk();
    EXPECT_EQ(take("Disk", false), std::nullopt);
    ASSERT_EQ(machine->snapshots().size(), 1u);
    // This machine has no installer medium, so its disk is storage device 0.
    EXPECT_EQ(machine->snapshots()[0].index, 0u);
    EXPECT_EQ(machine->snapshots()[0].overlay.url, snapshots.currentDisk().url);
    EXPECT_EQ(machine->snapshots()[0].stateFilePath, std::nullopt);
    // The first backing file of the new disk is the disk the machine used until now, which holds
    // the contents at the time of the snapshot.
    EXPECT_EQ(snapshots.currentDisk().backing.front().url, before.url);
    EXPECT_EQ(instance->state(), VMRunState::running());
    EXPECT_EQ(machine->stopCount(), 0);

    // With memory: the state goes into the snapshots folder, never the bundle's own.
    EXPECT_EQ(take("Memory", true), std::nullopt);
    const VMSnapshot memory = *snapshots.find("Memory");
    EXPECT_TRUE(memory.includesMemory);
    ASSERT_EQ(machine->snapshots().size(), 2u);
    EXPECT_EQ(machine->snapshots()[1].stateFilePath, snapshots.savedStatePath(memory));
    EXPECT_TRUE(QFileInfo::exists(snapshots.savedStatePath(memory)));
    // A saved state in the bundle itself would make the running machine look suspended and be
    // resumed at the next start.
    EXPECT_FALSE(instance->hasSavedState());

    // Failures: the engine's refusal changes nothing; a state that could not be written
    // leaves a snapshot of the disk, and says so.
    const QStringList files = snapshotsFolder();
    machine->script().snapshotError = Error("Test", 1, "The disk couldn't be switched.");
    EXPECT_EQ(take("Refused", true), QStringLiteral("The disk couldn't be switched."));
    // The overlay prepared for the refused switch has been removed again, so the folder lists the
    // same files as before.
    EXPECT_EQ(snapshotsFolder(), files);
    EXPECT_FALSE(snapshots.find("Refused"));
    machine->script().snapshotError.reset();
    machine->script().snapshotStateError = Error("Test", 1, "Migration is disabled.");
    // The disk had already been switched when the memory failed. The snapshot is therefore kept,
    // marked as without memory, and the message says so.
    EXPECT_EQ(take("Half", true),
              QStringLiteral("The snapshot “Half” holds the disk only: Migration is disabled."));
    ASSERT_TRUE(snapshots.find("Half"));
    EXPECT_FALSE(snapshots.find("Half")->includesMemory);
    EXPECT_FALSE(QFileInfo::exists(snapshots.savedStatePath(*snapshots.find("Half"))));
    // "Disk", "Memory" and "Half" are there, "Refused" is not.
    EXPECT_EQ(snapshots.list().size(), 3u);

    // Reverted to, the memory snapshot resumes at the next start, and stays for another time.
    instance->forceStop();
    ASSERT_TRUE(waitFor(instance, VMRunState::stopped()));
    EXPECT_FALSE(instance->isTakingSnapshot());
    // Puts the snapshot's disk back and also its memory into the bundle, where the next start
    // looks for a state. The machine must be stopped for that, hence the forced stop first.
    snapshots.revert(memory.identifier);
    EXPECT_TRUE(listing.bundle.hasSavedState());
    auto later = makeInstance();
    EXPECT_EQ(later->state(), VMRunState::suspended());
    later->start();
    ASSERT_TRUE(waitFor(later, VMRunState::running()));
    EXPECT_EQ(engine.lastMachine()->restoredFrom(), listing.bundle.savedStatePath());
    // The bundle's state is used up by the resume, while the snapshot's own file stays, so the
    // same snapshot can be reverted to again.
    EXPECT_FALSE(later->hasSavedState());
    EXPECT_TRUE(QFileInfo::exists(snapshots.savedStatePath(memory)));
    later->forceStop();
    ASSERT_TRUE(waitFor(later, VMRunState::stopped()));

    // A stopped machine is no business of this call; deleting takes the state file along.
    EXPECT_EQ(take("Stopped", false),
              QStringLiteral("A snapshot of a machine in use can be taken only while it runs."));
    snapshots.remove(memory.identifier);
    EXPECT_FALSE(QFileInfo::exists(snapshots.savedStatePath(memory)));
}

// A Force Stop can cut an installation short at any point, also after the disk looks
// installed: only a stop the guest itself made ejects the installer.
TEST_F(InstanceTest, OnlyAStopTheGuestMadeEjectsTheInstaller) {
    QFile iso(folder.filePath("installer.iso"));
    ASSERT_TRUE(iso.open(QIODevice::WriteOnly));
    iso.close();
    struct Case {
        const char* name;
        std::function<void(VMInstance&, TestVirtualMachine&)> stop;
        bool ejects;
    };
    // The first two end by the guest's own doing and the last two from outside. All four disks
    // have the same 2 GiB in use, so the kind of stop alone makes the difference.
    const Case cases[] = {
        {"the guest powers off", [](VMInstance&, TestVirtualMachine& m) { m.guestStops(); }, true},
        {"Shut Down",
         [](VMInstance& i, TestVirtualMachine& m) {
             i.requestStop();
             m.guestStops();
         },
         true},
        {"Force Stop", [](VMInstance& i, TestVirtualMachine&) { i.forceStop(); }, false},
        {"forced off by another program",
         [](VMInstance&, TestVirtualMachine& m) { m.forcedOffElsewhere(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a library of its own, and its 2 GiB disk is deleted before the next one
        // is made.
        const QTemporaryDir libraryFolder;
        const VMListing machine = test_machines::makeMachine(
            libraryFolder.path(), test_machines::linuxMetadata("Installing", iso.fileName()),
            uint64_t{3} << 30);
        allocateDisk(machine.bundle, off_t{2} << 30);
        VMLibrary library(QUrl::fromLocalFile(libraryFolder.path()));
        // This runner is given the library, so the flag cleared by an eject has to show in the
        // library's listing as well as in the bundle's file.
        VMRunner runner(engine, &library);

        const auto instance = runner.instance(*library.listing(machine.bundle.url));
        instance->start();
        ASSERT_TRUE(waitFor(instance, VMRunState::running()));
        c.stop(*instance, *engine.lastMachine());
        ASSERT_TRUE(waitFor(instance, VMRunState::stopped()));
        // The state can turn to stopped before queued work has run, and the checks below need that
        // done.
        settle();

        EXPECT_EQ(machine.bundle.readMetadata().needsInstall, !c.ejects);
        EXPECT_EQ(library.listing(machine.bundle.url)->metadata.needsInstall, !c.ejects);
        if (c.ejects) continue;

        // The next run that ends as the guest wants it does eject.
        instance->start();
        ASSERT_TRUE(waitFor(instance, VMRunState::running()));
        // Nothing on the disk was changed in between: the kept installer is ejected because this
        // time the guest itself ended the run.
        engine.lastMachine()->guestStops();
        ASSERT_TRUE(waitFor(instance, VMRunState::stopped()));
        settle();
        EXPECT_FALSE(machine.bundle.readMetadata().needsInstall);
    }
}

namespace {

// Inverts the bytes at 0, 3, 6 and so on, each of which then differs from before. The file is
// written over in place, so its length and identity stay the same and its contents are the one
// thing that changes.
void flipBytes(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray data = file.readAll();
    for (qsizetype i = 0; i < data.size(); i += 3) data[i] = char(~data[i]);
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(data), data.size());
}

}  // namespace

/// Watches a FIFO from the writing side: anything that opens it to read is seen, and let go
/// should it wait for a writer, so that such a fault fails the test instead of hanging it.
class FifoWatch {
public:
    // A non-blocking open for writing succeeds on a FIFO only while someone has it open for
    // reading; otherwise it fails at once. Success therefore proves a reader. Closing the
    // descriptor again gives a reader that was waiting for a writer the end of the file, so it can
    // go on.
    explicit FifoWatch(const QString& path)
        : m_thread([this, fifo = QFile::encodeName(path)] {
              while (!m_stop) {
                  const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) {
                      m_opened = true;
                      ::close(fd);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~FifoWatch() {
        // The thread looks at the flag once in each round, so joining takes about one sleep of 5
        // ms.
        m_stop = true;
        m_thread.join();
    }
    bool opened() const { return m_opened; }

private:
    // The flags stand before the thread because members are set up in this order, and the thread
    // reads them as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    std::thread m_thread;
};

// Resuming hands the engine a file of guest memory, so a start accepts only a state recorded on
// this computer and unchanged since. Each case puts another kind of unsuitable file in place, and
// the start must fail without making a machine and without deleting the file.
TEST_F(InstanceTest, OnlyAStateThisComputerWroteAndNothingChangedIsResumed) {
    const QString foreign = VMError::foreignSavedState().localizedDescription();
    const struct Case {
        const char* what;
        std::function<void(const VMBundle&)> arrange;
        QString failure;
    } cases[] = {
        {"a suspended bundle copied from elsewhere",
         [](const VMBundle& bundle) { bundle.writeFile(VMBundle::savedStateFileName, "x"); },
         foreign},
        {"our state with bytes flipped in place",
         [](const VMBundle& bundle) {
             writeRecordedState(bundle, TestVirtualMachine::savedStateContents());
             // The file is still the one that was recorded, but its contents no longer match.
             flipBytes(bundle.savedStatePath());
         },
         foreign},
        {"our state replaced by a copy of itself",
         [](const VMBundle& bundle) {
             writeRecordedState(bundle, TestVirtualMachine::savedStateContents());
             // The bytes are the same as before, yet the file was not the one recorded. Equal
             // contents alone do not make a state ours.
             bundle.writeFile(VMBundle::savedStateFileName,
                              TestVirtualMachine::savedStateContents());
         },
         foreign},
        {"a FIFO, which would block whoever opened it",
         [](const VMBundle& bundle) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(bundle.savedStatePath()).constData(), 0600), 0);
         },
         "The file “SavedState” can't be used because it is a link or a special file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the fixture's listing, which makeInstance() reads, so each case has a bundle of
        // its own.
        listing = test_machines::makeMachine(
            folder.path(), test_machines::linuxMetadata(c.what, std::nullopt, false));
        c.arrange(listing.bundle);
        std::optional<FifoWatch> watch;
        struct stat info;
        // lstat neither opens the file nor follows a link, so finding out whether it is a FIFO
        // does not set off the watch. The other cases go without a watch.
        if (::lstat(QFile::encodeName(listing.bundle.savedStatePath()).constData(), &info) == 0 &&
            S_ISFIFO(info.st_mode))
            watch.emplace(listing.bundle.savedStatePath());
        auto instance = makeInstance();
        // The state goes by the file being there. Whether it may be used is decided at the start.
        ASSERT_EQ(instance->state(), VMRunState::suspended());
        // The engine is shared by all the cases and each one ends with a real start, so the count
        // is compared with its value before and not with zero.
        const std::size_t machinesBefore = engine.machines().size();

        instance->start();
        EXPECT_EQ(instance->state().kind(), Kind::failed);
        // Compared by its beginning, as the message may go on after the expected part.
        EXPECT_TRUE(instance->state().message().startsWith(c.failure))
            << instance->state().message().toStdString();
        EXPECT_EQ(engine.machines().size(), machinesBefore) << "the state reached no engine";
        EXPECT_TRUE(instance->hasSavedState()) << "never a fresh boot over a suspended disk";
        if (watch) {
            EXPECT_FALSE(watch->opened()) << "a FIFO is never opened";
        }
        // Ends the watching thread once its finding has been read, before the file it polls is
        // discarded.
        watch.reset();
        EXPECT_FALSE(BundleLock::isLocked(listing.bundle.url));
        // A failed machine with a saved state has to offer this action, because without it each
        // further start would be refused in the same way.
        EXPECT_TRUE(actionsOffered(instance->state(), true).testFlag(VMAction::discardSavedState));

        // For the FIFO this also shows that removing the file does not wait for a writer.
        instance->discardSavedState();
        instance->start();
        ASSERT_TRUE(waitFor(instance, VMRunState::running()));
        EXPECT_TRUE(engine.lastMachine()->restoredFrom().isEmpty());
        instance->forceStop();
        ASSERT_TRUE(waitFor(instance, VMRunState::stopped()));
    }
}

TEST_F(InstanceTest, ASuspendWhoseStateCannotBeRecordedFailsAndTheGuestRunsOn) {
    // The data folder's place is taken by a file: no record can be written.
    QDir().mkpath(folder.filePath("data"));
    // A plain file stands where the folder for the records would have to be, so creating anything
    // below it fails, even for root.
    QFile blocker(folder.filePath("data/halvern"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto instance = makeInstance();
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    QSignalSpy failures(instance.get(), &VMInstance::suspendFailed);

    instance->suspend();
    // Waits for the signal and not for a state, as running is the state both before and after and
    // would say nothing about the suspend.
    ASSERT_TRUE(failures.wait(5000));
    EXPECT_TRUE(failures.first().first().toString().startsWith(
        "The record of saved states couldn't be saved"))
        << failures.first().first().toString().toStdString();
    EXPECT_EQ(instance->state(), VMRunState::running());
    // The record is made before the machine is ended. That order is what lets the guest go on when
    // recording fails.
    EXPECT_EQ(engine.lastMachine()->stopCount(), 0);
    EXPECT_FALSE(instance->hasSavedState()) << "a state that would never resume is not kept";
}

// A snapshot's memory stays resumable through repeated reverts, but a copy with the same bytes is
// refused before the revert changes anything.
TEST_F(InstanceTest, ASnapshotsMemoryIsRevertedToOnlyWhenThisComputerWroteIt) {
    auto instance = makeInstance();
    instance->start();
    ASSERT_TRUE(waitFor(instance, VMRunState::running()));
    std::optional<std::optional<QString>> outcome;
    instance->takeSnapshot("Memory", true,
                           [&](const std::optional<QString>& error) { outcome = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
    ASSERT_EQ(*outcome, std::nullopt);
    instance->forceStop();
    ASSERT_TRUE(waitFor(instance, VMRunState::stopped()));
    VMSnapshots snapshots(listing.bundle);
    const VMSnapshot memory = *snapshots.find("Memory");

    // Reverted to and resumed twice: each name Halvern makes or removes for the file keeps it
    // resumable.
    for (int round = 0; round < 2; ++round) {
        // Round 0 shows that reverting and resuming work, round 1 that the first pass did not
        // spoil the record for the snapshot's file.
        SCOPED_TRACE(round);
        snapshots.revert(memory.identifier);
        auto later = makeInstance();
        later->start();
        ASSERT_TRUE(waitFor(later, VMRunState::running()));
        // Compares the contents and not just the path, so an empty or wrong file in the right
        // place would be noticed.
        EXPECT_EQ(engine.lastMachine()->restoredContents(),
                  TestVirtualMachine::savedStateContents());
        later->forceStop();
        ASSERT_TRUE(waitFor(later, VMRunState::stopped()));
    }

    // The same snapshot as it would arrive from elsewhere: nothing is changed.
    const QString state = snapshots.savedStatePath(memory);
    // Removing the file first makes the copy a new file. Name and bytes are as before, and what it
    // lacks is the record made when this computer wrote the state.
    QFile::remove(state);
    QFile copy(state);
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(TestVirtualMachine::savedStateContents());
    copy.close();
    // Noted before the attempt, to show afterwards that the disk was not reverted without its
    // memory.
    const DiskImageAttachment disk = snapshots.currentDisk();
    try {
        snapshots.revert(memory.identifier);
        // Reached only if revert() returns instead of throwing, which would otherwise pass
        // unnoticed.
        ADD_FAILURE() << "reverted to a foreign memory state";
    } catch (const Error& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "The memory saved with the snapshot “Memory” was not made on this computer. "
                  "Reverting to it could let whoever made it run programs here.");
    }
    EXPECT_FALSE(listing.bundle.hasSavedState());
    EXPECT_EQ(snapshots.currentDisk().url, disk.url);
}
