#include "FailureOf.h"
#include "TestEngine.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "library/LocalChoices.h"
#include "library/VMError.h"
#include "runtime/BundleLock.h"
#include "runtime/VMConfigurationBuilder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

namespace {

constexpr uint64_t MiB = TestEngine::MiB;
constexpr uint64_t GiB = TestEngine::GiB;

// A file that can't be opened reads as empty, just like an empty file, so tests that care about
// the difference ask exists() as well.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERT returns only from this helper, not from the test that called it. The contents replace
// what was there, and the file is closed on return, so a build that follows sees the new bytes.
void writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

class ConfigurationBuilderTest : public ::testing::Test {
protected:
    // Leaves an installer and a bundle that holds nothing but a disk.
    // ABundleReachesNoFileOutsideIt calls this again after deleting the bundle, so it has to work
    // on a second run: mkpath accepts folders that exist and the installer is rewritten.
    void SetUp() override {
        writeFile(iso(), "installer");
        QDir().mkpath(bundle.path());
        QFile disk(bundle.filePath(VMBundle::diskFileName));
        ASSERT_TRUE(disk.open(QIODevice::WriteOnly));
        // Gives the disk its length of 64 MiB without writing any contents.
        disk.resize(64 * MiB);
    }

    QString iso() const { return folder.filePath("installer.iso"); }
    QString file(const QString& name) const { return bundle.filePath(name); }
    bool exists(const QString& name) const { return QFile::exists(file(name)); }
    VirtualMachineConfiguration linux(const VMMetadata& metadata) const {
        return builder.makeLinuxConfiguration(bundle.url, metadata);
    }
    /// The settings of a machine made here: its installer chosen on this computer.
    VMMetadata madeHere(VMMetadata metadata) const {
        if (metadata.installerMediaPath)
            local_choices::chooseInstaller(bundle.url, *metadata.installerMediaPath);
        return metadata;
    }

