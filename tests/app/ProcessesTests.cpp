// Several Halvern processes of one user: the library and the run states one of them sees
// follow what the others do, one application per user, and what a dead process left is swept.
#include "AppTestSupport.h"
#include "TestEngine.h"
#include "TestMachines.h"
#include "app/ApplicationHandover.h"
#include "app/HalvernApp.h"
#include "app/MainWindow.h"
#include "library/VMLibrary.h"
#include "runtime/MachineRecords.h"
#include "runtime/ProcessIdentity.h"
#include "runtime/RuntimeDirectory.h"
#include "ui/main/ContentView.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenuBar>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Generous: other processes start under load; nothing here measures speed.
constexpr int patienceMs = 20000;

/// A home, a library and a private runtime folder of the test's own, for this process and
/// the ones it starts.
class ProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An assertion failing here also keeps the test body from running, so nothing is started
        // with unusable folders.
        ASSERT_TRUE(home.isValid() && runtime.isValid());
        QDir().mkpath(home.filePath("share"));
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("share")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        libraryPath = home.filePath("HalvernVMs");
    }

    // Returns the exit code for the caller to judge. It blocks without running the event loop, so
    // an application open in the test notices the change only in the QTRY wait that follows.
    int halvernctl(const QStringList& args) const {
        QProcess process;
        process.start(HALVERNCTL_PATH, QStringList{"--library", libraryPath} + args);
        process.waitForFinished(120000);
        // A crash is told apart from a refused command here, since an exit code means something
        // only after a normal exit.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        return process.exitCode();
    }

    // Keeps the library's order, so comparing the result checks the sorting as well as the names.
    QStringList names(const VMLibrary& library) const {
        QStringList result;
        for (const VMListing& listing : library.machines()) result << listing.metadata.name;
        return result;
    }

    QTemporaryDir home;
    QTemporaryDir runtime{QStringLiteral("/tmp/hv-proc-XXXXXX")};
    // Only a path: SetUp makes no folder there.
    QString libraryPath;
};

