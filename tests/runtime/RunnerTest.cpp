/*
 * Checks the rules for states, offered actions and the registry of instances without running a
 * real machine. The first tests are plain tables: they go through states and compare the stored
 * names or the set of actions each state offers, with and without a saved state. The RunnerTest
 * cases drive a VMRunner over a TestEngine, whose script decides whether starts and stops complete
 * by themselves or wait for the test to complete them. They look at the state of an instance, at
 * the runner's list and at the number of instancesChanged signals.
 */
#include "TestEngine.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "runtime/VMActions.h"
#include "runtime/VMRunner.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Other processes and scripts read these names from records and JSON: a rename in the code
// must not change what the files say, and each name reads back as its own state.
TEST(VMRunStateNames, TheStoredNamesStayAndReadBack) {
    const std::pair<VMRunState::Kind, const char*> stored[] = {
        {VMRunState::Kind::stopped, "stopped"},       {VMRunState::Kind::starting, "starting"},
        {VMRunState::Kind::running, "running"},       {VMRunState::Kind::paused, "paused"},
        {VMRunState::Kind::stopping, "stopping"},     {VMRunState::Kind::failed, "failed"},
        {VMRunState::Kind::suspending, "suspending"}, {VMRunState::Kind::suspended, "suspended"}};
    for (const auto& [kind, name] : stored) {
        // Both directions are checked, so a name that is written but can't be read back is caught
        // as well.
        EXPECT_EQ(storedName(kind), QString::fromLatin1(name));
        EXPECT_EQ(kindFromStoredName(QString::fromLatin1(name)), kind) << name;
    }
    // Reading is exact: an empty name, another case, a trailing space or the debug text with its
    // message gives no state, and not a nearby one.
    for (const char* other : {"", "Running", "failed(It broke.)", "running "})
        EXPECT_EQ(kindFromStoredName(QString::fromLatin1(other)), std::nullopt) << other;
    EXPECT_EQ(debugDescription(VMRunState::failed("It broke.")), "failed(It broke.)");
}

// Whatever else a state offers, a machine in use can always be powered off and its bundle is
// never offered for change; one at rest can always be started (or resumed).
TEST(ActionsOffered, BundleChangesOnlyAtRestAndForceStopWheneverInUse) {
    const VMActions bundleChanges = VMAction::edit | VMAction::remove | VMAction::changeInstaller;
    // The suspended state is left out because it follows rules of its own, tested further down.
    for (const VMRunState& state :
         {VMRunState::stopped(), VMRunState::starting(), VMRunState::running(),
          VMRunState::paused(), VMRunState::stopping(), VMRunState::suspending(),
          VMRunState::failed("It broke.")}) {
        SCOPED_TRACE(debugDescription(state).toStdString());
        const VMActions offered = actionsOffered(state);
        if (state.isActive()) {
            EXPECT_TRUE(offered.testFlag(VMAction::forceStop));
            // Any overlap makes this true, so a single one of the three changes on offer is enough
            // to fail.
            EXPECT_FALSE(offered & bundleChanges);
            EXPECT_FALSE(offered & (VMAction::start | VMAction::discardSavedState));
        } else {
            // Compared with the whole mask, since at rest all three have to be on offer and not
            // just one of them.
            EXPECT_EQ(offered & bundleChanges, bundleChanges);
            EXPECT_TRUE(offered.testFlag(VMAction::start));
            EXPECT_FALSE(offered & (VMAction::shutDown | VMAction::forceStop | VMAction::suspend |
                                    VMAction::discardSavedState));
        }
    }
    EXPECT_TRUE(actionsOffered(VMRunState::running()).testFlag(VMAction::shutDown));
    EXPECT_FALSE(actionsOffered(VMRunState::paused()).testFlag(VMAction::shutDown))
        << "a halted guest cannot hear the power button";
    // Forwards go to the emulator's monitor: not before it listens, nor once it is going.
    for (const VMRunState& state : {VMRunState::starting(), VMRunState::stopping()})
        EXPECT_FALSE(actionsOffered(state).testFlag(VMAction::changePortForwards));
    for (const VMRunState& state :
         {VMRunState::running(), VMRunState::paused(), VMRunState::stopped()})
        EXPECT_TRUE(actionsOffered(state).testFlag(VMAction::changePortForwards));
    EXPECT_EQ(actionsOffered(VMRunState::running()) & VMAction::suspend, VMAction::suspend);
    EXPECT_EQ(actionsOffered(VMRunState::paused()) & VMAction::suspend, VMAction::suspend);
    EXPECT_FALSE(actionsOffered(VMRunState::suspending()).testFlag(VMAction::suspend))
        << "one save at a time";
}