    // Must stay ahead of bundle: members are initialized in the order they are declared, and the
    // bundle's path is made from this folder. For the same reason engine comes before builder.
    QTemporaryDir folder;
    VMBundle bundle{QUrl::fromLocalFile(folder.filePath("Machine.halvern"))};
    TestEngine engine;
    VMConfigurationBuilder builder{engine};
};

TEST_F(ConfigurationBuilderTest, ClampsCPUsAndMemoryIntoTheEngineLimits) {
    struct Case {
        int64_t cpus;
        uint64_t memory;
        int64_t expectedCPUs;
        uint64_t expectedMemory;
    };
    // Each row is a request and what the limits of 1 to 8 CPUs and 128 MiB to 16 GiB make of it.
    // 100 CPUs become 8 and 100 GiB become 16 GiB, while 128 MiB - 1 is one byte too small and is
    // raised to 128 MiB. The second row is within the limits and passes unchanged.
    const Case cases[] = {{0, 0, 1, 128 * MiB},
                          {2, 2 * GiB, 2, 2 * GiB},
                          {100, 100 * GiB, 8, 16 * GiB},
                          {-1, 128 * MiB - 1, 1, 128 * MiB}};
    for (const Case& c : cases) {
        auto metadata = test_machines::linuxMetadata("M", std::nullopt, false);
        metadata.cpuCount = c.cpus;
        metadata.memorySizeInBytes = c.memory;
        const auto configuration = linux(metadata);
        EXPECT_EQ(configuration.cpuCount, c.expectedCPUs) << c.cpus;
        EXPECT_EQ(configuration.memorySize, c.expectedMemory) << c.memory;
        // The same requested values go through the macOS path, which has to clamp them exactly as
        // the Linux path does.
        metadata.guestOS = GuestOS::macOS;
        const MacPlatform platform{MacHardwareModel("M"), MacMachineIdentifier(), {}};
        const auto mac = builder.makeMacConfiguration(bundle.url, metadata, platform);
        EXPECT_EQ(mac.cpuCount, c.expectedCPUs);
        EXPECT_EQ(mac.memorySize, c.expectedMemory);
        EXPECT_EQ(configuration.name, "M");  // what QEMU's process is called
        EXPECT_EQ(mac.name, "M");
    }
}

TEST_F(ConfigurationBuilderTest, FirstLinuxBuildMakesTheIdentityLaterBuildsReuseIt) {
    // SetUp makes neither file, so whatever appears after the first build was made by the builder.
    EXPECT_FALSE(exists(VMBundle::machineIdentifierFileName));
    EXPECT_FALSE(exists(VMBundle::nvramFileName));
    const auto metadata = test_machines::linuxMetadata("M", iso(), false);

    const auto first = linux(metadata);
    const QByteArray identifier = readFile(file(VMBundle::machineIdentifierFileName));
    // The stored bytes must parse again, since later builds read the identity from this file.
    EXPECT_TRUE(GenericMachineIdentifier::fromDataRepresentation(identifier));
    EXPECT_EQ(readFile(file(VMBundle::nvramFileName)), TestEngine::variableStoreContents());

    // The guest changed its EFI variables meanwhile: they must survive the next build.
    writeFile(file(VMBundle::nvramFileName), "variables the guest wrote");
    const auto second = linux(metadata);
    EXPECT_EQ(readFile(file(VMBundle::machineIdentifierFileName)), identifier);
    EXPECT_EQ(readFile(file(VMBundle::nvramFileName)), "variables the guest wrote");
    EXPECT_EQ(first.platform, second.platform);
    // Ties the identifier in the configuration to the bytes on disk. Comparing the two platforms
    // alone would not show that the file holds the same identity.
    EXPECT_EQ(std::get<GenericPlatform>(*second.platform).machineIdentifier.dataRepresentation(),
              identifier);
    // The decltype wraps the expected loader in the member's own type, so that both sides of the
    // comparison have one type. The store must be the file inside the bundle.
    EXPECT_EQ(second.bootLoader, (decltype(second.bootLoader)(EFIBootLoader{
                                     EFIVariableStore{bundle.fileURL(VMBundle::nvramFileName)}})));
}

TEST_F(ConfigurationBuilderTest, InstallerIsAttachedFirstAndReadOnlyOnlyWhileInstalling) {
    const StorageDevice disk{StorageDevice::Bus::virtioBlock, {bundle.diskURL(), false}};
    const StorageDevice installer{StorageDevice::Bus::usbMassStorage,
                                  {QUrl::fromLocalFile(iso()), true, true}};
    struct Case {
        bool needsInstall;
        std::optional<QString> path;
        std::vector<StorageDevice> expected;
    };
    const Case cases[] = {
        {true, iso(), {installer, disk}},
        {false, iso(), {disk}},
        {false, folder.filePath("gone.iso"), {disk}},
        {true, std::nullopt, {disk}},
    };
    for (const Case& c : cases) {
        const auto configuration =
            linux(madeHere(test_machines::linuxMetadata("M", c.path, c.needsInstall)));
        EXPECT_EQ(configuration.storageDevices, c.expected)
            << c.needsInstall << " " << c.path.value_or("none").toStdString();
    }
}

TEST_F(ConfigurationBuilderTest, LinuxDevicesIgnoreDensity) {
    auto metadata = test_machines::linuxMetadata("M", std::nullopt, false);
    // Differs from the 1280 by 720 that the metadata helper supplies, so a builder that ignored
    // the metadata would be noticed.
    metadata.displayWidthInPixels = 1920;
    metadata.displayHeightInPixels = 1080;
    const auto configuration = linux(metadata);
    EXPECT_EQ(configuration.networkDevices, std::vector<NetworkDevice>{NetworkDevice{}});
    EXPECT_EQ(configuration.graphicsDevices,
              (std::vector<GraphicsDevice>{VirtioGraphicsDevice{{GraphicsScanout{1920, 1080}}}}));
    EXPECT_EQ(configuration.audioDevices,
              (std::vector<SoundDevice>{SoundDevice{
                  {SoundStream{SoundStream::Direction::output, SoundStream::Sink::hostAudio}}}}));
    EXPECT_EQ(configuration.keyboards, std::vector<KeyboardDevice>{KeyboardDevice{}});
    EXPECT_EQ(configuration.pointingDevices, std::vector<PointingDevice>{PointingDevice{}});
    EXPECT_EQ(configuration.consoleDevices,
              (std::vector<ConsoleDevice>{
                  ConsoleDevice{{ConsolePort{"com.redhat.spice.0", SpiceAgentAttachment{true}}}}}));
    // One build validates exactly once. The ASSERT also keeps back() from being called on an empty
    // vector.
    ASSERT_EQ(engine.validatedConfigurations().size(), 1u);
    EXPECT_EQ(engine.validatedConfigurations().back(), configuration);

    metadata.pixelsPerInch = 218;
    // Equality of the two whole configurations also relies on the second build reusing the
    // identity files of the first; a fresh random identifier would make them differ. For macOS the
    // density does matter, as MacDevices shows.
    auto denser = linux(metadata);
    EXPECT_EQ(denser, configuration);
}

TEST_F(ConfigurationBuilderTest, LinuxFailuresAndWhatStaysBehind) {
    const VMMetadata installing =
        madeHere(test_machines::linuxMetadata("M", folder.filePath("gone.iso")));

    // The installer check comes after the identity files are made; they stay.
    EXPECT_EQ(failureOf([&] { linux(installing); }),
              "The installer media “" + folder.filePath("gone.iso") + "” could not be found.");
    EXPECT_TRUE(exists(VMBundle::machineIdentifierFileName));
    EXPECT_TRUE(exists(VMBundle::nvramFileName));
    EXPECT_TRUE(engine.validatedConfigurations().empty());

    // Garbage identity bytes: the sentence says how to recover, and the file is left as it is.
    writeFile(file(VMBundle::machineIdentifierFileName), "garbage");
    const auto ready = test_machines::linuxMetadata("M", std::nullopt, false);
    const QString recovery =
        " Reset the machine's firmware settings to start over with fresh ones.";
    EXPECT_EQ(failureOf([&] { linux(ready); }),
              "The machine identifier in “MachineIdentifier” can't be read." + recovery);
    EXPECT_EQ(readFile(file(VMBundle::machineIdentifierFileName)), "garbage");

    // Unreadable (a folder in its place): the file system's error, and the way out.
    QFile::remove(file(VMBundle::machineIdentifierFileName));
    QDir().mkpath(file(VMBundle::machineIdentifierFileName));
    const QString unreadable = failureOf([&] { linux(ready); });
    EXPECT_TRUE(unreadable.startsWith("The file “MachineIdentifier” can't be used"))
        << unreadable.toStdString();
    EXPECT_TRUE(unreadable.endsWith(recovery)) << unreadable.toStdString();
    QDir(file(VMBundle::machineIdentifierFileName)).removeRecursively();

    // The engine cannot make the variable store: its error unchanged, the identity stays.
    QFile::remove(file(VMBundle::nvramFileName));
    engine.createVariableStoreError = Error("Test", 1, "No variable store today.");
    EXPECT_EQ(failureOf([&] { linux(ready); }), "No variable store today.");
    EXPECT_TRUE(exists(VMBundle::machineIdentifierFileName));
    engine.createVariableStoreError.reset();

    // A disk the engine cannot attach: its error unchanged.
    engine.attachErrors = {{bundle.diskURL(), Error("Test", 2, "The disk is busy.")}};
    EXPECT_EQ(failureOf([&] { linux(ready); }), "The disk is busy.");
    engine.attachErrors.clear();

    // Validation failures carry the engine's sentence.
    engine.validationError = Error("Test", 3, "Too many things.");
    EXPECT_EQ(failureOf([&] { linux(ready); }),
              "The virtual machine configuration is invalid: Too many things.");
    engine.validationError.reset();
    EXPECT_EQ(failureOf([&] { linux(ready); }), "(no error)");
}

TEST_F(ConfigurationBuilderTest, ResettingFirmwareSettingsRebuildsWhatCannotBeUsed) {
    // Resetting takes a listing rather than a URL: the running-machine refusal names the machine
    // and the macOS refusal depends on the guest system, and both come from the metadata.
    const VMListing listing{bundle, test_machines::linuxMetadata("M", std::nullopt, false)};
    const QByteArray goodIdentifier = GenericMachineIdentifier().dataRepresentation();
    struct Case {
        const char* name;
        QByteArray identifier;
        bool keepsIdentifier;
    };
    // The variable store is replaced in both rows; the rows differ in the identifier. A readable
    // one must come back byte for byte, as a new one would give the guest another identity, while
    // "garbage" must not.
    const Case cases[] = {
        {"a readable identifier is the guest's identity and stays", goodIdentifier, true},
        {"an unreadable one is replaced", "garbage", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file(VMBundle::nvramFileName), "a store from another firmware");
        writeFile(file(VMBundle::machineIdentifierFileName), c.identifier);
        builder.resetFirmwareSettings(listing);
        EXPECT_EQ(readFile(file(VMBundle::nvramFileName)), TestEngine::variableStoreContents());
        const QByteArray identifier = readFile(file(VMBundle::machineIdentifierFileName));
        EXPECT_TRUE(GenericMachineIdentifier::fromDataRepresentation(identifier).has_value());
        EXPECT_EQ(identifier == c.identifier, c.keepsIdentifier);
        // In the second row this build would fail on the identifier if the reset had left it
        // alone.
        EXPECT_EQ(failureOf([&] { linux(listing.metadata); }), "(no error)");
    }

    // Not while the machine runs, and not for a macOS machine: nothing is touched.
    writeFile(file(VMBundle::nvramFileName), "kept");
    {
        // Holding the bundle's lock is what makes the machine count as running. The inner block
        // destroys the holder before the macOS case is tried.
        const auto running = BundleLock::tryAcquire(bundle.url);
        EXPECT_EQ(failureOf([&] { builder.resetFirmwareSettings(listing); }),
                  "The virtual machine “M” is running. Its firmware settings can be reset once it "
                  "has stopped.");
    }
    VMListing mac = listing;
    mac.metadata.guestOS = GuestOS::macOS;
    EXPECT_EQ(failureOf([&] { builder.resetFirmwareSettings(mac); }),
              "The firmware settings of a macOS virtual machine can't be reset.");
    // Checked once for both refusals: had either of them come after the rewriting, the marker
    // would be gone.
    EXPECT_EQ(readFile(file(VMBundle::nvramFileName)), "kept");
}

TEST_F(ConfigurationBuilderTest, ABundleReachesNoFileOutsideIt) {
    const QString outside = folder.filePath("outside");
    const auto link = [](const QString& target, const QString& at) { QFile::link(target, at); };
    const auto fifo = [](const QString& at) { ::mkfifo(QFile::encodeName(at).constData(), 0644); };
    const QString notRegular =
        "The file “%1” can't be used because it is a link or a special file, not a regular file.";
    // The identity file can be made afresh, so its sentence also says how.
    const QString identifierNotRegular =
        notRegular.arg(VMBundle::machineIdentifierFileName) +
        " Reset the machine's firmware settings to start over with fresh ones.";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::optional<QString> installer;
        QString failure;
    };
    const std::vector<Case> cases{
        {"identifier as a dangling link",
         [&] { link(outside, file(VMBundle::machineIdentifierFileName)); }, std::nullopt,
         identifierNotRegular},
        {"identifier as a FIFO", [&] { fifo(file(VMBundle::machineIdentifierFileName)); },
         std::nullopt, identifierNotRegular},
        {"identifier as an endless device",
         [&] { link("/dev/zero", file(VMBundle::machineIdentifierFileName)); }, std::nullopt,
         identifierNotRegular},
        {"disk as a link to a host file",
         [&] {
             writeFile(outside, "host file");
             QFile::remove(file(VMBundle::diskFileName));
             link(outside, file(VMBundle::diskFileName));
         },
         std::nullopt, notRegular.arg(VMBundle::diskFileName)},
        {"installer by a relative path", [] {}, QString("installer.iso"),
         "The installer “installer.iso” can't be used because its path is not absolute."},
        {"installer as a FIFO", [&] { fifo(folder.filePath("pipe.iso")); },
         folder.filePath("pipe.iso"),
         "The installer “pipe.iso” can't be used because it is neither a regular file nor a disk "
         "drive."},
        {"installer through a link", [&] { link(iso(), folder.filePath("link.iso")); },
         folder.filePath("link.iso"), "(no error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(bundle.path()).removeRecursively();
        SetUp();
        QFile::remove(outside);
        c.make();
        const auto metadata =
            madeHere(test_machines::linuxMetadata("M", c.installer, c.installer.has_value()));
        EXPECT_EQ(failureOf([&] { linux(metadata); }), c.failure);
        // Nothing was made or written through a link.
        if (!QString(c.what).startsWith("disk")) {
            EXPECT_FALSE(QFileInfo::exists(outside));
        }
        EXPECT_NE(readFile(outside), TestEngine::variableStoreContents());
    }
}

// Adds the platform files one by one and watches the complaint move on: the model, then whether
// the engine supports it, then the identifier. Unreadable bytes give the same sentence as a
// missing file.
TEST_F(ConfigurationBuilderTest, MacPlatformFilesAreCheckedInOrder) {
    const MacHardwareModel model("VirtualMac2,1");
    const MacMachineIdentifier identifier;
    const QString missingModel = "The virtual machine is missing a required file: HardwareModel.";
    const QString missingIdentifier =
        "The virtual machine is missing a required file: MachineIdentifier.";
    const auto load = [&] { return builder.loadMacPlatform(bundle.url); };

    // Nothing at all: the model is looked at first.
    EXPECT_EQ(failureOf(load), missingModel);
    writeFile(file(VMBundle::hardwareModelFileName), "garbage");
    EXPECT_EQ(failureOf(load), missingModel);
    writeFile(file(VMBundle::hardwareModelFileName), model.dataRepresentation());
    // The identifier is still missing at this point, so getting the support sentence shows that
    // support is checked first.
    engine.macHardwareSupported = false;
    EXPECT_EQ(failureOf(load), "This computer can't run the selected macOS configuration.");
    engine.macHardwareSupported = true;
    EXPECT_EQ(failureOf(load), missingIdentifier);
    writeFile(file(VMBundle::machineIdentifierFileName), "garbage");
    EXPECT_EQ(failureOf(load), missingIdentifier);
    writeFile(file(VMBundle::machineIdentifierFileName), identifier.dataRepresentation());

    // Auxiliary storage is opened without checking that it exists.
    EXPECT_FALSE(exists(VMBundle::auxiliaryStorageFileName));
    EXPECT_EQ(
        load(),
        (MacPlatform{model, identifier, {bundle.fileURL(VMBundle::auxiliaryStorageFileName)}}));
}

TEST_F(ConfigurationBuilderTest, MacDevices) {
    // Asks for an install from an existing image, which for Linux would add an installer device.
    // The storage check below expects the disk alone.
    auto metadata = test_machines::linuxMetadata("M", iso(), true);
    metadata.guestOS = GuestOS::macOS;
    metadata.pixelsPerInch = 218;
    const MacPlatform platform{MacHardwareModel("M"), MacMachineIdentifier(), {}};
    const auto configuration = builder.makeMacConfiguration(bundle.url, metadata, platform);
    EXPECT_EQ(configuration.platform, (decltype(configuration.platform)(platform)));
    EXPECT_EQ(configuration.bootLoader, (decltype(configuration.bootLoader)(MacOSBootLoader{})));
    // Here the density reaches the display as its third value. The 1280 by 720 comes from the
    // metadata helper.
    EXPECT_EQ(
        configuration.graphicsDevices,
        (std::vector<GraphicsDevice>{MacGraphicsDevice{{MacGraphicsDisplay{1280, 720, 218}}}}));
    EXPECT_EQ(
        configuration.storageDevices,
        (std::vector<StorageDevice>{{StorageDevice::Bus::virtioBlock, {bundle.diskURL(), false}}}))
        << "no installer device for macOS";
    EXPECT_EQ(configuration.networkDevices.size(), 1u);
    EXPECT_EQ(configuration.keyboards.size(), 1u);
    EXPECT_EQ(configuration.pointingDevices.size(), 1u);
    EXPECT_EQ(configuration.audioDevices.size(), 1u);
    EXPECT_TRUE(configuration.consoleDevices.empty());

    // With an empty reason the prefix still stands, including its trailing space.
    engine.validationError = Error("Test", 3, "");
    EXPECT_EQ(failureOf([&] { builder.makeMacConfiguration(bundle.url, metadata, platform); }),
              "The virtual machine configuration is invalid: ");
}

}  // namespace

