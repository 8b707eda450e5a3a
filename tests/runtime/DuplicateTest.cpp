#include "FailureOf.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "library/SafeFile.h"
#include "library/SavedStateRecords.h"
#include "library/VMLibrary.h"
#include "runtime/MachineDuplicate.h"
#include "runtime/VMSnapshots.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QJsonObject node(const DiskImageLayer& layer) {
    return QJsonObject{
        {"driver", layer.format == DiskImageFormat::raw ? "raw" : "qcow2"},
        {"file", QJsonObject{{"driver", "file"}, {"filename", layer.url.toLocalFile()}}}};
}

// Builds the JSON description of the disk from the bottom layer up, which is why the backing list
// is walked in reverse. With a backing list of S2, S1, first S1 is wrapped, then S2 with S1 below
// it, and last the current disk with S2 below it. Raw layers get no backing entry, as the raw
// format has none.
bool qemuIo(const VMBundle& bundle, const QString& command) {
    const DiskImageAttachment disk = VMSnapshots(bundle).currentDisk();
    QJsonValue below = QJsonValue::Null;
    for (auto it = disk.backing.rbegin(); it != disk.backing.rend(); ++it) {
        QJsonObject layer = node(*it);
        // For the lowest layer this is JSON null, which tells QEMU to open no backing file instead
        // of following one named in the image.
        if (it->format == DiskImageFormat::qcow2) layer.insert("backing", below);
        below = layer;
    }
    QJsonObject top = node({disk.url, disk.format});
    if (disk.format == DiskImageFormat::qcow2) top.insert("backing", below);
    QProcess io;
    io.start("qemu-io",
             {"-c", command, "json:" + QJsonDocument(top).toJson(QJsonDocument::Compact)});
    io.waitForFinished(60000);
    // A pattern that doesn't match is reported in the output, so the text is searched as well as
    // the exit code.
    return io.exitCode() == 0 && !io.readAllStandardOutput().contains("failed");
}

// The marker goes out as a number, since -P takes a byte value: 'A' is sent as 65.
bool write(const VMBundle& bundle, char marker, const char* at = "1M") {
    return qemuIo(bundle, QStringLiteral("write -P %1 %2 64k").arg(int(marker)).arg(at));
}
bool has(const VMBundle& bundle, char marker, const char* at = "1M") {
    return qemuIo(bundle, QStringLiteral("read -P %1 %2 64k").arg(int(marker)).arg(at));
}

TEST(DuplicateName, TheFirstFreeCopyName) {
    struct Case {
        QString name;
        QStringList taken;
        QString expected;
    };
    // Taken names are compared without regard to case, so "debian COPY" blocks "Debian copy" and
    // the result is "Debian copy 2". A name that already ends in "copy" is treated like any other
    // and gets another "copy".
    for (const Case& c :
         std::vector<Case>{{"Debian", {"Debian"}, "Debian copy"},
                           {"Debian", {"Debian", "debian COPY"}, "Debian copy 2"},
                           {"Debian", {"Debian copy", "Debian copy 2"}, "Debian copy 3"},
                           {"Debian copy", {"Debian copy"}, "Debian copy copy"}}) {
        EXPECT_EQ(machine_duplicate::nameFor(c.name, c.taken), c.expected)
            << c.expected.toStdString();
    }
}

class DuplicateTest : public ::testing::Test {
protected:
    // Known bytes for the firmware file and the identifier: a duplicate must carry over the first
    // and replace the second.
    void SetUp() override {
        safe_file::write(original.bundle.path(), VMBundle::nvramFileName, QByteArray(8192, 'n'));
        safe_file::write(original.bundle.path(), VMBundle::machineIdentifierFileName,
                         "5f0a3c1e-8b7d-4e2a-9c6b-1d2e3f4a5b6c");
    }
    // Hidden folders are listed too, so a leftover draft can't escape the before and after
    // comparison.
    QStringList folders() const {
        return QDir(folder.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QTemporaryDir folder;
    // The disk is 256 MiB long, which leaves room for the marker at 200M.
    VMListing original = test_machines::makeMachine(
        folder.path(), test_machines::linuxMetadata("Original"), uint64_t{256} << 20);
    VMLibrary library{QUrl::fromLocalFile(folder.path())};
};

TEST_F(DuplicateTest, ACopyIsSparseAndAMachineOfItsOwn) {
    ASSERT_TRUE(write(original.bundle, 'A'));
    ASSERT_TRUE(write(original.bundle, 'Z', "200M"));
    const VMSnapshot snapshot = VMSnapshots(original.bundle).take("before");
    ASSERT_TRUE(write(original.bundle, 'B'));
    // What a killed snapshot left stays behind.
    const QString stray = "4c1d9e7a-5b3f-4e2a-8d6c-9f0e1a2b3c4d.Config.json";
    safe_file::write(original.bundle.filePath("Snapshots"), stray, "{}");

    const VMBundle copy = library.createBundle("Original copy", [&](const VMBundle& draft) {
        machine_duplicate::copyMachine(original.bundle, draft, "Original copy");
    });
    EXPECT_EQ(copy.readMetadata().name, "Original copy");
    EXPECT_EQ(copy.readFile(VMBundle::nvramFileName), QByteArray(8192, 'n'));
    EXPECT_NE(copy.readFile(VMBundle::machineIdentifierFileName),
              original.bundle.readFile(VMBundle::machineIdentifierFileName));
    EXPECT_EQ(copy.diskLogicalSize(), original.bundle.diskLogicalSize());
    EXPECT_LT(*copy.diskAllocatedSize(), uint64_t{16} << 20) << "the holes were written out";
    EXPECT_TRUE(has(copy, 'B'));
    EXPECT_TRUE(has(copy, 'Z', "200M"));
    EXPECT_FALSE(QFile::exists(copy.filePath("Snapshots/" + stray)));
    EXPECT_TRUE(QFile::exists(copy.filePath("Snapshots/Snapshots.json")));

    // The snapshots came along and belong to the copy alone.
    VMSnapshots(copy).revert(snapshot.identifier);
    EXPECT_TRUE(has(copy, 'A'));
    EXPECT_TRUE(has(original.bundle, 'B'));
}

// A copy is a new file: only Halvern's own record of it lets the copy's snapshot memory resume.
TEST_F(DuplicateTest, ACopyKeepsASnapshotsMemoryResumableOnlyWhenThisComputerWroteIt) {
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "written here" : "from elsewhere");
        const VMListing source = test_machines::makeMachine(
            folder.path(), test_machines::linuxMetadata(recorded ? "Ours" : "Theirs"),
            uint64_t{64} << 20);
        VMSnapshots snapshots(source.bundle);
        const VMSnapshots::Pending pending = snapshots.prepareLive("Memory", true);
        const QString state = snapshots.savedStatePath(pending.snapshot);
        safe_file::write(QFileInfo(state).path(), QFileInfo(state).fileName(), "memory");
        if (recorded) {
            const FileDescriptor written =
                safe_file::open(QFileInfo(state).path(), QFileInfo(state).fileName(), true);
            saved_state_records::record(written.get());
        }
        snapshots.completeLive(pending);

        const QString name = source.metadata.name + " copy";
        const VMBundle copy = library.createBundle(name, [&](const VMBundle& draft) {
            machine_duplicate::copyMachine(source.bundle, draft, name);
        });
        if (recorded) {
            VMSnapshots(copy).revert(pending.snapshot.identifier);
            EXPECT_TRUE(copy.openSavedState().isValid());
        } else {
            EXPECT_TRUE(failureOf([&] {
                            VMSnapshots(copy).revert(pending.snapshot.identifier);
                        }).contains("was not made on this computer"));
            EXPECT_FALSE(copy.hasSavedState());
        }
    }
}