// A snapshot needs a disk that stands still or a machine that can switch it: at rest, or
// running (or paused) on; never half-way through a start, stop or save.
TEST(ActionsOffered, SnapshotsAreTakenAtRestOrWhileRunning) {
    for (const auto& [state, offered] :
         std::vector<std::pair<VMRunState, bool>>{{VMRunState::stopped(), true},
                                                  {VMRunState::failed("It broke."), true},
                                                  {VMRunState::running(), true},
                                                  {VMRunState::paused(), true},
                                                  {VMRunState::starting(), false},
                                                  {VMRunState::stopping(), false},
                                                  {VMRunState::suspending(), false},
                                                  {VMRunState::suspended(), false}}) {
        SCOPED_TRACE(debugDescription(state).toStdString());
        EXPECT_EQ(actionsOffered(state).testFlag(VMAction::takeSnapshot), offered);
    }
    // The second argument says that the bundle holds a saved state. It turns the answer for a
    // stopped machine from yes, as in the table above, to no.
    EXPECT_FALSE(actionsOffered(VMRunState::stopped(), true).testFlag(VMAction::takeSnapshot))
        << "a suspended guest still has the disk mounted";
}

// A saved state needs the hardware and media it was saved with, and a fresh boot over its disk
// would corrupt the guest's file systems: resume, discard or delete, nothing else.
TEST(ActionsOffered, ASavedStateAllowsOnlyResumeDiscardAndDelete) {
    // Compared as a whole set below, so an action added to these states later fails here until it
    // is allowed on purpose.
    const VMActions expected = VMAction::start | VMAction::discardSavedState | VMAction::remove;
    EXPECT_EQ(actionsOffered(VMRunState::suspended()), expected);
    EXPECT_EQ(actionsOffered(VMRunState::failed("The state could not be read."), true), expected)
        << "a resume that failed keeps its state";
    EXPECT_EQ(actionsOffered(VMRunState::stopped(), true), expected);
    // With a machine in use the flag must make no difference, so the two sets are compared with
    // each other instead of being spelled out.
    EXPECT_EQ(actionsOffered(VMRunState::running(), true), actionsOffered(VMRunState::running()))
        << "a resumed machine's state file is on its way out";
    EXPECT_FALSE(savedStateRefusal(VMAction::edit, "Guest").isEmpty());
    EXPECT_FALSE(savedStateRefusal(VMAction::changeInstaller, "Guest").isEmpty());
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        listing = test_machines::makeMachine(
            folder.path(), test_machines::linuxMetadata("Guest", std::nullopt, false));
    }

    QTemporaryDir folder;
    TestEngine engine;
    // Declared after the engine it refers to, so it is constructed later and destroyed earlier.
    VMRunner runner{engine};
    VMListing listing;
};

TEST_F(RunnerTest, OneInstancePerBundleURLKeepingTheFirstListing) {
    QSignalSpy changes(&runner, &VMRunner::instancesChanged);
    const auto first = runner.instance(listing);
    VMListing newer = listing;
    // Makes the second listing differ from the first under the same URL. The check for the old
    // listing below would otherwise pass whichever one was kept.
    newer.metadata.cpuCount = 4;
    const auto second = runner.instance(newer);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->listing(), listing);
    EXPECT_EQ(second->state(), VMRunState::stopped());
    // One signal for the new entry and none for the lookup that found it.
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(runner.instances().size(), 1);
}

