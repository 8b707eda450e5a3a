// Runs the real halvernctl against temporary library folders.
#include "TestGuests.h"
#include "library/VMLibrary.h"
#include "runtime/BundleActivity.h"
#include "runtime/BundleLock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <optional>

namespace {

// What one finished command left behind. The exit code starts at -1, and both streams are decoded
// as UTF-8, since the messages contain curly quotes and arrows.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// GoogleTest builds a new fixture for each test, so each one has its own library, home and
// installer file, removed with the temporary directory. Commands go through run() when the test
// needs only their result, and through startInBackground() with readUntil() when it must act while
// they run.
class HalvernctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // Only the path is set here; the folder is not created. The space in it shows up any place
        // where the path would be split into words.
        library = temp.filePath("My Library");
        // The data folder must exist beforehand, because one test puts a plain file at Trash
        // inside it.
        QDir().mkpath(temp.filePath("home/.local/share"));
        iso = makeFile("installer.iso");
    }

    // The file holds three bytes and is no bootable image, which is enough for tests that only
    // need an installer path that exists. It is closed when the QFile goes out of scope, before
    // the caller uses the path.
    QString makeFile(const QString& name) {
        const QString path = temp.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("ISO");
        return path;
    }

    /// A home of the test's own, so the Trash and settings stay inside it.
    QProcessEnvironment environment() const {
        // Starting from the system's environment keeps PATH and the like, which the child needs to
        // find its tools; just the two home variables are replaced.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", temp.filePath("home"));
        env.insert("XDG_DATA_HOME", temp.filePath("home/.local/share"));
        return env;
    }

    // Runs a command to its end, for at most five minutes. The optional childSetup runs in the
    // child process before halvernctl takes over, so limits and signal settings made there leave
    // the test program as it was. It has to be set before the process starts.
    Result run(QStringList args, std::function<void()> childSetup = {}) const {
        QProcess process;
        if (childSetup) process.setChildProcessModifier(childSetup);
        startInBackground(process, std::move(args));
        EXPECT_TRUE(process.waitForFinished(300'000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Goes through the command like a user would, so a test that reads the list also checks that
    // listing still works in the state it has just made.
    QJsonArray listJson() const {
        const Result result = run({"list", "--json"});
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return QJsonDocument::fromJson(result.out.toUtf8()).array();
    }

    // The name is passed on as it is, so a folder name or a full bundle path works here too.
    QJsonObject infoJson(const QString& name) const {
        const Result result = run({"info", name, "--json"});
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return QJsonDocument::fromJson(result.out.toUtf8()).object();
    }

    /// The GRUB menu test guest as "Menu", as small as a machine gets.
    int createMenuMachine() const {
        // Returns the exit code instead of asserting, because a fatal assertion in a helper would
        // not end the calling test.
        return run({"create", "--name", "Menu", "--iso", test_guests::menuISO(), "--cpus", "1",
                    "--memory", "1", "--disk", "1"})
            .exitCode;
    }

    /// `halvernctl ARGS` on the test's library, left running.
    void startInBackground(QProcess& process, QStringList args) const {
        // Two prepends put the option in front: {"start", "Menu"} becomes --library, the library
        // path, start, Menu. The caller owns the process and has to keep it alive as long as the
        // command should run.
        process.setProcessEnvironment(environment());
        args.prepend(library);
        args.prepend("--library");
        process.start(HALVERNCTL_PATH, args);
    }

    /// Reads the process's output into `out` until it holds `text` or about five minutes
    /// have passed; whether it came.
    static bool readUntil(QProcess& process, QByteArray& out, const QByteArray& text) {
        // 600 rounds of at most 500 ms make 300 seconds. Output ends a round early, so a chatty
        // process can use the rounds up sooner. Text that is already in `out` from an earlier call
        // counts at once.
        for (int i = 0; i < 600 && !out.contains(text); ++i) {
            process.waitForReadyRead(500);
            // Appending before searching finds a text that arrives split over two reads, and
            // leaves the caller the whole transcript for checks on how it ends.
            out += process.readAllStandardOutput();
        }
        return out.contains(text);
    }

    QTemporaryDir temp;
    QString library;
    QString iso;
};

/// The commands that boot a guest in QEMU (CTest label "qemu").
using HalvernctlQemuTest = HalvernctlTest;

// Creates one machine with nearly everything given, one with awkward names and one with an empty
// name, then reads all three back through the list and info commands.
TEST_F(HalvernctlTest, CreateListAndInfo) {
    // Comma, equals sign, quotes and newline are legal in a Linux file name but have a meaning in
    // option lists and line-based formats. The path has to come back from info unchanged.
    const QString hostileIso = makeFile("odd, name=1 \"quoted\"\nline.iso");
    ASSERT_EQ(run({"create", "--name", "Debian", "--iso", iso, "--cpus", "2", "--memory", "1",
                   "--disk", "8", "--resolution", "1280x720", "--dynamic-resolution"})
                  .exitCode,
              0);
    // The spaces around the name are trimmed, while the slashes and dots inside it stay part of
    // the name. They must not steer where the bundle is put, which the parent folder check below
    // covers.
    const Result hostile =
        run({"create", "--name", "  ../../-machine evil/x  ", "--iso", hostileIso});
    ASSERT_EQ(hostile.exitCode, 0) << hostile.err.toStdString();
    ASSERT_EQ(run({"create", "--name", "", "--iso", iso}).exitCode, 0);

    const QJsonArray machines = listJson();
    ASSERT_EQ(machines.size(), 3);
    QStringList names;
    for (const auto& m : machines) names.append(m.toObject().value("name").toString());
    // The machines come back in name order, not in the order they were created: the dots sort
    // before the letters. The empty name has turned into "Linux VM".
    EXPECT_EQ(names, (QStringList{"../../-machine evil/x", "Debian", "Linux VM"}));
    for (const auto& m : machines) {
        const QJsonObject o = m.toObject();
        EXPECT_EQ(QFileInfo(o.value("bundlePath").toString()).absolutePath(), library);
        EXPECT_FALSE(o.value("running").toBool());
        EXPECT_TRUE(o.value("needsInstall").toBool());
        EXPECT_EQ(o.value("guestOS").toString(), "linux");
    }

    const QJsonObject debian = infoJson("Debian");
    EXPECT_EQ(debian.value("cpuCount").toInteger(), 2);
    EXPECT_EQ(debian.value("memorySizeInBytes").toInteger(), qint64(bytesPerGB));
    EXPECT_EQ(debian.value("diskLogicalSize").toInteger(), qint64(8 * bytesPerGB));
    // The disk image is sparse: 8 GB is its logical size, yet a new one may occupy less than 1 MiB
    // (1 << 20 = 1,048,576 bytes) on the host.
    EXPECT_LT(debian.value("diskAllocatedSize").toInteger(), qint64(1) << 20);
    EXPECT_EQ(debian.value("displayWidthInPixels").toInteger(), 1280);
    EXPECT_EQ(debian.value("pixelsPerInch").toInteger(), 80);
    EXPECT_TRUE(debian.value("dynamicResolution").toBool());
    EXPECT_EQ(debian.value("installerMediaPath").toString(), iso);
    EXPECT_TRUE(debian.value("installerExists").toBool());

    const QJsonObject odd = infoJson("../../-machine evil/x");
    EXPECT_EQ(odd.value("installerMediaPath").toString(), hostileIso);
    EXPECT_FALSE(QFileInfo::exists(temp.filePath("-machine evil")));

    // Defaults are the New VM sheet's: at most 4 CPUs, 64 GB disk, Full HD, no dynamic resolution.
    const QJsonObject plain = infoJson("Linux VM");
    // The CPU default may vary with the host, so only its range is checked; the other defaults are
    // compared exactly.
    EXPECT_GE(plain.value("cpuCount").toInteger(), 1);
    EXPECT_LE(plain.value("cpuCount").toInteger(), 4);
    EXPECT_EQ(plain.value("diskLogicalSize").toInteger(), qint64(64 * bytesPerGB));
    EXPECT_EQ(plain.value("displayWidthInPixels").toInteger(), 1920);
    EXPECT_FALSE(plain.value("dynamicResolution").toBool());
}

TEST_F(HalvernctlTest, FailuresPrintASentenceAndExitNonZero) {
    struct Case {
        QStringList args;
        QString sentence;
    };
    const Case cases[] = {
        {{"create", "--name", "X", "--iso", temp.filePath("missing.iso")},
         "The installer media “" + temp.filePath("missing.iso") + "” could not be found."},
        {{"create", "--name", "X"}, "--iso"},
        {{"create", "--name", "X", "--iso", iso, "--cpus", "zero"}, "--cpus"},
        {{"info", "Nobody"}, "There is no machine “Nobody”"},
        {{"frobnicate"}, "“frobnicate” is not a halvernctl command."},
        {{"create", "Menu", "--iso", iso},
         "“Menu” was not expected: halvernctl create takes only options"},
        {{"list", "Menu"}, "“Menu” was not expected: halvernctl list takes only options"},
    };
    for (const Case& c : cases) {
        const Result result = run(c.args);
        EXPECT_NE(result.exitCode, 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(result.err.contains(c.sentence)) << result.err.toStdString();
    }
    EXPECT_TRUE(listJson().isEmpty());
}

// A bundle whose settings are refused is listed with the reason, named by info, refused by
// everything that needs a machine, and deleted by delete; it is never "the library is empty".
TEST_F(HalvernctlTest, ABundleWithRefusedSettingsIsListedAsDamagedAndCanBeDeleted) {
    QDir().mkpath(library + "/Broken.halvern");
    {
        QFile settings(library + "/Broken.halvern/Config.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(R"({"name": "Broken", "memorySizeInBytes": -1})");
    }
    const QString reason = "(no value for “guestOS”)";

    const QJsonArray listed = listJson();
    ASSERT_EQ(listed.size(), 1);
    const QJsonObject entry = listed.at(0).toObject();
    EXPECT_EQ(entry.value("name").toString(), "Broken.halvern");
    EXPECT_EQ(entry.value("bundlePath").toString(), library + "/Broken.halvern");
    EXPECT_TRUE(entry.value("damaged").toString().contains(reason))
        << entry.value("damaged").toString().toStdString();
    EXPECT_TRUE(run({"list"}).out.contains("Broken.halvern")) << run({"list"}).out.toStdString();
    EXPECT_TRUE(run({"list"}).out.contains("damaged: The settings file couldn't be read"));

    for (const QString& name : {QString("Broken"), library + "/Broken.halvern"}) {
        const Result info = run({"info", name});
        EXPECT_EQ(info.exitCode, 0) << info.err.toStdString();
        EXPECT_TRUE(info.out.contains(reason)) << info.out.toStdString();
    }
    for (const QStringList& args : {QStringList{"start", "Broken"},
                                    {"edit", "Broken", "--cpus", "1"},
                                    {"snapshot", "take", "Broken"}}) {
        const Result refused = run(args);
        EXPECT_EQ(refused.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(refused.err.contains("its settings can’t be read"))
            << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains(reason)) << refused.err.toStdString();
    }
    const Result unknown = run({"info", "Nobody"});
    EXPECT_FALSE(unknown.err.contains("the library is empty")) << unknown.err.toStdString();
    EXPECT_TRUE(unknown.err.contains(library + "/Broken.halvern")) << unknown.err.toStdString();

    const Result deleted = run({"delete", "Broken", "--permanently"});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(library + "/Broken.halvern"));
    EXPECT_TRUE(listJson().isEmpty());
}

// Two machines may share a name because their folders differ: the second one gets "Twin
// 2.halvern". A bare name that fits both is refused, and the error lists the two paths to choose
// from.
TEST_F(HalvernctlTest, RepeatedNamesAreToldApartByFolder) {
    ASSERT_EQ(run({"create", "--name", "Twin", "--iso", iso}).exitCode, 0);
    ASSERT_EQ(run({"create", "--name", "Twin", "--iso", iso}).exitCode, 0);
    const Result ambiguous = run({"info", "Twin"});
    EXPECT_NE(ambiguous.exitCode, 0);
    EXPECT_TRUE(ambiguous.err.contains(library + "/Twin.halvern")) << ambiguous.err.toStdString();
    EXPECT_TRUE(ambiguous.err.contains(library + "/Twin 2.halvern"));
    // A folder name picks one of the twins, and so does the full bundle path below.
    EXPECT_EQ(infoJson("Twin 2.halvern").value("bundlePath").toString(),
              library + "/Twin 2.halvern");
    EXPECT_EQ(infoJson(library + "/Twin.halvern").value("bundlePath").toString(),
              library + "/Twin.halvern");
}

TEST_F(HalvernctlTest, EditRenamesAndIsRefusedWhileRunning) {
    // Two processors, as every host that runs these tests has.
    ASSERT_EQ(run({"create", "--name", "Old", "--iso", iso, "--cpus", "1"}).exitCode, 0);
    const Result edited = run({"edit", "Old", "--name", " New ", "--cpus", "2", "--memory", "2",
                               "--dynamic-resolution", "on"});
    ASSERT_EQ(edited.exitCode, 0) << edited.err.toStdString();
    const QJsonObject renamed = infoJson("New");
    EXPECT_EQ(renamed.value("bundlePath").toString(), library + "/New.halvern");
    EXPECT_EQ(renamed.value("cpuCount").toInteger(), 2);
    EXPECT_EQ(renamed.value("memorySizeInBytes").toInteger(), qint64(2 * bytesPerGB));
    EXPECT_TRUE(renamed.value("dynamicResolution").toBool());
    EXPECT_FALSE(QFileInfo::exists(library + "/Old.halvern"));

    // As another process running the machine would.
    const auto lock = BundleLock::tryAcquire(QUrl::fromLocalFile(library + "/New.halvern"));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(listJson().at(0).toObject().value("running").toBool());
    for (const QStringList& args :
         {QStringList{"edit", "New", "--cpus", "1"}, QStringList{"delete", "New"},
          QStringList{"eject", "New"}, QStringList{"start", "New"}}) {
        const Result refused = run(args);
        EXPECT_NE(refused.exitCode, 0) << args.join(' ').toStdString();
        EXPECT_TRUE(refused.err.contains("running")) << refused.err.toStdString();
    }
    EXPECT_EQ(infoJson("New").value("cpuCount").toInteger(), 2);
}

// Another program's clone or snapshot holds the bundle's lock: a refusal says what it is busy
// with; a lock held with nothing said is still a machine in use.
TEST_F(HalvernctlTest, ARefusalSaysWhatAnotherProgramIsDoingWithTheMachine) {
    ASSERT_EQ(run({"create", "--name", "Box", "--iso", iso}).exitCode, 0);
    const QUrl box = QUrl::fromLocalFile(library + "/Box.halvern");
    using bundle_activity::Activity;
    const struct {
        std::optional<Activity> activity;
        const char* sentence;
    } cases[] = {
        {Activity::cloning, "“Box” is being cloned. Try again when that has finished.\n"},
        {Activity::takingSnapshot,
         "A snapshot of “Box” is being taken. Try again when that has finished.\n"},
        {Activity::deletingSnapshot,
         "A snapshot of “Box” is being deleted. Try again when that has finished.\n"},
        {std::nullopt, "“Box” is running. Shut it down first.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        std::optional<bundle_activity::Record> busy;
        if (c.activity) busy.emplace(box, *c.activity);
        const auto lock = BundleLock::tryAcquire(box);
        ASSERT_TRUE(lock);
        for (const QStringList& args : {QStringList{"edit", "Box", "--cpus", "1"},
                                        {"delete", "Box"},
                                        {"snapshot", "take", "Box"}}) {
            const Result refused = run(args);
            EXPECT_EQ(refused.exitCode, 1) << args.join(' ').toStdString();
            EXPECT_EQ(refused.err, QString::fromUtf8(c.sentence)) << args.join(' ').toStdString();
        }
    }
    EXPECT_EQ(run({"delete", "Box", "--permanently"}).exitCode, 0) << "nothing is left behind";
}

TEST_F(HalvernctlTest, EjectReattachAndDelete) {
    ASSERT_EQ(run({"create", "--name", "A", "--iso", iso}).exitCode, 0);
    ASSERT_EQ(run({"create", "--name", "B", "--iso", iso}).exitCode, 0);

    // needsInstall follows the installer: ejecting clears it and reattaching sets it again. The
    // second eject prepares the failing case, in which the remembered file has been deleted in
    // between.
    ASSERT_EQ(run({"eject", "A"}).exitCode, 0);
    EXPECT_FALSE(infoJson("A").value("needsInstall").toBool());
    ASSERT_EQ(run({"reattach", "A"}).exitCode, 0);
    EXPECT_TRUE(infoJson("A").value("needsInstall").toBool());
    ASSERT_EQ(run({"eject", "A"}).exitCode, 0);
    QFile::remove(iso);
    const Result reattach = run({"reattach", "A"});
    EXPECT_NE(reattach.exitCode, 0);
    EXPECT_TRUE(reattach.err.contains("The installer media “" + iso + "” could not be found."));

    ASSERT_EQ(run({"delete", "A"}).exitCode, 0);
    // The path follows from XDG_DATA_HOME in environment(), so the bundle lands in the test's own
    // Trash. Looking for Config.json shows that the folder arrived with its contents.
    EXPECT_TRUE(
        QFileInfo(temp.filePath("home/.local/share/Trash/files/A.halvern/Config.json")).isFile());
    // No Trash can be made where a file takes its place: deleting for good is suggested.
    ASSERT_TRUE(QDir(temp.filePath("home/.local/share/Trash")).removeRecursively());
    QFile blocker(temp.filePath("home/.local/share/Trash"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Result refused = run({"delete", "B"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.err.contains("“B.halvern” couldn't be moved to the Trash."));
    EXPECT_TRUE(refused.err.contains("To delete it for good, use --permanently."));
    // The blocking file is still in place, so this deletion can only succeed by not going through
    // the Trash.
    ASSERT_EQ(run({"delete", "B", "--permanently"}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(library + "/B.halvern"));
    EXPECT_TRUE(listJson().isEmpty());
}

TEST_F(HalvernctlTest, FailuresEndWithTheSystemsReason) {
    ASSERT_EQ(run({"create", "--name", "A", "--iso", iso}).exitCode, 0);
    // The rest of the bundle stays intact, so the machine is still found by name and the start
    // fails on the disk alone.
    ASSERT_TRUE(QFile::remove(library + "/A.halvern/Disk.img"));
    const Result start = run({"start", "A"});
    EXPECT_NE(start.exitCode, 0);
    // The text in brackets is the system's own wording for a missing file, and the newline right
    // after it shows that nothing else follows on that line.
    EXPECT_TRUE(start.err.contains(
        "The disk image “Disk.img” couldn't be opened. (No such file or directory)\n"))
        << start.err.toStdString();
}

TEST_F(HalvernctlTest, ResetFirmwareRebuildsUnusableFirmwareFiles) {
    // A reset needs a firmware template from the host, so without QEMU's firmware descriptions
    // there is nothing to rebuild from.
    if (!QFile::exists("/usr/share/qemu/firmware")) GTEST_SKIP() << "no QEMU firmware installed";
    ASSERT_EQ(run({"create", "--name", "A", "--iso", iso}).exitCode, 0);
    const QString bundle = library + "/A.halvern";
    // Both files get 19 bytes of plain text, which is neither a firmware store nor an identifier.
    for (const char* name : {"NVRAM", "MachineIdentifier"}) {
        QFile file(bundle + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("from another system");
    }
    const Result reset = run({"reset-firmware", "A"});
    ASSERT_EQ(reset.exitCode, 0) << reset.err.toStdString();
    EXPECT_EQ(reset.out, "The firmware settings of “A” were reset.\n");
    QFile nvram(bundle + "/NVRAM");
    // The text written above is only 19 bytes long, so a size over 65,536 can only come from a
    // replaced file.
    EXPECT_GT(nvram.size(), 64 * 1024) << "the firmware's template";
    QFile identifier(bundle + "/MachineIdentifier");
    ASSERT_TRUE(identifier.open(QIODevice::ReadOnly));
    // fromString gives a null UUID for text it cannot parse, so the old contents would fail here.
    EXPECT_FALSE(QUuid::fromString(QString::fromLatin1(identifier.readAll())).isNull());

    const Result unknown = run({"reset-firmware", "Nobody"});
    EXPECT_NE(unknown.exitCode, 0);
}

TEST_F(HalvernctlQemuTest, StartRunsTheGuestUntilItPowersOff) {
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    // This guest powers itself off, so start returns without anyone stopping it.
    const QString halting = test_guests::haltingISO();
    ASSERT_EQ(run({"create", "--name", "Halts", "--iso", halting, "--cpus", "1", "--memory", "1",
                   "--disk", "1"})
                  .exitCode,
              0);
    const Result result = run({"start", "Halts"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The state is matched with the space before it and the newline after it, so the word has to
    // end its line. The last check uses endsWith, because stopped must be the final report.
    EXPECT_TRUE(result.out.contains(" starting\n")) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(" running\n"));
    EXPECT_TRUE(result.out.endsWith(" stopped\n"));
    // A fresh disk has nothing installed: the installer stays attached.
    EXPECT_TRUE(infoJson("Halts").value("needsInstall").toBool());
}

TEST_F(HalvernctlQemuTest, CtrlCAsksThenForcesAndLeavesNoQemuBehind) {
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    ASSERT_EQ(createMenuMachine(), 0);
    // The modifier makes the child the leader of a process group whose id is its own pid.
    // Signalling the negated pid then reaches halvernctl and whatever it started in that group,
    // but not the test program, which stays in its old group.
    QProcess process;
    // As in a terminal: Ctrl+C reaches every process of the foreground group.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    startInBackground(process, {"start", "Menu"});
    QByteArray out;
    // Each wait adds to the same `out`, so the check at the end sees everything since the start.
    const auto waitFor = [&](const QByteArray& text) { return readUntil(process, out, text); };
    ASSERT_TRUE(waitFor(" running\n")) << out.constData();
    // The question is put by a separate halvernctl process, so the running state has to be visible
    // from outside the one that started the guest.
    EXPECT_TRUE(listJson().at(0).toObject().value("running").toBool());

    ::kill(-pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(waitFor(" stopping\n")) << out.constData();
    // This wait is expected to run out: after three seconds the first signal must have asked for a
    // shutdown without ending the process.
    process.waitForFinished(3000);  // the menu guest ignores the power button
    EXPECT_EQ(process.state(), QProcess::Running);

    ::kill(-pid_t(process.processId()), SIGINT);
    // The second signal forces the guest off, so the process now has to end by itself, and with
    // exit code 0.
    ASSERT_TRUE(process.waitForFinished(60'000));
    out += process.readAllStandardOutput();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    EXPECT_TRUE(out.endsWith(" stopped\n")) << out.constData();
    EXPECT_FALSE(listJson().at(0).toObject().value("running").toBool())
        << "QEMU still holds the bundle";
}

TEST_F(HalvernctlTest, SharedFolderOptions) {
    ASSERT_EQ(run({"create", "--name", "Box", "--iso", iso}).exitCode, 0);
    const QString plain = temp.filePath("Shared, a=b");
    const QString literal = temp.filePath("ends:ro");
    QDir().mkpath(plain);
    QDir().mkpath(literal);
    struct Case {
        QStringList args;
        QJsonValue expected;  // the sharedFolder of info --json afterwards
    };
    const auto folder = [](const QString& path, bool readOnly) {
        return QJsonValue(
            QJsonObject{{"path", path}, {"readOnly", readOnly}, {"chosenHere", true}});
    };
    const Case cases[] = {
        {{"--share", plain}, folder(plain, false)},
        {{"--share", plain + ":ro"}, folder(plain, true)},
        {{"--share", literal}, folder(literal, false)},
        {{"--share-read-only", "on"}, folder(literal, true)},
        {{"--share", plain, "--share-read-only", "on"}, folder(plain, true)},
        {{"--no-share"}, QJsonValue(QJsonValue::Null)},
    };
    for (const Case& c : cases) {
        const Result edited = run(QStringList{"edit", "Box"} + c.args);
        EXPECT_EQ(edited.exitCode, 0) << c.args.join(' ').toStdString() << edited.err.toStdString();
        EXPECT_EQ(infoJson("Box").value("sharedFolder"), c.expected)
            << c.args.join(' ').toStdString();
    }
    const Result missing = run({"edit", "Box", "--share", temp.filePath("nowhere")});
    EXPECT_EQ(missing.err.trimmed(),
              QStringLiteral("The folder “%1” doesn't exist.").arg(temp.filePath("nowhere")));
    const Result nothingShared = run({"edit", "Box", "--share-read-only", "on"});
    EXPECT_EQ(nothingShared.err.trimmed(), "“Box” shares no folder. Choose one with --share PATH.");
}

TEST_F(HalvernctlTest, ForwardsAndSsh) {
    ASSERT_EQ(run({"create", "--name", "Box", "--iso", iso}).exitCode, 0);
    const auto forwards = [&] { return infoJson("Box").value("portForwards").toArray(); };
    EXPECT_EQ(forwards(), QJsonArray());

    ASSERT_EQ(run({"forward", "add", "Box", "tcp:2222:22"}).exitCode, 0);
    ASSERT_EQ(run({"forward", "add", "Box", "udp:5353:53"}).exitCode, 0);
    const QJsonArray two{
        QJsonObject{{"protocol", "tcp"}, {"hostPort", 2222}, {"guestPort", 22}, {"allowed", true}},
        QJsonObject{{"protocol", "udp"}, {"hostPort", 5353}, {"guestPort", 53}, {"allowed", true}}};
    EXPECT_EQ(forwards(), two);
    const Result listed = run({"forward", "list", "Box", "--json"});
    EXPECT_EQ(QJsonDocument::fromJson(listed.out.toUtf8()).array(), two);
    EXPECT_EQ(run({"forward", "list", "Box"}).out,
              "TCP 127.0.0.1:2222 → guest 22\nUDP 127.0.0.1:5353 → guest 53\n");

    struct Refusal {
        QStringList args;
        QString sentence;
    };
    const Refusal refusals[] = {
        {{"forward", "add", "Box", "2222:80"},
         "Port 2222 (TCP) on this computer can lead to only one guest port."},
        {{"forward", "add", "Box", "tcp:0:22"},
         "“tcp:0:22” isn't a forward. Write it as [tcp|udp:]HOSTPORT:GUESTPORT with ports from 1 "
         "to 65535, for "
         "example tcp:2222:22."},
        {{"forward", "remove", "Box", "udp:2222"}, "“Box” has no forward from port 2222 (UDP)."},
        {{"forward", "open", "Box"},
         "Usage: halvernctl forward add NAME [tcp|udp:]HOSTPORT:GUESTPORT | remove NAME "
         "[tcp|udp:]HOSTPORT | "
         "list NAME [--json] | allow NAME"},
    };
    for (const Refusal& r : refusals) {
        const Result refused = run(r.args);
        EXPECT_NE(refused.exitCode, 0) << r.args.join(' ').toStdString();
        EXPECT_EQ(refused.err.trimmed(), r.sentence);
    }
    EXPECT_EQ(forwards(), two);
    ASSERT_EQ(run({"forward", "remove", "Box", "udp:5353"}).exitCode, 0);
    ASSERT_EQ(run({"forward", "remove", "Box", "2222"}).exitCode, 0);
    EXPECT_EQ(forwards(), QJsonArray());

    // ssh: a stand-in that shows what it was run with.
    const QString bin = temp.filePath("bin");
    QDir().mkpath(bin);
    QFile ssh(bin + "/ssh");
    ASSERT_TRUE(ssh.open(QIODevice::WriteOnly));
    ssh.write("#!/bin/sh\necho \"ssh $*\"\n");
    ssh.close();
    ssh.setPermissions(ssh.permissions() | QFileDevice::ExeOwner);

    // Stopped and without a forward to 22: one is added on a free port, to open at the next start.
    const Result stopped = run({"ssh", "Box"});
    EXPECT_NE(stopped.exitCode, 0);
    EXPECT_TRUE(stopped.err.contains("isn't running")) << stopped.err.toStdString();
    const QJsonArray added = forwards();
    ASSERT_EQ(added.size(), 1);
    const int port = added[0].toObject().value("hostPort").toInt();
    EXPECT_GE(port, 2222);
    EXPECT_EQ(added[0].toObject().value("guestPort").toInt(), 22);

    // Running elsewhere: forwards stay as they are; ssh goes through the one there is.
    const auto lock = BundleLock::tryAcquire(QUrl::fromLocalFile(library + "/Box.halvern"));
    ASSERT_TRUE(lock);
    const Result busy = run({"forward", "add", "Box", "tcp:8080:80"});
    EXPECT_EQ(busy.err.trimmed(),
              "“Box” is running in another program. Change its port forwards there, or once it has "
              "stopped.");
    QProcess process;
    QProcessEnvironment env = environment();
    env.insert("PATH", bin + ":" + env.value("PATH"));
    process.setProcessEnvironment(env);
    process.start(HALVERNCTL_PATH,
                  {"--library", library, "ssh", "Box", "--", "-l", "me", "uname -a"});
    ASSERT_TRUE(process.waitForFinished(60'000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()),
              QStringLiteral("ssh -p %1 localhost -l me uname -a\n").arg(port));
}

TEST_F(HalvernctlTest, ASuspendedMachineRefusesChangesUntilItsStateIsDiscarded) {
    ASSERT_EQ(run({"create", "--name", "Menu", "--iso", iso, "--cpus", "1"}).exitCode, 0);
    const Result notRunning = run({"suspend", "Menu"});
    EXPECT_EQ(notRunning.exitCode, 1);
    EXPECT_EQ(notRunning.err, QStringLiteral("“Menu” isn't running.\n"));
    EXPECT_FALSE(listJson().at(0).toObject().value("suspended").toBool());

    // As a save leaves it.
    QFile state(library + "/Menu.halvern/SavedState");
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.close();
    EXPECT_TRUE(listJson().at(0).toObject().value("suspended").toBool());
    EXPECT_TRUE(infoJson("Menu").value("suspended").toBool());
    EXPECT_TRUE(run({"list"}).out.contains(" suspended\n"));
    const struct {
        QStringList args;
        const char* reason;
    } refused[] = {
        {{"edit", "Menu", "--cpus", "2"}, "processors, memory"},
        {{"eject", "Menu"}, "installer"},
        {{"suspend", "Menu"}, "already suspended"},
        // Each says what it was asked to do, not "to edit it".
        {{"snapshot", "take", "Menu"}, "discard its saved state, to take a snapshot of it."},
        {{"snapshot", "revert", "Menu", "Any"}, "to revert it to a snapshot."},
        {{"snapshot", "delete", "Menu", "Any"}, "to delete its snapshots."},
        {{"clone", "Menu"}, "to duplicate it."},
        {{"clone", "Menu", "--linked"}, "to duplicate it."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result result = run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.reason))) << result.err.toStdString();
    }
    EXPECT_EQ(listJson().size(), 1) << "nothing was cloned";
    EXPECT_EQ(infoJson("Menu").value("cpuCount").toInt(), 1);

    EXPECT_EQ(run({"discard-state", "Menu"}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(state.fileName()));
    EXPECT_FALSE(listJson().at(0).toObject().value("suspended").toBool());
    EXPECT_EQ(run({"edit", "Menu", "--cpus", "2"}).exitCode, 0);
    const Result nothing = run({"discard-state", "Menu"});
    EXPECT_EQ(nothing.exitCode, 0);
    EXPECT_EQ(nothing.out, QStringLiteral("“Menu” has no saved state.\n"));
}

TEST_F(HalvernctlTest, AStartRefusesACopiedOrSpecialStateAtOnceAndSaysHowToBootAfresh) {
    const struct Case {
        const char* what;
        std::function<bool(const QString& path)> make;
        const char* reason;
    } cases[] = {
        {"copied from elsewhere",
         [](const QString& path) {
             QFile state(path);
             return state.open(QIODevice::WriteOnly) && state.write("state") == 5;
         },
         "This machine's saved state was not made on this computer. Resuming it could let "
         "whoever made it run programs here."},
        // Opened as a file, a FIFO would wait for a writer forever, deaf to SIGTERM.
        {"a FIFO",
         [](const QString& path) {
             return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
         },
         "The file “SavedState” can't be used because it is a link or a special file"},
    };
    ASSERT_EQ(run({"create", "--name", "Two words", "--iso", iso, "--cpus", "1"}).exitCode, 0);
    const QString state = library + "/Two words.halvern/SavedState";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(state);
        ASSERT_TRUE(c.make(state));
        QProcess process;
        startInBackground(process, {"start", "Two words"});
        const bool ended = process.waitForFinished(60'000);
        if (!ended) process.kill();
        ASSERT_TRUE(ended) << "halvernctl start hung";
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), 1);
        EXPECT_TRUE(err.contains(QString::fromUtf8(c.reason))) << err.toStdString();
        EXPECT_TRUE(err.contains("“halvernctl discard-state 'Two words'” discards the saved state"))
            << err.toStdString();
        EXPECT_TRUE(QFileInfo::exists(state) || QFileInfo(state).isSymLink());
    }
    EXPECT_EQ(run({"discard-state", "Two words"}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(state));
}

TEST_F(HalvernctlQemuTest, SuspendFromAnotherProcessOrOnSignalAndStartResumesTheGuest) {
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    ASSERT_EQ(createMenuMachine(), 0);
    // The caller passes in the process and its output, so both outlive the lambda and can go on to
    // finish().
    const auto startUntilRunning = [&](QProcess& process, QByteArray& out) {
        startInBackground(process, {"start", "Menu", "--suspend-on-signal"});
        return readUntil(process, out, " running\n");
    };
    // Collects the rest of the output after the process has ended, so that the checks on the last
    // line see the complete transcript.
    const auto finish = [](QProcess& process, QByteArray& out) {
        EXPECT_TRUE(process.waitForFinished(300'000));
        out += process.readAllStandardOutput();
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    };

    // Suspended by another halvernctl while this one runs it.
    {
        QProcess process;
        QByteArray out;
        ASSERT_TRUE(startUntilRunning(process, out)) << out.constData();
        // The second process only asks; the one that runs the guest has to notice, save the state
        // and end by itself with exit code 0, which finish() waits for.
        const Result suspended = run({"suspend", "Menu"});
        EXPECT_EQ(suspended.exitCode, 0) << suspended.err.toStdString();
        finish(process, out);
        EXPECT_TRUE(out.endsWith(" suspended\n")) << out.constData();
    }
    QJsonObject listed = listJson().at(0).toObject();
    // Suspended and running are reported separately, and the machine must now be only the former,
    // with nothing left holding it.
    EXPECT_TRUE(listed.value("suspended").toBool());
    EXPECT_FALSE(listed.value("running").toBool());

    // Started again, it resumes; Ctrl+C suspends it with the option, and a stop waiting
    // meanwhile (GRUB ignores the power button) must not call that a shutdown.
    {
        QProcess process;
        QByteArray out;
        ASSERT_TRUE(startUntilRunning(process, out)) << out.constData();
        EXPECT_FALSE(QFileInfo::exists(library + "/Menu.halvern/SavedState"))
            << "consumed by the resume";
        QProcess stop;
        startInBackground(stop, {"stop", "Menu"});
        QByteArray stopErr;
        // Waits up to a minute (120 rounds of 500 ms) until stop has said that it is asking the
        // guest. Only then is the signal sent, so that the suspend arrives while stop is already
        // waiting.
        for (int i = 0; i < 120 && !stopErr.contains("Asking"); ++i) {
            stop.waitForReadyRead(500);
            stopErr += stop.readAllStandardError();
        }
        ::kill(pid_t(process.processId()), SIGINT);
        // The signal went to halvernctl's pid alone, not to a whole process group.
        finish(process, out);
        EXPECT_TRUE(out.endsWith(" suspended\n")) << out.constData();
        EXPECT_TRUE(stop.waitForFinished(60'000));
        stopErr += stop.readAllStandardError();
        // The machine is no longer running, but not because it was shut down, so stop has to
        // report a failure and must not claim that it has stopped.
        EXPECT_NE(stop.exitCode(), 0);
        EXPECT_TRUE(stopErr.contains("was suspended instead of shut down")) << stopErr.constData();
        EXPECT_FALSE(stop.readAllStandardOutput().contains("has stopped"));
    }
    EXPECT_TRUE(listJson().at(0).toObject().value("suspended").toBool());
    // After discarding, the machine is neither suspended nor running, just an ordinary stopped
    // one.
    EXPECT_EQ(run({"discard-state", "Menu"}).exitCode, 0);
    listed = listJson().at(0).toObject();
    EXPECT_FALSE(listed.value("suspended").toBool());
    EXPECT_FALSE(listed.value("running").toBool());
}

TEST_F(HalvernctlQemuTest, ASnapshotOfAMachineAnotherProcessRunsIsTakenThereAndItRunsOn) {
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    ASSERT_EQ(createMenuMachine(), 0);
    QProcess process;
    startInBackground(process, {"start", "Menu"});
    QByteArray out;
    ASSERT_TRUE(readUntil(process, out, " running\n")) << out.constData();

    // This process does not own the guest, so the snapshot has to be made by the one that does.
    // The exact message and the later check of the running state show that the guest was not
    // stopped for it.
    const Result taken = run({"snapshot", "take", "Menu", "--name", "Live", "--memory"});
    EXPECT_EQ(taken.exitCode, 0) << taken.err.toStdString();
    EXPECT_EQ(taken.out, "Took the snapshot “Live” of “Menu” with its memory; it runs on.\n");
    const QJsonArray snapshots =
        QJsonDocument::fromJson(run({"snapshot", "list", "Menu", "--json"}).out.toUtf8()).array();
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_TRUE(snapshots[0].toObject().value("includesMemory").toBool());
    // Reverting would replace the disk under a running guest, so it is refused with advice to shut
    // down first.
    const Result refused = run({"snapshot", "revert", "Menu", "Live"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.err.contains("Shut it down first")) << refused.err.toStdString();
    EXPECT_TRUE(listJson().at(0).toObject().value("running").toBool());

    // Force is needed because the guest in its boot menu ignores the power button.
    EXPECT_EQ(run({"stop", "Menu", "--force"}).exitCode, 0);
    // The first halvernctl has to be gone before the revert, since it holds the bundle for as long
    // as it runs.
    EXPECT_TRUE(process.waitForFinished(120'000));
    const Result reverted = run({"snapshot", "revert", "Menu", "Live"});
    EXPECT_EQ(reverted.exitCode, 0) << reverted.err.toStdString();
    EXPECT_TRUE(listJson().at(0).toObject().value("suspended").toBool())
        << "the next start resumes where the snapshot was taken";
}

TEST_F(HalvernctlTest, AFullDiskIsReportedAndLosesNothing) {
    ASSERT_EQ(run({"create", "--name", "Small", "--iso", iso}).exitCode, 0);
    const QString config = library + "/Small.halvern/Config.json";
    QFile before(config);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray saved = before.readAll();
    // No file of the child may grow: every write fails as on a full volume.
    const auto full = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
    };
    for (const QStringList& args :
         {QStringList{"edit", "Small", "--dynamic-resolution", "on"},
          QStringList{"edit", "Small", "--name", "Big"}, QStringList{"eject", "Small"},
          QStringList{"create", "--name", "Other", "--iso", iso}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result result = run(args, full);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_FALSE(result.out.contains("Saved")) << result.out.toStdString();
        EXPECT_FALSE(result.err.isEmpty());
        EXPECT_FALSE(result.err.contains(".halvern-creating")) << result.err.toStdString();
    }
    QFile after(config);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), saved);
    EXPECT_EQ(QDir(library).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"Small.halvern"});
    EXPECT_EQ(QDir(library + "/Small.halvern")
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"Config.json", "Disk.img"}));
}

TEST_F(HalvernctlTest, NamesReachTheTerminalEscaped) {
    // The first name holds the escape sequence that sets a terminal's window title. The second
    // contains a newline followed by text laid out like a row of the list, and ends with a
    // carriage return and the sequence that clears the screen.
    const QString title = QStringLiteral("\x1b]0;owned\x07Title");
    const QString forged =
        QStringLiteral("Real\nForged  Linux     9   9.0 GB   9.0 GB  no          stopped\r\x1b[2J");
    for (const QString& name : {title, forged})
        ASSERT_EQ(run({"create", "--name", name, "--iso", iso}).exitCode, 0);

    const Result list = run({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err.toStdString();
    // Two machines make two rows, and one more line belongs to the table itself. An unescaped
    // newline in the forged name would bring the count to four.
    EXPECT_EQ(list.out.count('\n'), 3) << list.out.toStdString();
    // Looks at each character, so a control character other than the ones in these names would be
    // caught as well.
    for (const QChar c : list.out)
        EXPECT_TRUE(c == '\n' || c.category() != QChar::Other_Control) << int(c.unicode());
    EXPECT_TRUE(list.out.contains("\\x1B]0;owned\\x07Title")) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains("Real\\nForged")) << list.out.toStdString();

    // The raw name still finds the machine; the escaping applies to what is printed and not to the
    // lookup.
    const Result info = run({"info", title});
    EXPECT_TRUE(info.out.startsWith("Name:        \\x1B]0;owned\\x07Title\n"))
        << info.out.toStdString();
    // No machine has this name, so the text comes straight from the command line. Error messages
    // must escape it just like names that were read from the library.
    const Result missing = run({"info", "\x1b[2J"});
    EXPECT_TRUE(missing.err.contains("“\\x1B[2J”")) << missing.err.toStdString();
    EXPECT_FALSE(missing.err.contains(QChar(0x1b)));
    // JSON keeps the name exactly, escaped the JSON way.
    EXPECT_EQ(infoJson(title).value("name").toString(), title);
}

TEST_F(HalvernctlTest, SnapshotsTakeListRevertAndDelete) {
    ASSERT_EQ(run({"create", "--name", "A", "--iso", iso, "--disk", "1", "--cpus", "2"}).exitCode,
              0);
    const QString bundle = library + "/A.halvern";
    // Stands in for a guest changing its firmware settings. A fatal assertion in here leaves just
    // the lambda, not the test.
    const auto writeNvram = [&](const QByteArray& contents) {
        QFile file(bundle + "/NVRAM");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    };
    // The first snapshot is to hold this text and two CPUs. Afterwards the file and the CPU count
    // are both changed, so that the revert has something to bring back in each.
    writeNvram("boot entries of the first");
    const Result taken = run({"snapshot", "take", "A", "--name", "Clean install"});
    ASSERT_EQ(taken.exitCode, 0) << taken.err.toStdString();
    EXPECT_EQ(taken.out, "Took the snapshot “Clean install” of “A”.\n");
    writeNvram("boot entries of the second");
    ASSERT_EQ(run({"edit", "A", "--cpus", "1"}).exitCode, 0);
    // Taken without a name, which is allowed; it is later addressed by its identifier.
    ASSERT_EQ(run({"snapshot", "take", "A"}).exitCode, 0);

    const Result listed = run({"snapshot", "list", "A", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QJsonArray snapshots = QJsonDocument::fromJson(listed.out.toUtf8()).array();
    // The snapshots are listed oldest first, which the checks on the first and second entry rely
    // on.
    ASSERT_EQ(snapshots.size(), 2);
    EXPECT_EQ(snapshots[0].toObject().value("name"), "Clean install");
    EXPECT_FALSE(snapshots[0].toObject().value("includesMemory").toBool());
    EXPECT_TRUE(QDateTime::fromString(snapshots[1].toObject().value("date").toString(), Qt::ISODate)
                    .isValid());
    // The Storage row counts the layers too.
    EXPECT_GT(infoJson("A").value("diskAllocatedSize").toInteger(), 0);

    // Goes back past the newer snapshot, which is still there afterwards and is deleted on its own
    // below.
    const Result reverted = run({"snapshot", "revert", "A", "Clean install"});
    ASSERT_EQ(reverted.exitCode, 0) << reverted.err.toStdString();
    QFile nvram(bundle + "/NVRAM");
    ASSERT_TRUE(nvram.open(QIODevice::ReadOnly));
    // The firmware settings return with the snapshot, and so does the configuration: the CPU count
    // is 2 again after the edit to 1.
    EXPECT_EQ(nvram.readAll(), "boot entries of the first");
    EXPECT_EQ(infoJson("A").value("cpuCount").toInteger(), 2);

    // By identifier too; the other snapshot stays.
    ASSERT_EQ(
        run({"snapshot", "delete", "A", snapshots[1].toObject().value("identifier").toString()})
            .exitCode,
        0);
    ASSERT_EQ(run({"snapshot", "delete", "A", "Clean install"}).exitCode, 0);
    EXPECT_EQ(run({"snapshot", "list", "A"}).out, "No snapshots.\n");
    // With both snapshots deleted the bundle holds one disk image again, without any layer or
    // snapshot file, hidden ones included.
    EXPECT_EQ(QDir(bundle).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"Config.json", "Disk.img", "NVRAM"}));

    // Covers an unknown snapshot, a missing machine name, an unknown verb and an unknown machine.
    // The last two use --memory where it does not apply: on a machine that isn't running, and with
    // list.
    for (const QStringList& args :
         {QStringList{"snapshot", "revert", "A", "Nothing"}, QStringList{"snapshot", "take"},
          QStringList{"snapshot", "undo", "A"}, QStringList{"snapshot", "list", "Nobody"},
          QStringList{"snapshot", "take", "A", "--memory"},
          QStringList{"snapshot", "list", "A", "--memory"}}) {
        const Result refused = run(args);
        EXPECT_NE(refused.exitCode, 0) << args.join(' ').toStdString();
        EXPECT_FALSE(refused.err.isEmpty());
    }
    // The lock makes the machine look as if another program were running it, although nothing here
    // could take the snapshot on its behalf.
    const auto lock = BundleLock::tryAcquire(QUrl::fromLocalFile(bundle));
    ASSERT_TRUE(lock);
    const Result running = run({"snapshot", "take", "A"});
    EXPECT_NE(running.exitCode, 0);
    EXPECT_TRUE(running.err.contains("running")) << running.err.toStdString();
}

TEST_F(HalvernctlTest, EveryCommandHasHelp) {
    for (const char* command :
         {"list", "info", "create", "edit", "start", "suspend", "discard-state", "eject",
          "reattach", "delete", "snapshot", "clone", "forward", "ssh"}) {
        const Result help = run({command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << command;
        EXPECT_TRUE(help.out.startsWith(QString("Usage: halvernctl ") + command))
            << help.out.toStdString();
    }
    // Text beyond ASCII (an ellipsis) reaches the terminal as written, in the list of commands
    // and in a command's own help.
    for (const QStringList& args : {QStringList{"--help"}, QStringList{"ssh", "--help"}}) {
        const Result help = run(args);
        EXPECT_TRUE(help.out.contains(QStringLiteral("[-- SSH_ARGS…]"))) << help.out.toStdString();
    }
}

/// Whether `pid` is gone or has ended and waits only to be reaped.
bool hasEnded(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

/// The folders and files that `pid` has open.
QStringList openFiles(qint64 pid) {
    QStringList files;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd :
         QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        files << QFileInfo(fds + QLatin1Char('/') + fd).symLinkTarget();
    return files;
}

// A halvernctl killed while its qemu-img or QEMU runs takes them along, and each of them holds
// the bundle's lock until it has ended: no start meanwhile meets QEMU's own locks.
TEST_F(HalvernctlTest, AKilledHalvernctlLeavesNoChildBehindNorTheLockFreeBeforeItEnds) {
    ASSERT_EQ(run({"create", "--name", "M", "--iso", iso, "--disk", "1"}).exitCode, 0);
    const QString bundle = QFileInfo(library + "/M.halvern").canonicalFilePath();
    const QString fakes = temp.filePath("fakes");
    const QString runtime = temp.filePath("runtime");
    ASSERT_TRUE(QDir().mkpath(fakes) && QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const bool kvmChecked = ::access("/dev/kvm", R_OK | W_OK) == 0;

    struct Case {
        const char* name;
        const char* program;  // stands in for it, told where to write its process id
        QStringList args;
        enum { other, kvmCheck, machine } stage = other;
    };
    const Case cases[] = {
        {"qemu-img create", "qemu-img", {"snapshot", "take", "M"}},
        {"qemu-img commit", "qemu-img", {"snapshot", "delete", "M", "Kept"}},
        {"the KVM check", "qemu-system-x86_64", {"start", "M"}, Case::kvmCheck},
        {"the machine", "qemu-system-x86_64", {"start", "M"}, Case::machine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stage == Case::kvmCheck && !kvmChecked) continue;
        if (QStringList(c.args).contains("delete")) {
            const Result kept = run({"snapshot", "take", "M", "--name", "Kept"});
            ASSERT_EQ(kept.exitCode, 0) << kept.err.toStdString();
        }
        QDir(fakes).removeRecursively();
        QDir(runtime + "/halvern").removeRecursively();
        ASSERT_TRUE(QDir().mkpath(fakes));
        const QString pidFile = fakes + "/pid";
        QFile fake(fakes + "/" + c.program);
        ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
        fake.write("#!/bin/sh\n");
        // The KVM check's QEMU talks on stdio; ended at once, it lets the machine start.
        if (c.stage == Case::machine)
            fake.write("case \" $* \" in *' -qmp stdio '*) exit 0;; esac\n");
        fake.write("echo $$ > '" + QFile::encodeName(pidFile) + ".new'\nmv '" +
                   QFile::encodeName(pidFile) + ".new' '" + QFile::encodeName(pidFile) +
                   "'\nexec sleep 120\n");
        fake.close();
        fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QProcess halvernctl;
        QProcessEnvironment env = environment();
        env.insert("PATH", fakes + ":" + env.value("PATH"));
        env.insert("XDG_RUNTIME_DIR", runtime);
        halvernctl.setProcessEnvironment(env);
        halvernctl.start(HALVERNCTL_PATH, QStringList{"--library", library} + c.args);
        qint64 child = 0;
        for (int i = 0; i < 600 && !child; ++i) {
            QFile written(pidFile);
            if (written.open(QIODevice::ReadOnly)) child = written.readAll().trimmed().toLongLong();
            if (!child) QThread::msleep(50);
        }
        ASSERT_GT(child, 0) << "the stand-in never ran: "
                            << halvernctl.readAllStandardError().toStdString();
        ASSERT_TRUE(BundleLock::isLocked(QUrl::fromLocalFile(bundle)));
        EXPECT_TRUE(openFiles(child).contains(bundle)) << openFiles(child).join(' ').toStdString();

        halvernctl.kill();
        ASSERT_TRUE(halvernctl.waitForFinished(10'000));
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = hasEnded(child);
            if (!ended) QThread::msleep(50);
        }
        EXPECT_TRUE(ended) << c.program << " outlived halvernctl";
        if (!ended) ::kill(pid_t(child), SIGKILL);
        // Held by nothing once the child has gone.
        for (int i = 0; i < 100 && BundleLock::isLocked(QUrl::fromLocalFile(bundle)); ++i)
            QThread::msleep(50);
        EXPECT_FALSE(BundleLock::isLocked(QUrl::fromLocalFile(bundle)));
    }
}

}  // namespace