TEST_F(DuplicateTest, ACancelledCopyLeavesNothing) {
    ASSERT_TRUE(write(original.bundle, 'A'));
    const QStringList before = folders();
    int calls = 0;
    const QString failure = failureOf([&] {
        library.createBundle("Original copy", [&](const VMBundle& draft) {
            // The callback lets the copy go on at its first call (1 < 2) and cancels at the
            // second, so the copying is already under way. The attempt below cancels at the first
            // call.
            machine_duplicate::copyMachine(original.bundle, draft, "Original copy",
                                           [&](uint64_t, uint64_t) { return ++calls < 2; });
        });
    });
    try {
        library.createBundle("X", [&](const VMBundle& draft) {
            machine_duplicate::copyMachine(original.bundle, draft, "X",
                                           [](uint64_t, uint64_t) { return false; });
        });
        ADD_FAILURE() << "not cancelled";
    } catch (const Error& error) {
        EXPECT_TRUE(machine_duplicate::isCancellation(error));
    }
    EXPECT_EQ(failure, "The copy was cancelled.");
    EXPECT_EQ(folders(), before);
}

TEST_F(DuplicateTest, ALinkedCloneSharesTheFrozenDiskAndNeitherSideSeesTheOthersWrites) {
    ASSERT_TRUE(write(original.bundle, 'A'));
    const VMSnapshot older = VMSnapshots(original.bundle).take("older");
    const VMBundle clone = library.createBundle("Clone", [&](const VMBundle& draft) {
        machine_duplicate::linkMachine(original.bundle, draft, "Clone");
    });
    EXPECT_TRUE(has(clone, 'A'));
    // The clone may use at most 1 MiB more than the original, whose data it shares.
    EXPECT_LT(*clone.diskAllocatedSize(), *original.bundle.diskAllocatedSize() + (1u << 20));
    EXPECT_TRUE(VMSnapshots(clone).list().empty());
    EXPECT_NE(clone.readFile(VMBundle::machineIdentifierFileName),
              original.bundle.readFile(VMBundle::machineIdentifierFileName));

    // Both sides now write over the same 64 KiB that held the shared 'A'.
    ASSERT_TRUE(write(clone, 'C'));
    ASSERT_TRUE(write(original.bundle, 'O'));
    EXPECT_TRUE(has(clone, 'C'));
    EXPECT_TRUE(has(original.bundle, 'O'));

    // Deleting the original's snapshot merges nothing into what the clone reads.
    VMSnapshots(original.bundle).remove(older.identifier);
    EXPECT_TRUE(has(original.bundle, 'O'));
    EXPECT_TRUE(has(clone, 'C'));
    VMSnapshots(clone).take("mine");
    // Written after the clone's own snapshot, so the revert has to discard it and show 'C' again.
    ASSERT_TRUE(write(clone, 'D'));
    VMSnapshots(clone).revert(VMSnapshots(clone).list().front().identifier);
    EXPECT_TRUE(has(clone, 'C'));

    // Once the original is gone, the clone's layers are its own and merge away.
    library.deletePermanently(original);
    VMSnapshots(clone).remove(VMSnapshots(clone).list().front().identifier);
    EXPECT_TRUE(has(clone, 'C'));
    // Only the four plain files may remain: the shared layers and the snapshot's files must have
    // been merged into the disk or deleted.
    EXPECT_EQ(QDir(clone.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{"Config.json", "Disk.img", "MachineIdentifier", "NVRAM"}));
}

}  // namespace