TEST_F(RunnerTest, IsRunningCreatesNothingAndFollowsTheState) {
    QSignalSpy changes(&runner, &VMRunner::instancesChanged);
    EXPECT_FALSE(runner.isRunning(listing.bundle.url));
    EXPECT_TRUE(runner.instances().isEmpty());
    EXPECT_EQ(changes.count(), 0);

    // With both switched off, starting and stopping last until the test completes them, so the
    // states in between can be looked at.
    engine.machineScript.completesStartAutomatically = false;
    engine.machineScript.completesStopAutomatically = false;
    const auto instance = runner.instance(listing);
    EXPECT_FALSE(runner.isRunning(listing.bundle.url));
    instance->start();
    EXPECT_TRUE(runner.isRunning(listing.bundle.url)) << "starting";
    engine.lastMachine()->completeStart();
    EXPECT_TRUE(runner.isRunning(listing.bundle.url)) << "running";
    instance->forceStop();
    EXPECT_TRUE(runner.isRunning(listing.bundle.url)) << "stopping";
    // Completing a stop with an error returns the instance to running, because the machine is
    // still there.
    engine.lastMachine()->completeStop(Error("Test", 1, "stuck"));
    EXPECT_EQ(instance->state(), VMRunState::running()) << "a stop that failed leaves it running";
    EXPECT_TRUE(runner.isRunning(listing.bundle.url));
    // This error ends the machine itself, outside any stop request, and so leads to failed.
    engine.lastMachine()->stopsWithError(Error("Test", 1, "gone"));
    EXPECT_EQ(instance->state(), VMRunState::failed("gone"));
    EXPECT_FALSE(runner.isRunning(listing.bundle.url)) << "failed";
}

TEST_F(RunnerTest, RemoveInstanceDropsOnlyTheRegistryEntry) {
    QSignalSpy changes(&runner, &VMRunner::instancesChanged);
    runner.removeInstance(listing.bundle.url);
    EXPECT_EQ(changes.count(), 0) << "nothing to remove";

    const auto instance = runner.instance(listing);
    instance->start();
    // The script's default completes the start by itself, but not necessarily within the call,
    // hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return instance->state() == VMRunState::running(); }, 5000));
    runner.removeInstance(listing.bundle.url);
    // One for adding the entry and one for removing it; the removal of a missing entry above sent
    // none.
    EXPECT_EQ(changes.count(), 2);
    EXPECT_TRUE(runner.instances().isEmpty());
    EXPECT_EQ(instance->state(), VMRunState::running()) << "removing stops nothing";
    EXPECT_EQ(engine.lastMachine()->stopCount(), 0);

    const auto fresh = runner.instance(listing);
    // The runner no longer knows the old instance, so it makes a new one for the same URL even
    // though the old one is still running.
    EXPECT_NE(fresh, instance);
    EXPECT_EQ(fresh->state(), VMRunState::stopped());
}

TEST_F(RunnerTest, DroppingTheInstanceFromItsOwnSignalLetsEveryReceiverHearIt) {
    auto instance = runner.instance(listing);
    instance->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return instance->state() == VMRunState::running(); }, 5000));
    // The receivers below use this plain pointer. A shared_ptr captured in them would keep the
    // instance alive and the last check could not hold.
    VMInstance* raw = instance.get();
    int laterReceiverCalls = 0;
    // The runner window drops the instance when its machine stops; the sidebar hears it too.
    QObject::connect(raw, &VMInstance::stateChanged, &runner, [&] {
        if (raw->state() == VMRunState::stopped()) runner.removeInstance(listing.bundle.url);
    });
    // Qt calls receivers in the order they were connected, so this one runs after the runner has
    // let go of the instance.
    QObject::connect(raw, &VMInstance::stateChanged, &runner, [&] { ++laterReceiverCalls; });
    std::weak_ptr<VMInstance> weak = instance;
    // Gives up the test's own reference, so the removal within the signal takes away the runner's
    // while the instance is still emitting.
    instance.reset();
    engine.lastMachine()->guestStops();
    // Checked without a wait, as the signal is delivered within guestStops(). The count is exactly
    // one: the later receiver is neither skipped nor called twice.
    EXPECT_EQ(laterReceiverCalls, 1);
    // Whatever keeps the instance alive during the signal must let go afterwards; a reference left
    // behind would show here.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
