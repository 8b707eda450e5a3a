/*
 * Checks VMBundle on real files: the disk image, reading and writing Config.json, and the refusal
 * of links and special files. The tests put a bundle into a known state on disk, call it, and
 * compare the error and what the folder then holds. A failed write must leave the earlier settings
 * whole and no temporary file beside them. FileSizeLimit changes the whole process, so it may be
 * held only around the write under test.
 */
#include "FailureOf.h"
#include "LibraryFixture.h"

#include <QSaveFile>

#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <functional>

using VMBundleTest = LibraryFixture;

TEST_F(VMBundleTest, DiskImageIsSparseAtFullSize) {
    VMBundle bundle{QUrl::fromLocalFile(root + "/Sparse.halvern")};
    bundle.createDirectory();
    EXPECT_FALSE(bundle.diskLogicalSize().has_value());
    EXPECT_FALSE(bundle.diskAllocatedSize().has_value());

    bundle.createDiskImage(64 * bytesPerGB);
    // 64 × 1,073,741,824 bytes, written out so that the check does not rest on bytesPerGB.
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
        // No createDirectory() came first, so the image has no folder to go into and the system
        // reports ENOENT.
        missing.createDiskImage(bytesPerGB);
        FAIL() << "expected a failure";
    } catch (const VMError& error) {
        EXPECT_EQ(error.kind(), VMError::Kind::diskCreationFailed);
        EXPECT_EQ(error.localizedDescription(),
                  "Failed to create the virtual machine's disk image. (No such file or directory)");
    }
}

TEST_F(VMBundleTest, WriteReplacesConfigAtomically) {
    const VMBundle bundle = writeBundle("Atomic.halvern", linuxMachine("First"));
    // A write that dies before commit (as a crash would) leaves the old file whole.
    {
        // QSaveFile writes to a temporary file and renames it over Config.json only in commit();
        // destroying it before that discards the new contents.
        QSaveFile torn(bundle.filePath("Config.json"));
        ASSERT_TRUE(torn.open(QIODevice::WriteOnly));
        torn.write("{\"name\": \"tor");
    }  // destroyed without commit()
    EXPECT_EQ(bundle.readMetadata().name, "First");

    bundle.writeMetadata(linuxMachine("Second"));
    EXPECT_EQ(bundle.readMetadata().name, "Second");
    EXPECT_EQ(QDir(bundle.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"Config.json"});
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
    // A file in the middle of the path stops root as well, which a folder without write permission
    // would not.
    EXPECT_THROW((VMBundle{QUrl::fromLocalFile(root + "/Blocked.halvern/inner")}.createDirectory()),
                 Error);
}

namespace {

/// Lowers this process's file-size limit for the duration: a write beyond it fails with EFBIG,
/// as deterministically as a full disk fails with ENOSPC, and without needing a small volume.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // By default SIGXFSZ ends the process; only when it is ignored does the write return
        // EFBIG.
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is restored before the signal handler, so that no write can meet the low limit
    // while SIGXFSZ has its default action again.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
};

// A file that cannot be opened reads as an empty string, so a lost Config.json shows as a
// difference from the earlier contents.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

TEST_F(VMBundleTest, AWriteThatFailsKeepsTheOldFileAndSaysSo) {
    const VMBundle bundle = writeBundle("Small.halvern", linuxMachine("Small"));
    const QString before = readAll(bundle.filePath("Config.json"));
    VMMetadata edited = linuxMachine("Small");
    edited.cpuCount = 3;
    // Limits below and at the middle of the new contents: nothing and a part of it written.
    for (const rlim_t limit : {rlim_t(0), rlim_t(edited.encodeJSON().size() / 2)}) {
        SCOPED_TRACE(limit);
        QString failure;
        {
            // The block ends the limit before the checks run; with 0 bytes allowed, not even a
            // failure message could be written to a log file.
            const FileSizeLimit full(limit);
            failure = failureOf([&] { bundle.writeMetadata(edited); });
        }
        EXPECT_EQ(failure,
                  "The file “Config.json” couldn't be saved in the folder “Small.halvern”. "
                  "(File too large)");
        EXPECT_EQ(readAll(bundle.filePath("Config.json")), before);
        EXPECT_EQ(
            QDir(bundle.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"Config.json"});
    }
    // The same settings go through once the limit is lifted, so the failed attempts left nothing
    // that blocks a later save.
    bundle.writeMetadata(edited);
    EXPECT_EQ(bundle.readMetadata().cpuCount, 3);
}