TEST_F(ConfigurationBuilderTest, SharedFolderOnlyWhenChosenHereAndPresent) {
    const QString shared = folder.filePath("Shared, with=odd name");
    QDir().mkpath(shared);
    auto metadata = test_machines::linuxMetadata("Builder", std::nullopt, false);
    metadata.sharedFolder = SharedFolder{shared, true};

    EXPECT_EQ(
        failureOf([&] { linux(metadata); }),
        QStringLiteral("“Builder” would share the folder “%1”, which wasn't chosen for it on this "
                       "computer. To share it, choose it again in Edit (or with halvernctl edit "
                       "--share).")
            .arg(shared));

    local_choices::chooseSharedFolder(bundle.url, *metadata.sharedFolder);
    const auto configuration = linux(metadata);
    EXPECT_EQ(configuration.sharedDirectories,
              (std::vector<SharedDirectoryDevice>{{shared, "halvern", true}}));

    QDir(shared).removeRecursively();
    EXPECT_EQ(
        failureOf([&] { linux(metadata); }),
        QStringLiteral("The shared folder “%1” doesn't exist. Connect it or choose another folder "
                       "in Edit, then start again.")
            .arg(shared));

    metadata.sharedFolder = SharedFolder{QStringLiteral("relative/folder"), false};
    EXPECT_EQ(
        failureOf([&] { linux(metadata); }),
        "The shared folder “relative/folder” isn't a full path. Choose the folder again in Edit.");
}