TEST_F(ProcessesTest, TheLibraryFollowsMachinesMadeAndDeletedByHalvernctlKeepingTheSelection) {
    TestEngine engine;
    test_machines::makeMachine(libraryPath, test_machines::linuxMetadata(QStringLiteral("Kept")));
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    ASSERT_TRUE(showAndWaitForLibrary(app, patienceMs));
    ContentView* content = app.mainWindow().contentView();
    const QUrl kept = app.library().machines().front().bundle.url;
    content->setSelection(kept);

    // An empty file is enough, as no guest is ever booted from it.
    QFile iso(home.filePath("installer.iso"));
    ASSERT_TRUE(iso.open(QIODevice::WriteOnly));
    iso.close();
    ASSERT_EQ(halvernctl({"create", "--name", "Added", "--iso", iso.fileName()}), 0);
    // "Added" sorts before "Kept", which moves the selected machine from index 0 to 1. The
    // selection must stay with the machine's URL, not with its row.
    QTRY_COMPARE_WITH_TIMEOUT(names(app.library()), (QStringList{"Added", "Kept"}), patienceMs);
    EXPECT_EQ(content->selection(), kept);

    ASSERT_EQ(halvernctl({"edit", "Added", "--cpus", "3"}), 0);
    // The front machine is "Added" here, because of that order.
    QTRY_COMPARE_WITH_TIMEOUT(app.library().machines().front().metadata.cpuCount, 3, patienceMs);

    ASSERT_EQ(halvernctl({"edit", "Added", "--name", "Renamed"}), 0);
    // The new name sorts after "Kept", so the rename must also reorder the list.
    QTRY_COMPARE_WITH_TIMEOUT(names(app.library()), (QStringList{"Kept", "Renamed"}), patienceMs);

    ASSERT_EQ(halvernctl({"delete", "Renamed", "--permanently"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(names(app.library()), QStringList{"Kept"}, patienceMs);
    // Four changes to another machine later, the selection is still the one set at the start.
    EXPECT_EQ(content->selection(), kept);
}

TEST_F(ProcessesTest, ASecondLaunchHandsOverToTheFirstAndExits) {
    ApplicationHandover first;
    // The claim has to be held before the second process starts; otherwise that one would become
    // the first and keep running.
    ASSERT_TRUE(first.claim());
    // Listens from before the launch, so no activation can be missed.
    QSignalSpy activations(&first, &ApplicationHandover::activationRequested);

    QProcess second;
    // Includes the folders set in SetUp, which is how the second process finds the first one's
    // claim.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Lets the real application start without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(environment);
    second.start(HALVERN_PATH, {});
    // The first one's event loop must run to answer.
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, patienceMs);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().constData();
    // Exactly one: the launch must reach the first process, and must not be announced twice.
    EXPECT_EQ(activations.count(), 1);
}

TEST_F(ProcessesTest, LeftoversOfEndedProcessesAreSweptAndALivingOnesStay) {
    QProcess ended;
    // A real process gives a real identity; 60 s is far longer than reading it takes.
    ended.start("sleep", {"60"});
    ASSERT_TRUE(ended.waitForStarted());
    // Must be read while the process lives, as there is nothing to identify afterwards.
    const std::optional<ProcessIdentity> dead = ProcessIdentity::of(ended.processId());
    ASSERT_TRUE(dead);
    ended.kill();
    // Reaps the child, so that it does not linger as a zombie before the isAlive check.
    ended.waitForFinished();
    ASSERT_FALSE(dead->isAlive());

    const QString base = RuntimeDirectory::basePath();
    // Makes a folder holding an empty log, so a sweep has to remove contents too. The owner file
    // is written only when an owner is given; without it nothing tells whose the folder is.
    const auto machineFolder = [&](const QString& name, std::optional<ProcessIdentity> owner) {
        QDir().mkpath(base + '/' + name);
        QFile(base + '/' + name + "/qemu.log").open(QIODevice::WriteOnly);
        if (owner) owner->writeTo(base + '/' + name + "/owner");
        return base + '/' + name;
    };
    const QString deadFolder = machineFolder("vm-dead01", dead);
    // This test process is the living owner: it outlasts the sweep done by the child.
    const QString liveFolder = machineFolder("vm-live01", ProcessIdentity::current());
    const QString unknownFolder = machineFolder("vm-unkn01", std::nullopt);  // whose, unknown
    // Both records claim a running machine and differ only in path and owner, so the owner's life
    // must decide which one goes.
    const auto record = [](const QString& path, const ProcessIdentity& owner) {
        return MachineRecord{path, "M", "halvernctl", owner, VMRunState::running(), {}, {}};
    };
    MachineRecords::publish(record("/nowhere/Dead.halvern", *dead));
    MachineRecords::publish(record("/nowhere/Live.halvern", ProcessIdentity::current()));

    // The next start of any Halvern process sweeps.
    ASSERT_EQ(halvernctl({"list"}), 0);
    EXPECT_FALSE(QFileInfo::exists(deadFolder));
    EXPECT_TRUE(QFileInfo::exists(liveFolder));
    // A folder without an owner is kept: only a known, ended owner makes it a leftover.
    EXPECT_TRUE(QFileInfo::exists(unknownFolder));
    // Counts the files on disk, besides asking find, so a dead record left lying there would show.
    const QStringList records = QDir(MachineRecords::folderPath()).entryList(QDir::Files);
    ASSERT_EQ(records.size(), 1) << records.join(' ').toStdString();
    EXPECT_TRUE(MachineRecords::find("/nowhere/Live.halvern"));
    EXPECT_FALSE(MachineRecords::find("/nowhere/Dead.halvern"));
}

TEST_F(ProcessesTest, ARunnerWindowLeadsBackToTheMainWindowAndCanQuit) {
    TestEngine engine;
    test_machines::makeMachine(libraryPath, test_machines::linuxMetadata(QStringLiteral("Guest")));
    HalvernApp app(engine, QUrl::fromLocalFile(libraryPath));
    app.library().reload();  // what the main window's first paint would start
    app.runnerWindows().open(app.library().machines().front().bundle.url);
    // The window just opened, looked up by the same URL.
    QWidget* runnerWindow = app.runnerWindows().window(app.library().machines().front().bundle.url);
    ASSERT_NE(runnerWindow, nullptr);
    // Opening a runner window must not bring up the main window; this also gives the later
    // visibility check its meaning.
    EXPECT_FALSE(app.mainWindow().isVisible());

    auto* bar = runnerWindow->findChild<QMenuBar*>(QStringLiteral("runnerMenuBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_NE(bar->findChild<QAction*>(QStringLiteral("runnerQuitAction")), nullptr);
    QStringList items;
    // Each action of the bar stands for a menu, so the items are one level further down.
    for (QAction* menu : bar->actions())
        for (QAction* item : menu->menu()->actions()) items << item->text();
    EXPECT_TRUE(items.contains(QStringLiteral("Check for Updates…")))
        << items.join(", ").toStdString();

    QAction* library = runnerWindow->findChild<QAction*>(QStringLiteral("showLibraryAction"));
    ASSERT_NE(library, nullptr);
    EXPECT_FALSE(library->shortcut().isEmpty());
    // The main window must show within the trigger itself, as no wait follows.
    library->trigger();
    EXPECT_TRUE(app.mainWindow().isVisible());
    // Deleted while `app` and `engine` still exist, since those go only at the end of the test.
    delete runnerWindow;
}

}  // namespace
