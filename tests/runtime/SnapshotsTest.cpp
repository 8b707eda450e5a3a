/*
 * Drives VMSnapshots over a real machine bundle in a temporary folder, with the qemu tools making
 * and probing its disks. Many tests follow guest data: they write a byte pattern through whichever
 * disk is current, take, revert or remove snapshots, and read the pattern back. Others plant files
 * in the snapshots folder, hold the bundle's lock or write the manifest by hand, then check which
 * files remain or what error text comes out. The tests of leftovers share a second fixture, which
 * starts from one finished live snapshot with memory.
 */
#include "FailureOf.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "library/BundleLayout.h"
#include "library/SafeFile.h"
#include "runtime/BundleLock.h"
#include "runtime/VMSnapshots.h"
#include "runtime/engine/DiskImageFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

namespace {

using test_machines::qemuIo;

// gtest builds a new fixture for each test, so the bundle and its snapshots never carry over from
// one test to the next.
class SnapshotsTest : public ::testing::Test {
protected:
    // Writes to the same 64 KiB at 1 MiB each time, so the latest marker hides earlier ones and
    // tells which state the disk is in. 'A' becomes "write -P 65 1M 64k". A failed assertion here
    // leaves only this helper, not the test that called it.
    void writeMarker(char marker) {
        ASSERT_TRUE(
            qemuIo(snapshots.currentDisk(), QStringLiteral("write -P %1 1M 64k").arg(int(marker))));
    }
    // With -P, qemu-io compares what it reads with the pattern, so false means either other data
    // or a failed read.
    bool hasMarker(char marker) {
        return qemuIo(snapshots.currentDisk(),
                      QStringLiteral("read -P %1 1M 64k").arg(int(marker)));
    }
    // Lists hidden entries too, so a temporary file left behind shows up in comparisons. Folders
    // count by name alone: a change inside the snapshots folder isn't seen here.
    QStringList bundleFiles() const {
        QStringList files;
        QDir dir(listing.bundle.path());
        for (const QString& name :
             dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            files << name;
        return files;
    }
    /// A qcow2 layer at `path`, written to when `data`.
    static void makeLayer(const QString& path, bool data) {
        QProcess tool;
        tool.start("qemu-img", {"create", "-q", "-f", "qcow2", path, "64M"});
        tool.waitForFinished(60000);
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
        // Writing even 64 KiB makes the qcow2 file allocate space for guest data. Without it the
        // file holds only its own structures, which is the difference the sweep tests depend on.
        if (data) {
            ASSERT_TRUE(
                qemuIo({QUrl::fromLocalFile(path), false, false, DiskImageFormat::qcow2, {}},
                       "write -P 7 0 64k"));
        }
    }
    // Goes round VMSnapshots, so that a test can record a state that its own operations wouldn't
    // produce. The folder is made first because no snapshot need have been taken yet.
    void writeManifest(const QJsonObject& manifest) {
        QDir(listing.bundle.path()).mkpath(snapshotsFolderName);
        safe_file::write(listing.bundle.filePath(snapshotsFolderName),
                         VMSnapshots::manifestFileName, QJsonDocument(manifest).toJson());
    }

    // Declaration order matters: the listing is built inside this folder and the snapshots from
    // the listing's bundle. Destruction runs the other way, so the folder is deleted last.
    QTemporaryDir folder;
    VMListing listing =
        test_machines::makeMachine(folder.path(), test_machines::linuxMetadata("Snap"));
    VMSnapshots snapshots{listing.bundle};
};

// After the three takes, A lies in Disk.img, B and C in the overlays above it and D in the current
// one. Each later step removes or reverts to one of these states and checks that the others still
// read as they did.
TEST_F(SnapshotsTest, EachSnapshotKeepsItsDiskThroughRevertsAndDeletes) {
    writeMarker('A');
    const VMSnapshot first = snapshots.take("first");
    writeMarker('B');
    const VMSnapshot second = snapshots.take("second");
    writeMarker('C');
    const VMSnapshot third = snapshots.take("third");
    writeMarker('D');
    ASSERT_EQ(snapshots.list().size(), 3u);

    // The second snapshot sits in the middle of the chain, so its layer can't simply vanish: the
    // third snapshot and the current disk stand on it.
    snapshots.remove(second.identifier);
    EXPECT_TRUE(hasMarker('D')) << "the current state changed";
    // D belongs to no snapshot, so this revert gives it up.
    snapshots.revert(third.identifier);
    EXPECT_TRUE(hasMarker('C'));
    snapshots.revert(first.identifier);
    EXPECT_TRUE(hasMarker('A'));
    // Starts a second branch: E goes on top of the first snapshot's state, while the third still
    // descends from that same state.
    writeMarker('E');
    // The base both branches stand on: it stays until only one of them needs it.
    snapshots.remove(first.identifier);
    EXPECT_TRUE(hasMarker('E'));
    snapshots.revert(third.identifier);
    EXPECT_TRUE(hasMarker('C')) << "a revert to an older snapshot lost a newer one";

    // The current state came from this snapshot, so C must outlive it. With no snapshot left, the
    // layers must fold back into one raw, writable Disk.img, and the snapshots folder must go too.
    snapshots.remove(third.identifier);
    EXPECT_TRUE(hasMarker('C'));
    EXPECT_TRUE(snapshots.list().empty());
    EXPECT_EQ(bundleFiles(), QStringList({"Config.json", "Disk.img"}));
    EXPECT_EQ(snapshots.currentDisk().format, DiskImageFormat::raw);
    EXPECT_TRUE(snapshots.currentDisk().backing.empty());
    EXPECT_TRUE(QFileInfo(listing.bundle.filePath("Disk.img")).permissions() & QFile::WriteOwner);
}

// Two takes leave the current overlay on top of another overlay, which stands on Disk.img. The
// backing list runs from the nearest layer down to the base, so Disk.img comes last.
TEST_F(SnapshotsTest, TakingFreezesTheLayersUnderTheCurrentDisk) {
    snapshots.take("one");
    snapshots.take("two");
    const DiskImageAttachment disk = snapshots.currentDisk();
    EXPECT_EQ(disk.format, DiskImageFormat::qcow2);
    ASSERT_EQ(disk.backing.size(), 2u);
    EXPECT_EQ(disk.backing.back().url, listing.bundle.diskURL());
    // A program that knows nothing of the layers cannot write under them.
    const auto writable = [](const QUrl& url) {
        // Looks at the permission bits instead of trying to open the file, so the answer is the
        // same when the tests run as root, whom the bits wouldn't stop.
        return bool(QFileInfo(url.toLocalFile()).permissions() & QFile::WriteOwner);
    };
    for (const DiskImageLayer& layer : disk.backing)
        EXPECT_FALSE(writable(layer.url)) << layer.url.toLocalFile().toStdString();
    EXPECT_TRUE(writable(disk.url));
}

TEST_F(SnapshotsTest, RevertBringsBackFirmwareSettingsAndSettingsButKeepsTheName) {
    safe_file::write(listing.bundle.path(), VMBundle::nvramFileName, QByteArray(4096, 'a'));
    // An empty name is accepted, but the snapshot must come back with a name of its own.
    const VMSnapshot before = snapshots.take({});
    EXPECT_FALSE(before.name.isEmpty());

    safe_file::write(listing.bundle.path(), VMBundle::nvramFileName, QByteArray(4096, 'b'));
    VMMetadata changed = listing.metadata;
    // Has to differ from the count the fixture's metadata starts with, or the check after the
    // revert would prove nothing.
    changed.cpuCount = 2;
    changed.name = "Renamed";
    listing.bundle.writeMetadata(changed);

    snapshots.revert(before.identifier);
    EXPECT_EQ(listing.bundle.readFile(VMBundle::nvramFileName), QByteArray(4096, 'a'));
    const VMMetadata restored = listing.bundle.readMetadata();
    EXPECT_EQ(restored.cpuCount, listing.metadata.cpuCount);
    // The name is the exception: it keeps its present value while the other settings go back.
    EXPECT_EQ(restored.name, "Renamed");
}

// The absence of a firmware settings file is part of the saved state. The revert must therefore
// delete the file written since, not just skip restoring one.
TEST_F(SnapshotsTest, ASnapshotTakenBeforeTheFirstStartRevertsToFreshFirmwareSettings) {
    const VMSnapshot unstarted = snapshots.take("new");
    safe_file::write(listing.bundle.path(), VMBundle::nvramFileName, QByteArray(4096, 'x'));
    snapshots.revert(unstarted.identifier);
    EXPECT_FALSE(QFile::exists(listing.bundle.filePath(VMBundle::nvramFileName)));
}

// A live snapshot has two steps: prepareLive makes the overlay and records it, then completeLive
// marks the memory as saved, or abandon undoes the first step.
TEST_F(SnapshotsTest, ALiveSnapshotIsRecordedBeforeTheMachineWritesItsOverlay) {
    writeMarker('A');
    const QStringList before = bundleFiles();
    const VMSnapshots::Pending failed = snapshots.prepareLive("failed");
    snapshots.abandon(failed);
    EXPECT_EQ(bundleFiles(), before);
    EXPECT_EQ(snapshots.currentDisk().url, listing.bundle.diskURL());

    // The true asks for the machine's memory as well, which stays unmarked until completeLive.
    const VMSnapshots::Pending pending = snapshots.prepareLive("live", true);
    // Whatever ends the program from here on, the next start runs on what the machine wrote.
    EXPECT_EQ(snapshots.currentDisk().url, pending.overlay.url);
    ASSERT_EQ(snapshots.list().size(), 1u);
    EXPECT_FALSE(snapshots.list().front().includesMemory) << "the memory isn't saved yet";
    // Plays the part of the machine saving its memory, which has to be in place before
    // completeLive.
    safe_file::write(listing.bundle.filePath(snapshotsFolderName),
                     QFileInfo(snapshots.savedStatePath(pending.snapshot)).fileName(), "state");
    snapshots.completeLive(pending);
    EXPECT_TRUE(snapshots.list().front().includesMemory);
    writeMarker('B');
    EXPECT_TRUE(snapshots.leftovers().isEmpty()) << snapshots.leftovers().join(", ").toStdString();
}

/// Files as killed snapshot work leaves them, beside those a snapshot with memory keeps.
class SnapshotLeftoversTest : public SnapshotsTest {
protected:
    // Firmware settings are written first so that the snapshot has some to keep. The sweep tests
    // then start with a referenced layer, settings and saved memory that must all survive.
    void SetUp() override {
        safe_file::write(listing.bundle.path(), VMBundle::nvramFileName, QByteArray(4096, 'n'));
        const VMSnapshots::Pending pending = snapshots.prepareLive("kept", true);
        kept = pending.snapshot.identifier;
        safe_file::write(snapshotsFolder(), kept + ".SavedState", "state");
        snapshots.completeLive(pending);
    }
    QString snapshotsFolder() const { return listing.bundle.filePath(snapshotsFolderName); }
    // System entries are included so that a link is listed even if its target is gone. Sorting by
    // name with case counted gives the order of QStringList::sort, which the expected lists use.
    QStringList snapshotFiles() const {
        return QDir(snapshotsFolder())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDir::Name);
    }
    void plant(const QString& name, const QByteArray& data = "x") {
        safe_file::write(snapshotsFolder(), name, data);
    }
    QString kept;
    // Has the form of a snapshot's identifier, but the manifest doesn't mention it.
    const QString stranger = "4c1d9e7a-5b3f-4e2a-8d6c-9f0e1a2b3c4d";
};

TEST_F(SnapshotLeftoversTest, TheSweepRemovesOnlyOurFilesThatNothingReferences) {
    const QStringList before = snapshotFiles();
    // The second entry carries the kept snapshot's identifier: a partial save is a leftover even
    // when the finished one beside it is in use.
    QStringList strays{".Snapshots.json.halvern-new-1x2y3z",
                       kept + ".SavedState.partial",
                       stranger + ".Config.json",
                       stranger + ".NVRAM",
                       stranger + ".SavedState",
                       stranger + ".SavedState.partial"};
    for (const QString& name : strays) plant(name);
    // This layer holds data and is still swept, because a readable manifest proves that nothing
    // refers to it.
    makeLayer(snapshotsFolder() + "/" + stranger + ".qcow2", true);
    strays << stranger + ".qcow2";
    strays.sort();
    // Names of the user's, and what is no regular file: never the sweep's.
    const QString outside = folder.filePath("outside.qcow2");
    QFile(outside).open(QIODevice::WriteOnly);
    // The link and the subfolder below have names the sweep would otherwise match, so only their
    // kind of file protects them.
    const QString link = "5c1d9e7a-5b3f-4e2a-8d6c-9f0e1a2b3c4d.qcow2";
    ASSERT_TRUE(QFile::link(outside, snapshotsFolder() + "/" + link));
    const QString subfolder = "6c1d9e7a-5b3f-4e2a-8d6c-9f0e1a2b3c4d.NVRAM";
    QDir(snapshotsFolder()).mkdir(subfolder);
    // Near misses of the pattern: a free name, an identifier in capitals and a further suffix.
    const QStringList users{"notes.txt", stranger.toUpper() + ".qcow2", stranger + ".qcow2.bak"};
    for (const QString& name : users) plant(name);
    const QStringList planted = snapshotFiles();

    // Only reports: the planted files are all still there in the check that follows.
    EXPECT_EQ(snapshots.leftovers(), strays);
    {
        // Held just for this block, so the sweep after it finds the lock free.
        const auto running = BundleLock::tryAcquire(listing.bundle.url);
        ASSERT_TRUE(running);
        snapshots.sweep();
        EXPECT_EQ(snapshotFiles(), planted) << "swept while another held the lock";
    }
    snapshots.sweep();
    QStringList expected = before + users;
    expected << link << subfolder;
    expected.sort();
    EXPECT_EQ(snapshotFiles(), expected);
    // Neither the link nor the file it points to may be touched.
    EXPECT_TRUE(QFile::exists(outside));
    ASSERT_EQ(snapshots.list().size(), 1u);
    EXPECT_TRUE(snapshots.list().front().includesMemory);
}

TEST_F(SnapshotLeftoversTest, TheSweepFinishesWhatAKilledOperationLeft) {
    // Killed after the manifest was written, before the layer under the new one was frozen.
    const DiskImageAttachment disk = snapshots.currentDisk();
    ASSERT_EQ(disk.backing.size(), 1u);
    ::chmod(QFile::encodeName(disk.backing.front().url.toLocalFile()).constData(), 0644);
    // The base was made writable just above, so this sweep has to freeze it again, yet leave the
    // current overlay writable.
    snapshots.sweep();
    EXPECT_FALSE(QFileInfo(disk.backing.front().url.toLocalFile()).permissions() &
                 QFile::WriteOwner);
    EXPECT_TRUE(QFileInfo(disk.url.toLocalFile()).permissions() & QFile::WriteOwner);
}

TEST_F(SnapshotsTest, WithoutAReadableManifestOnlyLayersWithoutDataAreSwept) {
    const QString snapshotsFolder = listing.bundle.filePath(snapshotsFolderName);
    const QString layer = "7c1d9e7a-5b3f-4e2a-8d6c-9f0e1a2b3c4d.qcow2";
    struct Case {
        const char* what;
        // nullopt means no manifest file at all, which is a different case from one that can't be
        // parsed.
        std::optional<QByteArray> manifest;
        bool data;
        bool swept;
    };
    // An empty layer goes only if the manifest is missing. A damaged one might have named the
    // layer, so there even an empty layer stays.
    const std::vector<Case> cases{
        {"a first take killed before its manifest", std::nullopt, false, true},
        {"a layer with data and no manifest", std::nullopt, true, false},
        {"a damaged manifest", QByteArray("{"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left, since the cases share one bundle.
        QDir(snapshotsFolder).removeRecursively();
        QDir().mkpath(snapshotsFolder);
        makeLayer(snapshotsFolder + "/" + layer, c.data);
        if (c.manifest)
            safe_file::write(snapshotsFolder, VMSnapshots::manifestFileName, *c.manifest);
        snapshots.sweep();
        EXPECT_EQ(QFile::exists(snapshotsFolder + "/" + layer), !c.swept);
        if (c.swept) {
            // The emptied snapshots folder goes as well.
            EXPECT_EQ(bundleFiles(), QStringList({"Config.json", "Disk.img"}));
        }
    }
}

TEST_F(SnapshotsTest, NothingChangesWhileTheMachineRuns) {
    const VMSnapshot snapshot = snapshots.take("one");
    // Holding the lock stands in for a running machine. It must keep out operations even from the
    // process that holds it.
    const auto running = BundleLock::tryAcquire(listing.bundle.url);
    ASSERT_TRUE(running);
    const QStringList before = bundleFiles();
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { snapshots.take("two"); }, [&] { snapshots.revert(snapshot.identifier); },
             [&] { snapshots.remove(snapshot.identifier); }}) {
        // An action that wrongly succeeds yields "(no error)", which lacks the word and so fails
        // here too.
        EXPECT_TRUE(failureOf(action).contains("running"));
    }
    EXPECT_EQ(bundleFiles(), before);
    EXPECT_EQ(snapshots.list().size(), 1u);
}

TEST_F(SnapshotsTest, ASuspendedMachinesDiskStaysAsItsSavedGuestLeftIt) {
    const VMSnapshot snapshot = snapshots.take("one");
    // The saved state file alone marks the machine as suspended; no lock is held here.
    safe_file::write(listing.bundle.path(), VMBundle::savedStateFileName, "state");
    const QStringList before = bundleFiles();
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { snapshots.take("two"); }, [&] { snapshots.revert(snapshot.identifier); },
             [&] { snapshots.remove(snapshot.identifier); }}) {
        EXPECT_TRUE(failureOf(action).contains("suspended"));
    }
    EXPECT_EQ(bundleFiles(), before);
}