// A downloaded Config.json names a host file as its installer and ports to open: neither
// reaches the guest or the host's ports until chosen here for this bundle.
TEST_F(ConfigurationBuilderTest, ABundlesOwnInstallerAndForwardsCountOnlyWhenChosenHere) {
    using P = PortForward::Protocol;
    const QString secret = folder.filePath("home/.ssh/id_ed25519");
    QDir().mkpath(QFileInfo(secret).path());
    writeFile(secret, "-----BEGIN OPENSSH PRIVATE KEY-----");
    const PortForward ssh{P::tcp, 2222, 22}, web{P::tcp, 80, 80}, alt{P::tcp, 8080, 8080},
        mdns{P::udp, 5353, 5353};
    auto metadata = test_machines::linuxMetadata("Downloaded", secret, true);
    metadata.portForwards = {ssh, web, alt, mdns};

    EXPECT_EQ(failureOf([&] { linux(metadata); }),
              QStringLiteral("“Downloaded” would start from the installer “%1”, which wasn't "
                             "chosen for it on this computer. To use it, choose it in Edit "
                             "(Installer ISO, Choose…) or with halvernctl edit NAME --iso PATH.")
                  .arg(secret));
    EXPECT_TRUE(engine.validatedConfigurations().empty());
    // Chosen for another machine, it still isn't this one's.
    const VMBundle other{QUrl::fromLocalFile(folder.filePath("Other.halvern"))};
    QDir().mkpath(other.path());
    local_choices::chooseInstaller(other.url, secret);
    local_choices::allowForwards(other.url, metadata.portForwards);
    EXPECT_NE(failureOf([&] { linux(metadata); }), "(no error)");

    // Without its installer the machine starts, its forwards closed.
    metadata.needsInstall = false;
    EXPECT_EQ(linux(metadata).networkDevices,
              (std::vector<NetworkDevice>{{NetworkDevice::Attachment::nat, {}}}));
    local_choices::allowForwards(bundle.url, {mdns, ssh});
    EXPECT_EQ(linux(metadata).networkDevices,
              (std::vector<NetworkDevice>{{NetworkDevice::Attachment::nat, {ssh, mdns}}}))
        << "the allowed ones, in the settings' order";

    metadata.needsInstall = true;
    metadata.installerMediaPath = iso();
    local_choices::chooseInstaller(bundle.url, iso());
    EXPECT_EQ(linux(metadata).storageDevices.front(),
              (StorageDevice{StorageDevice::Bus::usbMassStorage,
                             {QUrl::fromLocalFile(iso()), true, true}}));
}
