// halvernctl's commands in this process, over the scripted engine: for what the host's engine
// decides and a test cannot arrange on the real one.
#include "TestEngine.h"
#include "TestMachines.h"
#include "cli/Ctl.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Output {
    int status = -1;
    QString out;
    QString err;
};

Output runCapturing(const QStringList& args, Engine& engine) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Output o;
    o.status = runCtl(args, engine);
    o.out = QString::fromStdString(testing::internal::GetCapturedStdout());
    o.err = QString::fromStdString(testing::internal::GetCapturedStderr());
    return o;
}

// A machine made on a bigger host keeps its CPUs and memory through an edit, as in the edit
// sheet; anything else beyond this host's limits is refused before it reaches the engine.
TEST(CtlEngine, EditAllowsTheHostsLimitsOrWhatTheMachineHasNow) {
    const QString cpusBig = "--cpus takes a whole number from 1 to 1, or 8 as “Big” has now.";
    const QString cpusHost = "--cpus takes a whole number from 1 to 1.";
    const QString memoryBig =
        "--memory takes a whole number of GB from 1 to 2, or 16 as “Big” has now.";
    const QString memoryHost = "--memory takes a whole number of GB from 1 to 2.";
    struct Case {
        QStringList args;
        QString refusal;  // empty: accepted
        int64_t bigCPUs = 8;
        int64_t bigGB = 16;
    };
    const QStringList create{"create", "--name", "New", "--iso", "ISO"};
    const Case cases[] = {
        {{"edit", "Big", "--cpus", "1"}, {}, 1, 16},
        {{"edit", "Big", "--memory", "2"}, {}, 8, 2},
        {{"edit", "Big", "--cpus", "8", "--memory", "16"}, {}},
        {{"edit", "Big", "--cpus", "2"}, cpusBig},
        {{"edit", "Big", "--cpus", "999"}, cpusBig},
        {{"edit", "Big", "--cpus", "0"}, cpusBig},
        {{"edit", "Big", "--memory", "3"}, memoryBig},
        // Its size in bytes would wrap around to a small number.
        {{"edit", "Big", "--memory", "17179869184"}, memoryBig},
        {{"edit", "Small", "--cpus", "2"}, cpusHost},
        {{"edit", "Small", "--memory", "zero"}, memoryHost},
        {create + QStringList{"--cpus", "2"}, cpusHost},
        {create + QStringList{"--memory", "17179869184"}, memoryHost},
    };
    TestEngine engine;
    engine.scriptedLimits = {1, 1, 128 * TestEngine::MiB, 2 * TestEngine::GiB + 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QTemporaryDir temp;
        ASSERT_TRUE(temp.isValid());
        VMMetadata big = test_machines::linuxMetadata(QStringLiteral("Big"));
        big.cpuCount = 8;
        big.memorySizeInBytes = 16 * TestEngine::GiB;
        test_machines::makeMachine(temp.path(), big);
        test_machines::makeMachine(temp.path(),
                                   test_machines::linuxMetadata(QStringLiteral("Small")));
        QFile iso(temp.filePath("installer.iso"));
        ASSERT_TRUE(iso.open(QIODevice::WriteOnly));
        QStringList args = QStringList{"--library", temp.path()} + c.args;
        args.replaceInStrings(QRegularExpression("^ISO$"), iso.fileName());

        const Output result = runCapturing(args, engine);
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(result.status, 0) << result.err.toStdString();
        } else {
            EXPECT_NE(result.status, 0);
            EXPECT_EQ(result.err.trimmed(), c.refusal);
        }
        const Output info =
            runCapturing({"--library", temp.path(), "info", "Big", "--json"}, engine);
        const QJsonObject saved = QJsonDocument::fromJson(info.out.toUtf8()).object();
        EXPECT_EQ(saved.value("cpuCount").toInteger(), c.bigCPUs);
        EXPECT_EQ(saved.value("memorySizeInBytes").toInteger(), qint64(c.bigGB * TestEngine::GiB));
    }
}

