/*
 * Runs createLinuxMachine against a real VMLibrary in the fixture's temporary folder. A request
 * goes in and a listing comes out, which is compared with the library's list, with Config.json and
 * with the disk image. The tests of failed or interrupted creation look at the folder itself,
 * since a half-made machine must neither be listed nor hold its name. The last test needs no
 * folder and checks the default values.
 */
#include "library/LinuxMachineCreation.h"

#include "LibraryFixture.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

namespace {

class LinuxMachineCreationTest : public LibraryFixture {
protected:
    LinuxMachineRequest request(const QString& name) const {
        LinuxMachineRequest r;
        r.name = name;
        r.cpuCount = 2;
        r.memorySizeInBytes = 4 * bytesPerGB;
        r.diskSizeInBytes = 32 * bytesPerGB;
        r.resolution = machine_defaults::resolution();
        r.dynamicResolution = true;
        // The comma, the space and above all the quotes, which JSON has to escape, must come back
        // unchanged from Config.json.
        r.installerMediaPath = temp.filePath("debian, \"netinst\".iso");
        return r;
    }
};

TEST_F(LinuxMachineCreationTest, WritesSparseDiskAndSettingsThenLists) {
    VMLibrary library(rootURL());
    const VMListing listing = createLinuxMachine(library, request("Debian"));

    EXPECT_EQ(listing.bundle.path(), root + "/Debian.halvern");
    ASSERT_EQ(library.machines().size(), 1);
    EXPECT_EQ(library.machines().front(), listing);
    // The image has its full length while few blocks are allocated, so it consists of holes and
    // not of written zeros.
    EXPECT_EQ(listing.bundle.diskLogicalSize(), 32 * bytesPerGB);
    EXPECT_LT(*listing.bundle.diskAllocatedSize(), 1 * bytesPerGB);

    QFile config(root + "/Debian.halvern/Config.json");
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    // Parsed with Qt's own classes and not with readMetadata(), so a key changed in both the
    // writer and the reader is still noticed.
    const QJsonObject json = QJsonDocument::fromJson(config.readAll()).object();
    EXPECT_EQ(json["name"].toString(), "Debian");
    EXPECT_EQ(json["guestOS"].toString(), "linux");
    EXPECT_EQ(json["cpuCount"].toInteger(), 2);
    EXPECT_EQ(json["memorySizeInBytes"].toInteger(), 4 * qint64(bytesPerGB));
    EXPECT_EQ(json["displayWidthInPixels"].toInteger(), 1920);
    EXPECT_EQ(json["displayHeightInPixels"].toInteger(), 1080);
    EXPECT_EQ(json["pixelsPerInch"].toInteger(), 80);
    EXPECT_TRUE(json["needsInstall"].toBool());
    EXPECT_EQ(json["installerMediaPath"].toString(), temp.filePath("debian, \"netinst\".iso"));
    EXPECT_TRUE(json["dynamicResolution"].toBool());
}

TEST_F(LinuxMachineCreationTest, TakenNameGetsNumberedFolderButKeepsStoredName) {
    VMLibrary library(rootURL());
    createLinuxMachine(library, request(machine_defaults::name(GuestOS::linux)));
    const VMListing second =
        createLinuxMachine(library, request(machine_defaults::name(GuestOS::linux)));

    EXPECT_EQ(second.bundle.path(), root + "/Linux VM 2.halvern");
    EXPECT_EQ(second.metadata.name, "Linux VM");
    EXPECT_EQ(library.machines().size(), 2);
}

TEST_F(LinuxMachineCreationTest, FailureLeavesNothingThatTakesTheName) {
    VMLibrary library(rootURL());
    LinuxMachineRequest tooLarge = request("Big");
    // File offsets are signed, so no file can be this long and the request fails however much
    // space is free.
    tooLarge.diskSizeInBytes = std::numeric_limits<uint64_t>::max();

    EXPECT_THROW(createLinuxMachine(library, tooLarge), Error);
    EXPECT_EQ(bundleNames(), QStringList{});
    EXPECT_TRUE(library.machines().isEmpty());
    // A leftover Big.halvern would turn this path into "Big 2.halvern".
    EXPECT_EQ(createLinuxMachine(library, request("Big")).bundle.path(), root + "/Big.halvern");
}

TEST_F(LinuxMachineCreationTest, AKilledCreationIsSweptButALiveOneIsKept) {
    VMLibrary library(rootURL());
    // What a creation killed half-way leaves: its hidden folder, locked by nobody.
    QDir().mkpath(root + "/.halvern-creating-killed");
    QFile(root + "/.halvern-creating-killed/Disk.img").open(QIODevice::WriteOnly);

    bool sawLive = false;
    createLinuxMachine(library, request("Debian"));
    // The callback runs while the creation is still under way, so the reload() in it meets a live
    // draft without a second process.
    library.createBundle("Live", [&](const VMBundle& draft) {
        // A reload while another creation is under way leaves that one alone.
        library.reload();
        sawLive = QFileInfo::exists(draft.path());
        draft.writeMetadata(linuxMachine("Live"));
    });
    EXPECT_TRUE(sawLive);
    library.reload();
    // bundleNames() lists hidden entries too, so the killed creation's folder would show here if
    // it had stayed.
    EXPECT_EQ(bundleNames(), (QStringList{"Debian.halvern", "Live.halvern"}));
}

TEST_F(LinuxMachineCreationTest, FolderThatCannotBeCreatedThrowsItsSentence) {
    VMLibrary library(rootURL());
    // The library folder replaced by a plain file: no bundle can be made inside it.
    QDir(root).removeRecursively();
    QFile blocker(root);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    try {
        createLinuxMachine(library, request("Debian"));
        FAIL() << "created a machine inside a plain file";
    } catch (const Error& error) {
        // The words in brackets are the system's text for ENOTDIR: the parent of the new folder is
        // a file.
        EXPECT_EQ(error.localizedDescription().toStdString(),
                  "The folder “Debian.halvern” couldn't be created. (Not a directory)");
    }
}

TEST(MachineDefaults, ValuesForANewMachine) {
    EXPECT_EQ(machine_defaults::name(GuestOS::linux), "Linux VM");
    EXPECT_EQ(machine_defaults::name(GuestOS::macOS), "macOS VM");
    EXPECT_EQ(machine_defaults::resolution(),
              (DisplayResolution{1920, 1080, 80, QStringLiteral("Full HD (1080p)")}));
    EXPECT_EQ(machine_defaults::diskGB, 64);

    EXPECT_EQ(machine_defaults::cpuCount(2), 2);
    EXPECT_EQ(machine_defaults::cpuCount(64), 4);

    struct Case {
        std::vector<int64_t> choices;
        int64_t expected;
    };
    // The largest choice is taken while it is below 16, 16 is preferred to the larger 128, and an
    // empty list still gives 16.
    const std::vector<Case> memoryCases{
        {{1, 2, 4, 8}, 8},
        {{1, 2, 4, 8, 16, 32, 64, 128}, 16},
        {{}, 16},
    };
    for (const Case& c : memoryCases) EXPECT_EQ(machine_defaults::memoryGB(c.choices), c.expected);
}

}  // namespace