TEST_F(SnapshotsTest, ADescriptionThatLeadsOutsideTheBundleIsRefused) {
    const QString layer = "0b4f5c9e-2d6a-4b61-9a51-0f1e2d3c4b5a.qcow2";
    const QString other = "1b4f5c9e-2d6a-4b61-9a51-0f1e2d3c4b5a.qcow2";
    // Its layer is Disk.img, so it clashes with a manifest whose current disk is also Disk.img:
    // the machine would write into the snapshot.
    const QJsonObject snapshot{{"identifier", "2b4f5c9e-2d6a-4b61-9a51-0f1e2d3c4b5a"},
                               {"name", "x"},
                               {"date", "2026-01-01T00:00:00.000Z"},
                               {"layer", "Disk.img"}};
    const auto layers = [](QString file, QString parent) {
        return QJsonArray{QJsonObject{{"file", file}, {"parent", parent}}};
    };
    struct Case {
        const char* what;
        QJsonObject manifest;
    };
    // Each manifest breaks one rule: names must stay inside the bundle, whether for the current
    // disk, a layer or a parent; parents must not form a circle; and a snapshot can't share the
    // disk being written.
    const std::vector<Case> cases{
        {"current outside",
         {{"current", "../../../etc/passwd"}, {"snapshots", QJsonArray{snapshot}}}},
        {"layer path", {{"current", "../x.qcow2"}, {"layers", layers("../x.qcow2", "Disk.img")}}},
        {"parent outside", {{"current", layer}, {"layers", layers(layer, "/etc/passwd")}}},
        {"loop",
         {{"current", layer},
          {"layers", QJsonArray{QJsonObject{{"file", layer}, {"parent", other}},
                                QJsonObject{{"file", other}, {"parent", layer}}}}}},
        {"snapshot on the running disk",
         {{"current", "Disk.img"}, {"snapshots", QJsonArray{snapshot}}}},
        {"not JSON", {}},
    };
    for (const Case& c : cases) {
        // The empty object is a marker for text that isn't JSON, which a QJsonObject can't
        // express.
        if (c.manifest.isEmpty()) {
            QDir(listing.bundle.path()).mkpath(snapshotsFolderName);
            safe_file::write(listing.bundle.filePath(snapshotsFolderName),
                             VMSnapshots::manifestFileName, "{");
        } else {
            writeManifest(c.manifest);
        }
        // Both reading the current disk and taking a snapshot must refuse, so a damaged
        // description is neither followed nor built upon.
        EXPECT_TRUE(failureOf([&] { snapshots.currentDisk(); }).contains("damaged")) << c.what;
        EXPECT_TRUE(failureOf([&] { snapshots.take("y"); }).contains("damaged")) << c.what;
    }
}

TEST_F(SnapshotsTest, ALayerKeepingItsDataInAnotherFileIsRefused) {
    const QString outside = folder.filePath("secret");
    QFile(outside).open(QIODevice::WriteOnly);
    // 64 << 20 bytes is the 64M given to qemu-img below.
    QFile(outside).resize(64 << 20);
    snapshots.take("one");
    const DiskImageAttachment disk = snapshots.currentDisk();
    const QString top = disk.url.toLocalFile();
    // The layer is replaced under the same name, so the manifest and the attachment read earlier
    // still fit. Only looking into the file itself can show that its data lies elsewhere.
    QFile::remove(top);
    QProcess tool;
    tool.start("qemu-img", {"create", "-q", "-f", "qcow2", "-o",
                            "data_file=" + outside + ",data_file_raw=on", top, "64M"});
    tool.waitForFinished(60000);
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_TRUE(failureOf([&] { checkDiskImageOpenable(disk); }).contains("damaged"));
}

}  // namespace