TEST(CtlEngine, InfoSaysOnceWhyMachinesAreSlowOnlyWhenTheEngineDoes) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    test_machines::makeMachine(temp.path(), test_machines::linuxMetadata(QStringLiteral("Debian")));
    const QString notice = QStringLiteral("Slow: join the kvm group.");
    TestEngine engine;

    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow" : "fast");
        engine.scriptedPerformanceNotice = slow ? std::optional(notice) : std::nullopt;
        const Output text = runCapturing({"--library", temp.path(), "info", "Debian"}, engine);
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.out.count(notice), slow ? 1 : 0) << text.out.toStdString();

        const Output json =
            runCapturing({"--library", temp.path(), "info", "Debian", "--json"}, engine);
        EXPECT_EQ(json.status, 0);
        const QJsonValue field =
            QJsonDocument::fromJson(json.out.toUtf8()).object().value("performanceNotice");
        EXPECT_EQ(field, slow ? QJsonValue(notice) : QJsonValue(QJsonValue::Null));
    }
}

/// A bundle as it arrives from elsewhere: its files, and nothing chosen for it here.
void writeDownloaded(const QString& library, const VMMetadata& metadata) {
    const VMBundle bundle{QUrl::fromLocalFile(library + "/" + metadata.name + ".halvern")};
    bundle.createDirectory();
    bundle.createDiskImage(uint64_t{64} << 20);
    bundle.writeMetadata(metadata);
}

