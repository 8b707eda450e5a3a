#include "LibraryFixture.h"

#include <QSaveFile>

#include <sys/stat.h>

using VMBundleTest = LibraryFixture;

TEST_F(VMBundleTest, DiskImageIsSparseAtFullSize) {
    VMBundle bundle{QUrl::fromLocalFile(root + "/Sparse.halvern")};
    bundle.createDirectory();
    EXPECT_FALSE(bundle.diskLogicalSize().has_value());
    EXPECT_FALSE(bundle.diskAllocatedSize().has_value());

    bundle.createDiskImage(64 * bytesPerGB);
    EXPECT_EQ(bundle.diskLogicalSize(), std::optional<uint64_t>(68'719'476'736));
    ASSERT_TRUE(bundle.diskAllocatedSize().has_value());
    EXPECT_LT(*bundle.diskAllocatedSize(), uint64_t{1} << 20);

    // Creating again replaces the image, and the sizes are read fresh.
    bundle.createDiskImage(1 * bytesPerGB);
    EXPECT_EQ(bundle.diskLogicalSize(), std::optional<uint64_t>(bytesPerGB));
}

TEST_F(VMBundleTest, DiskImageThatCannotBeCreatedIsADiskCreationFailure) {
    VMBundle missing{QUrl::fromLocalFile(root + "/Nowhere.halvern")};
    try {
        missing.createDiskImage(bytesPerGB);
        FAIL() << "expected a failure";
    } catch (const VMError& error) {
        EXPECT_EQ(error.kind(), VMError::Kind::diskCreationFailed);
    }
}

TEST_F(VMBundleTest, WriteReplacesConfigAtomically) {
    const VMBundle bundle = writeBundle("Atomic.halvern", linuxMachine("First"));
    // A write that dies before commit (as a crash would) leaves the old file whole.
    {
        QSaveFile torn(bundle.filePath("Config.json"));
        ASSERT_TRUE(torn.open(QIODevice::WriteOnly));
        torn.write("{\"name\": \"tor");
    }  // destroyed without commit()
    EXPECT_EQ(bundle.readMetadata().name, "First");

    bundle.writeMetadata(linuxMachine("Second"));
    EXPECT_EQ(bundle.readMetadata().name, "Second");
    EXPECT_EQ(QDir(bundle.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Config.json"});
}

TEST_F(VMBundleTest, WriteIntoAMissingBundleThrows) {
    VMBundle gone{QUrl::fromLocalFile(root + "/Gone.halvern")};
    EXPECT_THROW(gone.writeMetadata(linuxMachine("x")), Error);
    EXPECT_THROW(gone.readMetadata(), Error);
}

TEST_F(VMBundleTest, CreateDirectoryOverAFileThrows) {
    QDir().mkpath(root);
    QFile file(root + "/Blocked.halvern");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_THROW((VMBundle{QUrl::fromLocalFile(root + "/Blocked.halvern/inner")}.createDirectory()), Error);
}