TEST_F(VMBundleTest, LinksAndSpecialFilesAreRefusedByName) {
    const QString outside = temp.filePath("outside.txt");
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(linuxMachine("Outside").encodeJSON());
    }
    // The dangling link gets this sentence too and not "No such file or directory", so the entry
    // itself is judged and not its target.
    const QString notRegular =
        "The file “Config.json” can't be used because it is a link or a special file, not a "
        "regular file.";
    struct Case {
        const char* what;
        std::function<void(const QString& config)> make;
        QString failure;
    };
    const std::vector<Case> cases{
        {"link to a host file", [&](const QString& config) { QFile::link(outside, config); },
         notRegular},
        {"dangling link",
         [&](const QString& config) { QFile::link(temp.filePath("none"), config); }, notRegular},
        {"link to an endless device",
         [](const QString& config) { QFile::link("/dev/zero", config); }, notRegular},
        {"FIFO",
         [](const QString& config) { ::mkfifo(QFile::encodeName(config).constData(), 0644); },
         notRegular},
        {"folder", [](const QString& config) { QDir().mkpath(config); }, notRegular},
        {"file too large",
         [](const QString& config) {
             QFile file(config);
             file.open(QIODevice::WriteOnly);
             // One byte over the limit is the smallest size to be refused; resize() sets the
             // length without writing data.
             file.resize(VMBundle::maxFileSize + 1);
         },
         QString("The file “Config.json” couldn't be read because it is larger than %1 bytes.")
             .arg(VMBundle::maxFileSize)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VMBundle bundle{QUrl::fromLocalFile(root + "/" + c.what + ".halvern")};
        bundle.createDirectory();
        c.make(bundle.filePath("Config.json"));
        // Following the link to /dev/zero would read without end, and a blocking open of the FIFO
        // would wait for a writer, so a mistake in the reader can show here as a hang.
        EXPECT_EQ(failureOf([&] { bundle.readMetadata(); }), c.failure);
        // Saving replaces the entry itself (a folder cannot be replaced by a file); what a
        // link pointed at is never written.
        if (QString(c.what) == "folder") {
            EXPECT_THROW(bundle.writeMetadata(linuxMachine("Inside")), Error);
            continue;
        }
        bundle.writeMetadata(linuxMachine("Inside"));
        EXPECT_EQ(bundle.readMetadata().name, "Inside");
    }
    // A write through the first link would have left the name "Inside" here, and one through the
    // dangling link would have created "none".
    EXPECT_EQ(VMMetadata::decodeJSON(readAll(outside).toUtf8()).name, "Outside");
    EXPECT_FALSE(QFileInfo::exists(temp.filePath("none")));
}

TEST_F(VMBundleTest, ABundleFolderThatIsALinkIsRefused) {
    const VMBundle real = writeBundle("Real.halvern", linuxMachine("Real"));
    ASSERT_TRUE(QFile::link(real.path(), root + "/Linked.halvern"));
    const VMBundle linked{QUrl::fromLocalFile(root + "/Linked.halvern")};
    EXPECT_EQ(failureOf([&] { linked.readMetadata(); }),
              "The folder “Linked.halvern” can't be used because it is not a plain folder.");
    EXPECT_THROW(linked.writeMetadata(linuxMachine("x")), Error);
    // The name would be "x" if the save had gone through the link.
    EXPECT_EQ(real.readMetadata().name, "Real");
}