// Settings that came with a bundle reach beyond it (a host file for its installer, a folder to
// share, ports to open) only once chosen for that bundle on this computer, by the user.
TEST(CtlEngine, ABundleReachesTheHostOnlyThroughChoicesMadeHereForIt) {
    using P = PortForward::Protocol;
    const PortForward ssh{P::tcp, 2222, 22}, web{P::tcp, 80, 80}, mdns{P::udp, 5353, 5353};
    const auto refusedShare = [](const QString& name, const QString& folder) {
        return QStringLiteral(
                   "“%1” would share the folder “%2”, which wasn't chosen for it on "
                   "this computer.")
            .arg(name, folder);
    };
    struct Case {
        const char* what;
        /// Arranges the library in `lib` (home: a folder beside it) and names what to start.
        std::function<QString(const QString& lib, const QString& home, const QString& iso)> arrange;
        QString refusal;  // a part of the sentence; empty: starts
        std::function<void(const VirtualMachineConfiguration&)> check = {};
    };
    const auto run = [](QStringList args, const QString& lib, Engine& engine) {
        const Output o = runCapturing(QStringList{"--library", lib} + args, engine);
        EXPECT_EQ(o.status, 0) << args.join(' ').toStdString() << ": " << o.err.toStdString();
        return o;
    };
    const auto sharesOneFolder = [](const VirtualMachineConfiguration& configuration) {
        EXPECT_EQ(configuration.sharedDirectories.size(), 1u);
    };
    TestEngine engine;
    const std::vector<Case> cases{
        {"an installer naming a host file",
         [&](const QString& lib, const QString& home, const QString&) {
             writeDownloaded(lib, test_machines::linuxMetadata("Probe", home + "/.ssh/id_ed25519"));
             return QStringLiteral("Probe");
         },
         "would start from the installer"},
        {"that installer chosen again with --iso",
         [&](const QString& lib, const QString& home, const QString&) {
             writeDownloaded(lib, test_machines::linuxMetadata("Probe", home + "/.ssh/id_ed25519"));
             run({"edit", "Probe", "--iso", home + "/.ssh/id_ed25519"}, lib, engine);
             return QStringLiteral("Probe");
         },
         {},
         [](const VirtualMachineConfiguration& configuration) {
             EXPECT_EQ(configuration.storageDevices.front().bus,
                       StorageDevice::Bus::usbMassStorage);
         }},
        {"a new bundle where a deleted one with a shared folder was",
         [&](const QString& lib, const QString& home, const QString& iso) {
             run({"create", "--name", "Linux VM", "--iso", iso}, lib, engine);
             run({"edit", "Linux VM", "--share", home + "/Documents"}, lib, engine);
             run({"delete", "Linux VM", "--permanently"}, lib, engine);
             VMMetadata again = test_machines::linuxMetadata("Linux VM", std::nullopt, false);
             again.sharedFolder = SharedFolder{home + "/Documents", false};
             writeDownloaded(lib, again);
             return QStringLiteral("Linux VM");
         },
         "wasn't chosen for it on this computer"},
        {"a renamed machine keeps its shared folder",
         [&](const QString& lib, const QString& home, const QString& iso) {
             run({"create", "--name", "Linux VM", "--iso", iso}, lib, engine);
             run({"edit", "Linux VM", "--share", home + "/Documents"}, lib, engine);
             run({"edit", "Linux VM", "--name", "Renamed", "--no-share"}, lib, engine);
             run({"edit", "Renamed", "--share", home + "/Documents"}, lib, engine);
             run({"edit", "Renamed", "--name", "Renamed again"}, lib, engine);
             return QStringLiteral("Renamed again");
         },
         {},
         sharesOneFolder},
        {"a duplicate made here keeps its original's shared folder",
         [&](const QString& lib, const QString& home, const QString& iso) {
             run({"create", "--name", "Linux VM", "--iso", iso}, lib, engine);
             run({"edit", "Linux VM", "--share", home + "/Documents"}, lib, engine);
             run({"clone", "Linux VM", "--name", "Copy"}, lib, engine);
             return QStringLiteral("Copy");
         },
         {},
         sharesOneFolder},
        {"--share-read-only on a bundle sharing /",
         [&](const QString& lib, const QString&, const QString&) {
             VMMetadata root = test_machines::linuxMetadata("Root", std::nullopt, false);
             root.sharedFolder = SharedFolder{"/", false};
             writeDownloaded(lib, root);
             run({"edit", "Root", "--share-read-only", "on"}, lib, engine);
             return QStringLiteral("Root");
         },
         refusedShare("Root", "/")},
        {"planted forwards stay closed",
         [&](const QString& lib, const QString&, const QString&) {
             VMMetadata forwarding = test_machines::linuxMetadata("Ports", std::nullopt, false);
             forwarding.portForwards = {ssh, web, mdns};
             writeDownloaded(lib, forwarding);
             return QStringLiteral("Ports");
         },
         {},
         [](const VirtualMachineConfiguration& configuration) {
             ASSERT_EQ(configuration.networkDevices.size(), 1u);
             EXPECT_EQ(configuration.networkDevices[0].portForwards, std::vector<PortForward>{});
         }},
        {"planted forwards allowed, and one added here",
         [&](const QString& lib, const QString&, const QString&) {
             VMMetadata forwarding = test_machines::linuxMetadata("Ports", std::nullopt, false);
             forwarding.portForwards = {ssh, web};
             writeDownloaded(lib, forwarding);
             const Output listed = run({"forward", "list", "Ports"}, lib, engine);
             EXPECT_EQ(listed.out,
                       "TCP 127.0.0.1:2222 → guest 22 (not opened until allowed)\n"
                       "TCP 127.0.0.1:80 → guest 80 (not opened until allowed)\n");
             run({"forward", "allow", "Ports"}, lib, engine);
             run({"forward", "add", "Ports", "udp:5353:5353"}, lib, engine);
             return QStringLiteral("Ports");
         },
         {},
         [&](const VirtualMachineConfiguration& configuration) {
             ASSERT_EQ(configuration.networkDevices.size(), 1u);
             EXPECT_EQ(configuration.networkDevices[0].portForwards,
                       (std::vector<PortForward>{ssh, web, mdns}));
         }},
    };
    // Each start ends as soon as the machine would run: what it was given is all there is to see.
    engine.machineScript.startError = Error("Test", 1, "Stopped here.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir temp;
        ASSERT_TRUE(temp.isValid());
        const QString lib = temp.filePath("HalvernVMs");
        const QString home = temp.filePath("home");
        QDir().mkpath(home + "/.ssh");
        QDir().mkpath(home + "/Documents");
        QDir().mkpath(lib);
        QFile key(home + "/.ssh/id_ed25519");
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.write("-----BEGIN OPENSSH PRIVATE KEY-----\n");
        key.close();
        QFile iso(temp.filePath("installer.iso"));
        ASSERT_TRUE(iso.open(QIODevice::WriteOnly));
        iso.close();

        const QString name = c.arrange(lib, home, iso.fileName());
        const size_t validated = engine.validatedConfigurations().size();
        const Output started = runCapturing({"--library", lib, "start", name}, engine);
        EXPECT_NE(started.status, 0);
        if (!c.refusal.isEmpty()) {
            EXPECT_TRUE(started.err.contains(c.refusal)) << started.err.toStdString();
            EXPECT_EQ(engine.validatedConfigurations().size(), validated)
                << "no machine was configured";
            continue;
        }
        EXPECT_TRUE(started.err.contains("Stopped here.")) << started.err.toStdString();
        EXPECT_EQ(engine.validatedConfigurations().size(), validated + 1);
        if (engine.validatedConfigurations().size() == validated + 1)
            c.check(engine.validatedConfigurations().back());
    }
}

}  // namespace
