/*
 * Runs VMLibrary against real bundle folders in a temporary home: scans, naming, saves that move a
 * folder, installer ejects, the Trash, deletion and following changes on disk. A typical test
 * writes bundles with the fixture, opens a library on the folder, acts through it or changes files
 * behind its back, and then compares listings, folders and signals. What the first scan should see
 * must be on disk before the library is constructed. A listing held in a variable keeps its old
 * contents, which some tests use to play a caller that is out of date.
 */
#include "LibraryFixture.h"
#include "TestDisks.h"
#include "library/BundleLayout.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <functional>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Keeps the library's own order, so comparing the result checks the sorting as well as which
// machines are listed.
QStringList names(const VMLibrary& library) {
    QStringList result;
    for (const VMListing& listing : library.machines()) result.append(listing.metadata.name);
    return result;
}

QString dirName(const QUrl& url) { return QFileInfo(url.toLocalFile()).fileName(); }

/// The settings' JSON with one key set to a value no machine has.
QByteArray withKey(const VMMetadata& metadata, const char* key, const QJsonValue& value) {
    // Starting from properly encoded settings leaves the other keys valid, so a refusal can only
    // be about the one replaced here. A key that exists already is overwritten.
    QJsonObject object = QJsonDocument::fromJson(metadata.encodeJSON()).object();
    object.insert(QLatin1String(key), value);
    return QJsonDocument(object).toJson();
}

/// Allocates `bytes` of real blocks in Disk.img without writing them.
void allocateDisk(const VMBundle& bundle, off_t bytes) {
    // Without O_TRUNC an image that test_disks made before keeps its contents, partition table
    // included; a missing one is created.
    const int fd =
        ::open(QFile::encodeName(bundle.filePath("Disk.img")).constData(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // posix_fallocate returns the error number itself and leaves errno alone. It also lengthens a
    // file shorter than `bytes`, so the logical size grows along with the allocation.
    ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
    ::close(fd);
}

/// From now on, this process's openat2() fails with `error`, as on an older kernel or in a
/// sandbox that filters it.
void refuseOpenat2(int error) {
    // The filter loads the system call's number and compares it with openat2. A match goes on to
    // the next statement, which fails the call with `error` in the low 16 bits of the result;
    // anything else jumps over that one statement and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{sizeof filter / sizeof filter[0], filter};
    // Without no_new_privs an unprivileged process may not install a filter. A filter can't be
    // taken off again, so this has to run in a process about to end. Exit code 2 tells a failed
    // setup from the caller's own 1.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::exit(2);
    }
}

}  // namespace

using VMLibraryTest = LibraryFixture;

TEST_F(VMLibraryTest, DefaultFolderIsHalvernVMsInHomeAndIsCreated) {
    // Opened without a folder, so the library derives one from HOME, which the fixture has pointed
    // into the temporary directory.
    VMLibrary library;
    EXPECT_EQ(library.rootDirectory(), QUrl::fromLocalFile(temp.filePath("home/HalvernVMs")));
    EXPECT_TRUE(QFileInfo(temp.filePath("home/HalvernVMs")).isDir());
    EXPECT_TRUE(library.machines().isEmpty());
}

TEST_F(VMLibraryTest, ScanKeepsReadableBundlesOnlyAndSortsByName) {
    writeBundle("b.halvern", linuxMachine("beta"));
    writeBundle("a.halvern", linuxMachine("Alpha"));
    // A leading dot doesn't hide a bundle from the library: this one is expected in the list.
    writeBundle(".hidden.halvern", linuxMachine("alpha2"));
    // The extension is matched with its case, so this folder is not a bundle.
    writeBundle("Upper.HALVERN", linuxMachine("Upper"));
    writeBundle("NotABundle", linuxMachine("Plain folder"));
    // Only folders directly in the library count; this bundle lies one level too deep.
    writeBundle("Nested/Deep.halvern", linuxMachine("Deep"));
    writeRawBundle("Broken.halvern", "{ not json");
    // Well-formed JSON is not enough: these settings have no dynamicResolution key, and the
    // machine is expected to stay off the list.
    writeRawBundle("NoFlag.halvern",
                   R"({"cpuCount":1,"displayHeightInPixels":1,"displayWidthInPixels":1,
        "guestOS":"linux","memorySizeInBytes":1,"name":"NoFlag","needsInstall":false,"pixelsPerInch":1})");
    QDir().mkpath(root + "/Empty.halvern");
    QFile plain(root + "/Old.halvern");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    VMLibrary library(rootURL());
    // The order comes from the machines' names and not from their folders: alpha2 lives in
    // .hidden.halvern and still follows Alpha.
    EXPECT_EQ(names(library), (QStringList{"Alpha", "alpha2", "beta"}));

    // Case never decides the order, whatever the process's locale (CI runs with none).
    writeBundle("z.halvern", linuxMachine("Zed"));
    writeBundle("y.halvern", linuxMachine("apple"));
    library.reload();
    // Sorting by bytes would put Zed before alpha2, since Z is 0x5a and a is 0x61.
    EXPECT_EQ(names(library), (QStringList{"Alpha", "alpha2", "apple", "beta", "Zed"}));
    // Unreadable bundles are left exactly as they were.
    QFile broken(root + "/Broken.halvern/Config.json");
    ASSERT_TRUE(broken.open(QIODevice::ReadOnly));
    EXPECT_EQ(broken.readAll(), "{ not json");
    // A plain file takes the name all the same.
    EXPECT_EQ(dirName(library.uniqueBundleURL("Old")), "Old 2.halvern");
}

// A bundle is untrusted input: whatever a link as a bundle or in one points at never becomes a
// machine, and nothing but a regular file is opened for reading (a FIFO would hold the scan).
// The library folder itself may be reached through a link.
TEST_F(VMLibraryTest, ScanReadsNothingThroughLinksOrSpecialFiles) {
    // Holds valid settings, so if the scan followed a link to it, a machine named Outside would
    // appear in the list and give it away.
    const QString outside = temp.filePath("Outside.halvern");
    QDir().mkpath(outside);
    {
        QFile file(outside + "/Config.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(linuxMachine("Outside").encodeJSON());
    }
    writeBundle("Real.halvern", linuxMachine("Real"));
    // Makes the bundle folder but not its Config.json, and returns that file's path, so that each
    // maker can put something of its own there: a link, a FIFO, a folder or an oversized file.
    const auto inBundle = [&](const QString& bundle) {
        QDir().mkpath(root + "/" + bundle);
        return root + "/" + bundle + "/Config.json";
    };
    const std::vector<std::function<void()>> makers{
        [&] { QFile::link(outside, root + "/LinkedOutside.halvern"); },
        [&] { QFile::link(root + "/Real.halvern", root + "/LinkedInside.halvern"); },
        [&] { QFile::link(temp.filePath("none"), root + "/Dangling.halvern"); },
        [&] { QFile::link(outside + "/Config.json", inBundle("SettingsLinked.halvern")); },
        [&] { QFile::link("/dev/zero", inBundle("Endless.halvern")); },
        [&] { ::mkfifo(QFile::encodeName(inBundle("Fifo.halvern")).constData(), 0644); },
        [&] { QDir().mkpath(inBundle("Folder.halvern")); },
        [&] {
            QFile file(inBundle("Large.halvern"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Valid settings all the same: trailing white space is allowed in JSON.
            const QByteArray settings = linuxMachine("Large").encodeJSON();
            // Padded to exactly one byte over the limit, so its size is the one reason to refuse
            // it.
            file.write(settings + QByteArray(VMBundle::maxFileSize + 1 - settings.size(), ' '));
        },
    };
    for (const auto& make : makers) make();
    // The makers don't report failures, so the entries are counted: 8 makers with one entry each,
    // and Real.halvern, give 9. QDir::System is needed for the dangling link to be counted.
    ASSERT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(),
              makers.size() + 1);

    ASSERT_TRUE(QFile::link(root, temp.filePath("Linked library")));
    // The constructor does the scan, so a temporary library is enough. Joining the names also
    // shows an extra machine in the failure message.
    const auto scan = [&](const QString& folder) {
        return names(VMLibrary(QUrl::fromLocalFile(folder))).join(", ").toStdString();
    };
    EXPECT_EQ(scan(root), "Real");
    EXPECT_EQ(scan(temp.filePath("Linked library")), "Real");

    // Where openat2() is missing (ENOSYS) or filtered by a sandbox (EPERM), the scan takes
    // the long way with the same result; a child process plays that kernel.
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        // The filter would stay for the rest of the process, so it is installed in the child that
        // EXPECT_EXIT runs. The child first makes an openat2() call of its own and checks that it
        // fails with the chosen error; otherwise the scan could succeed the usual way and prove
        // nothing.
        EXPECT_EXIT(
            {
                refuseOpenat2(error);
                open_how how{};
                const bool refused =
                    ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) < 0 && errno == error;
                std::exit(refused && scan(root) == "Real" ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(VMLibraryTest, MachinesSignalFiresOnlyWhenTheListChanges) {
    writeBundle("One.halvern", linuxMachine("One"));
    VMLibrary library(rootURL());
    QSignalSpy spy(&library, &VMLibrary::machinesChanged);

    // The constructor has read the folder already, so a reload that finds the same list must stay
    // silent.
    library.reload();
    EXPECT_EQ(spy.count(), 0);

    VMMetadata changed = linuxMachine("One");
    changed.cpuCount = 3;
    // Written through the bundle and not through the library, so the library learns of it from the
    // reload alone.
    library.machines().first().bundle.writeMetadata(changed);
    library.reload();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(library.machines().first().metadata.cpuCount, 3);
}

// A reload reads again only settings whose file changed since it read them; every way a file
// can change must show, also those that leave its size as it was.
TEST_F(VMLibraryTest, AReloadSeesEveryChangeToSettingsItReadBefore) {
    // Keeps the inode, and written at once, possibly the file's times too.
    const auto inPlace = [](const VMBundle& bundle, const VMMetadata& metadata) {
        QFile file(bundle.filePath(VMBundle::configFileName));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Opening with ReadWrite doesn't truncate, so the new text must be as long as the old. It
        // is, because cpuCount goes from 2 to 3, one digit each; a longer or shorter value would
        // change the size and make the change easier to notice.
        ASSERT_EQ(file.write(metadata.encodeJSON()), file.size());
    };
    const auto bySave = [](const VMBundle& bundle, const VMMetadata& metadata) {
        bundle.writeMetadata(metadata);
    };
    // Another folder under the same name, its settings as long unchanged as the first one's.
    const auto swappedFolder = [this](const VMBundle& bundle, const VMMetadata&) {
        const QString name = dirName(bundle.url);
        // The library passes over names ending in .gone and .spare, so both the old folder and its
        // replacement can lie next to the bundles without being listed.
        ASSERT_TRUE(QDir(root).rename(name, name + ".gone"));
        ASSERT_TRUE(QDir(root).rename(name + ".spare", name));
    };
    struct Case {
        const char* name;
        std::function<void(const VMBundle&, const VMMetadata&)> change;
        // Whether the file's times are old enough, when the library first reads it, for a later
        // reload to rely on them.
        bool settledFirst;
    };
    const Case cases[] = {
        {"InPlaceAtOnce", inPlace, false},
        {"SavedAtOnce", bySave, false},
        {"InPlaceLater", inPlace, true},
        {"SavedLater", bySave, true},
        {"FolderSwappedLater", swappedFolder, true},
    };
    // Two rounds, so that the cases changed at once run without a wait and the three settled ones
    // share a single wait.
    for (const bool settledFirst : {false, true}) {
        QDir(root).removeRecursively();
        std::vector<std::pair<const Case*, VMBundle>> bundles;
        for (const Case& c : cases) {
            if (c.settledFirst != settledFirst) continue;
            const QString folder = QStringLiteral("%1.halvern").arg(c.name);
            bundles.emplace_back(&c, writeBundle(folder, linuxMachine(c.name)));
            // The spare differs from the bundle in cpuCount alone, which keeps its settings the
            // same length. The swapped-folder case puts it in place; the others leave it unused.
            VMMetadata spare = linuxMachine(c.name);
            spare.cpuCount = 3;
            writeBundle(folder + ".spare", spare);
        }
        // File times settle three seconds after a change: only then does a reload keep what
        // it read.
        if (settledFirst) QTest::qSleep(3100);
        VMLibrary library(rootURL());
        // This reload may keep what the constructor read, if the times have settled. The changes
        // below must then still be noticed by the next one.
        library.reload();
        for (const auto& [c, bundle] : bundles) {
            VMMetadata changed = linuxMachine(c->name);
            changed.cpuCount = 3;
            c->change(bundle, changed);
        }
        library.reload();
        for (const auto& [c, bundle] : bundles) {
            SCOPED_TRACE(c->name);
            const std::optional<VMListing> listing = library.listing(bundle.url);
            ASSERT_TRUE(listing);
            // A reload that had kept the old settings would show 2 here.
            EXPECT_EQ(listing->metadata.cpuCount, 3);
        }
    }
}

TEST_F(VMLibraryTest, UniqueBundleNames) {
    // Opened before the bundles exist and not reloaded afterwards, so the names taken must be
    // found on disk and not in the library's list.
    VMLibrary library(rootURL());
    writeBundle("Test.halvern", linuxMachine("Test"));
    writeBundle("Test 2.halvern", linuxMachine("Test 2"));
    writeBundle("Virtual Machine.halvern", linuxMachine(""));

    struct Case {
        QString name;
        QString expected;
    };
    // White space at the ends is trimmed, slashes become dashes and zero characters are dropped;
    // an empty result becomes Virtual Machine. Numbering starts at 2 and is added to the whole
    // name: Test finds Test and Test 2 taken and gets Test 3, while Test 2 becomes Test 2 2.
    const Case cases[] = {
        {"Ubuntu", "Ubuntu.halvern"},
        {"  Ubuntu\n\t", "Ubuntu.halvern"},
        {"Test", "Test 3.halvern"},
        {"Test 2", "Test 2 2.halvern"},
        {"", "Virtual Machine 2.halvern"},
        {" \n ", "Virtual Machine 2.halvern"},
        {"a/b", "a-b.halvern"},
        {"../../escape", "..-..-escape.halvern"},
        {"/", "-.halvern"},
        {".", "..halvern"},
        {"..", "...halvern"},
        {QString("nul") + QChar(u'\0') + "byte", "nulbyte.halvern"},
    };
    for (const Case& c : cases) {
        const QUrl url = library.uniqueBundleURL(c.name);
        EXPECT_EQ(dirName(url), c.expected) << c.name.toStdString();
        // A name such as .. or ../../escape must still give a folder directly inside the library.
        EXPECT_EQ(QFileInfo(url.toLocalFile()).absolutePath(), root) << c.name.toStdString();
    }
    EXPECT_EQ(bundleNames().size(), 3) << "naming creates nothing";
}

TEST_F(VMLibraryTest, HostileNamesBecomeOneBundleInsideTheFolder) {
    VMLibrary library(rootURL());
    const QString longName = QString(300, QChar(u'é'));                   // 600 bytes in UTF-8
    const QString emoji = QString::fromUtf8("👩‍💻").repeated(40);  // long grapheme clusters
    // longName comes twice on purpose: shortened, both give the same folder name, so the second
    // has to be numbered and still fit the length limit.
    for (const QString& name :
         {QString("../../outside"), QString("a/b/c"), QString(".."), longName, longName, emoji}) {
        const QUrl url = library.uniqueBundleURL(name);
        VMBundle bundle{url};
        ASSERT_NO_THROW(bundle.createDirectory()) << name.toStdString();
        VMMetadata m = linuxMachine(name);
        bundle.writeMetadata(m);
        bundle.createDiskImage(bytesPerGB);
        // Linux limits a file name to 255 bytes, counted in the encoded form: the 300 letters é
        // alone take 600.
        EXPECT_LE(QFile::encodeName(dirName(url)).size(), 255);
        library.reload();
        ASSERT_TRUE(library.listing(url).has_value()) << name.toStdString();
        EXPECT_EQ(library.listing(url)->metadata.name, name) << "the stored name stays as given";
    }
    // Everything stayed directly inside the library folder, nothing outside it.
    EXPECT_EQ(library.machines().size(), 6);
    EXPECT_FALSE(QFileInfo::exists(temp.filePath("outside.halvern")));
    // A name split at a slash would show up here as a folder inside a folder. Hidden folders are
    // included because some of the names begin with dots.
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) EXPECT_EQ(QFileInfo(it.next()).absolutePath(), root);
    // The second long name got its own, numbered bundle.
    EXPECT_TRUE(dirName(library.uniqueBundleURL(longName)).endsWith(" 3.halvern"));
}

TEST_F(VMLibraryTest, UpdateWithTheSameNameWritesInPlace) {
    const VMBundle bundle = writeBundle("Ubuntu.halvern", linuxMachine("Ubuntu"));
    VMLibrary library(rootURL());
    VMMetadata edited = linuxMachine("Ubuntu");
    edited.cpuCount = 6;
    const VMListing saved = library.update(*library.listing(bundle.url), edited);
    // With an unchanged name the save must not take the number 2 because its own folder already
    // has the name.
    EXPECT_EQ(saved.bundle, bundle);
    EXPECT_EQ(saved.metadata.cpuCount, 6);
    EXPECT_EQ(bundleNames(), QStringList{"Ubuntu.halvern"});
}

TEST_F(VMLibraryTest, UpdateWithANewNameMovesTheWholeBundle) {
    const VMBundle bundle = writeBundle("Ubuntu.halvern", linuxMachine("Ubuntu"));
    bundle.createDiskImage(bytesPerGB);
    VMLibrary library(rootURL());

    const VMListing renamed = library.update(*library.listing(bundle.url), linuxMachine("Debian"));
    EXPECT_EQ(dirName(renamed.bundle.url), "Debian.halvern");
    EXPECT_EQ(renamed, *library.listing(renamed.bundle.url));
    EXPECT_EQ(bundleNames(), QStringList{"Debian.halvern"});
    // The disk image came along, so the folder was moved and not made anew with just the settings.
    EXPECT_EQ(renamed.bundle.diskLogicalSize(), std::optional<uint64_t>(bytesPerGB));

    // A change only in white space still counts: the bundle's own name is taken.
    const VMListing spaced = library.update(renamed, linuxMachine("Debian "));
    // Trimmed, the new name gives Debian.halvern again. That is this bundle's own folder, but it
    // counts as taken, so the move goes to Debian 2.halvern while the settings keep the space.
    EXPECT_EQ(dirName(spaced.bundle.url), "Debian 2.halvern");
    EXPECT_EQ(spaced.metadata.name, "Debian ");
}

// A listing read before its folder moved (another program saved the machine under a new
// name, or our own move went through unreported) must neither write into what is at the old
// place now nor keep failing: the list is read again, and the bundle is found where it is.
TEST_F(VMLibraryTest, ASaveWithAListingOlderThanTheFolderFindsTheBundleWhereItIsNow) {
    struct Case {
        const char* what;
        std::function<void(const VMListing&)> change;
        const char* foundIn;  // null: the machine has gone
        const char* savedAs;
    };
    const auto moveElsewhere = [this](const VMListing& stale) {
        // A second library on the same folder plays the other program. The first one doesn't
        // follow changes in this test, so its list goes stale.
        VMLibrary other(rootURL());
        other.update(*other.listing(stale.bundle.url), linuxMachine("Elsewhere"));
    };
    const std::vector<Case> cases{
        {"renamed by another program", moveElsewhere, "Elsewhere.halvern", "Ubuntu.halvern"},
        {"another machine took the old name",
         [&](const VMListing& stale) {
             moveElsewhere(stale);
             // Has to come after the move, which frees the name. From here on a save by the old
             // path would write into another machine's folder.
             writeBundle("Ubuntu.halvern", linuxMachine("Other"));
         },
         "Elsewhere.halvern", "Ubuntu 2.halvern"},
        {"removed", [](const VMListing& stale) { QDir(stale.bundle.path()).removeRecursively(); },
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(root).removeRecursively();
        const VMBundle bundle = writeBundle("Ubuntu.halvern", linuxMachine("Ubuntu"));
        bundle.createDiskImage(bytesPerGB);
        VMLibrary library(rootURL());
        const VMListing stale = *library.listing(bundle.url);
        c.change(stale);
        // Taken after the change, so the comparison below shows that the refused save itself
        // neither made nor moved a folder.
        const QStringList before = bundleNames();

        VMMetadata edited = linuxMachine("Ubuntu");
        edited.cpuCount = 6;
        try {
            library.update(stale, edited);
            // Unlike FAIL, this doesn't leave the test, so the checks below still show what the
            // save did.
            ADD_FAILURE() << "saved through a listing whose folder has moved";
        } catch (const Error& error) {
            EXPECT_EQ(error.localizedDescription(),
                      QString::fromUtf8("“Ubuntu.halvern” was moved, renamed or removed meanwhile, "
                                        "so nothing was saved."));
        }
        EXPECT_EQ(bundleNames(), before);
        // A library opened just now serves as the measure of what is on disk.
        EXPECT_EQ(names(library), names(VMLibrary(rootURL())));  // read again
        // Only the refused edit has 6 processors, so finding that number would mean it was written
        // somewhere.
        for (const VMListing& listing : library.machines())
            EXPECT_NE(listing.metadata.cpuCount, 6) << listing.metadata.name.toStdString();

        // In the second case another machine stands at the old path, so looking up the path alone
        // would return the wrong one.
        const std::optional<VMListing> current = library.currentListing(stale);
        if (!c.foundIn) {
            EXPECT_FALSE(current);
            continue;
        }
        ASSERT_TRUE(current);
        EXPECT_EQ(dirName(current->bundle.url), c.foundIn);
        // Saving again, from where the bundle is now, keeps everything it holds.
        const VMListing saved = library.update(*current, edited);
        // Back under its old name, the bundle returns to Ubuntu.halvern if that is free; with the
        // other machine there it becomes Ubuntu 2.halvern.
        EXPECT_EQ(dirName(saved.bundle.url), c.savedAs);
        EXPECT_EQ(saved.bundle.readMetadata(), edited);
        EXPECT_EQ(saved.bundle.diskLogicalSize(), std::optional<uint64_t>(bytesPerGB));
    }
}

TEST_F(VMLibraryTest, AutomaticEjectNeedsALinuxDiskWithTwoGiBAllocated) {
    struct Case {
        const char* what;
        GuestOS guest;
        bool needsInstall;
        off_t allocated;  // 0: no disk image at all
        bool ejected;
    };
    // The limit is 1 << 31 = 2147483648 bytes, and the first row stays 1 << 20, or 1 MiB, below
    // it. These images hold no partition table, so the allocated size is what decides. The last
    // two rows reach the limit and are still left alone, one for its guest and one because nothing
    // is waiting to be installed.
    const Case cases[] = {
        {"just under 2 GiB", GuestOS::linux, true, (off_t{1} << 31) - (off_t{1} << 20), false},
        {"exactly 2 GiB", GuestOS::linux, true, off_t{1} << 31, true},
        {"no disk", GuestOS::linux, true, 0, false},
        {"macOS never", GuestOS::macOS, true, off_t{1} << 31, false},
        {"already installed", GuestOS::linux, false, off_t{1} << 31, false},
    };
    for (const Case& c : cases) {
        VMMetadata m = linuxMachine(c.what);
        m.guestOS = c.guest;
        m.needsInstall = c.needsInstall;
        const VMBundle bundle = writeBundle(QString(c.what) + ".halvern", m);
        if (c.allocated) allocateDisk(bundle, c.allocated);
        VMLibrary library(rootURL());
        const VMListing before = *library.listing(bundle.url);

        const VMListing after = library.ejectInstallerIfInstalled(before);
        // The flag can go from true to false but not back: for the row already installed, false
        // stays false whatever the disk holds.
        EXPECT_EQ(after.metadata.needsInstall, c.needsInstall && !c.ejected) << c.what;
        EXPECT_EQ(bundle.readMetadata().needsInstall, c.needsInstall && !c.ejected) << c.what;
        // Ejecting clears the flag but keeps the path, so the installer can be attached again.
        EXPECT_EQ(after.metadata.installerMediaPath, m.installerMediaPath) << c.what;
        // Gives back up to 2 GiB of real blocks before the next case allocates its own.
        QDir(bundle.path()).removeRecursively();
    }
}

// A Debian base system is about 1 GB when its installer reboots: the boot loader it wrote
// tells, and the allocation only where the disk tells nothing.
TEST_F(VMLibraryTest, AutomaticEjectGoesByTheBootLoaderWhereTheDiskHasOne) {
    // A missing tool fails the test instead of skipping it, so the absence can't pass unnoticed.
    if (const auto reason = test_disks::unavailableReason()) FAIL() << reason->toStdString();
    using Table = test_disks::Layout::Table;
    struct Case {
        const char* what;
        test_disks::Layout disk;
        off_t allocated;  // 0: as made
        bool withSnapshots;
        bool ejected;
    };
    const QStringList installed = {"EFI/debian/grubx64.efi", "EFI/debian/shimx64.efi"};
    // A readable GPT system partition settles it either way: with a loader a small disk is
    // ejected, without one even 2 GiB are not. An MBR disk tells nothing, so its size decides,
    // loader files or not. With snapshots, a missing loader tells nothing either and the size
    // decides again, while a loader that is found still counts.
    const Case cases[] = {
        {"loader on a small disk", {Table::gpt, 16, installed}, 0, false, true},
        {"no loader yet on a full disk", {Table::gpt, 16, {}}, off_t{1} << 31, false, false},
        {"MBR disk, full", {Table::mbr, 16, {}}, off_t{1} << 31, false, true},
        {"MBR disk, small", {Table::mbr, 16, installed}, 0, false, false},
        // The guest writes to an overlay: Disk.img below it can't say that nothing is there.
        {"no loader under snapshots, full", {Table::gpt, 16, {}}, off_t{1} << 31, true, true},
        {"loader under snapshots", {Table::gpt, 16, installed}, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VMBundle bundle = writeBundle(QString(c.what) + ".halvern", linuxMachine(c.what));
        test_disks::makeDisk(bundle.filePath("Disk.img"), c.disk);
        // Must come after makeDisk, whose contents it keeps while it lengthens the file.
        if (c.allocated) allocateDisk(bundle, c.allocated);
        // An empty folder is enough: that it exists is what marks the bundle as having snapshots.
        if (c.withSnapshots) QDir(bundle.path()).mkdir(snapshotsFolderName);
        VMLibrary library(rootURL());

        const VMListing after = library.ejectInstallerIfInstalled(*library.listing(bundle.url));
        EXPECT_EQ(after.metadata.needsInstall, !c.ejected);
        EXPECT_EQ(bundle.readMetadata().needsInstall, !c.ejected);
        QDir(bundle.path()).removeRecursively();
    }
}

// Disk.img is read only as the bundle's own file: a link to a disk elsewhere tells nothing.
TEST_F(VMLibraryTest, AutomaticEjectReadsNoDiskThroughALink) {
    if (const auto reason = test_disks::unavailableReason()) FAIL() << reason->toStdString();
    const QString outside = temp.filePath("installed.img");
    // The same kind of disk as the one ejected for its loader in the test above, so needsInstall
    // staying true below shows that the link was not followed.
    test_disks::makeDisk(outside, {test_disks::Layout::Table::gpt, 16, {"EFI/debian/grubx64.efi"}});
    const VMBundle bundle = writeBundle("Linked.halvern", linuxMachine("Linked"));
    ASSERT_TRUE(QFile::link(outside, bundle.filePath("Disk.img")));
    VMLibrary library(rootURL());

    library.ejectInstallerIfInstalled(*library.listing(bundle.url));
    EXPECT_TRUE(bundle.readMetadata().needsInstall);
}

TEST_F(VMLibraryTest, ManualEjectAndReattach) {
    const QString iso = temp.filePath("installer.iso");
    QFile isoFile(iso);
    ASSERT_TRUE(isoFile.open(QIODevice::WriteOnly));
    isoFile.close();
    VMMetadata m = linuxMachine("Ubuntu");
    m.installerMediaPath = iso;
    const VMBundle bundle = writeBundle("Ubuntu.halvern", m);
    VMLibrary library(rootURL());

    // Looked up again before each step, because the listing returned earlier still holds the
    // settings from before the last save.
    library.ejectInstaller(*library.listing(bundle.url));
    EXPECT_FALSE(library.listing(bundle.url)->metadata.needsInstall);
    EXPECT_EQ(library.listing(bundle.url)->metadata.installerMediaPath, iso);

    library.reattachInstaller(*library.listing(bundle.url));
    EXPECT_TRUE(library.listing(bundle.url)->metadata.needsInstall);

    library.ejectInstaller(*library.listing(bundle.url));
    // Ejected first, so that the failed attempt has to leave needsInstall at false, which the read
    // from disk below confirms.
    QFile::remove(iso);
    try {
        library.reattachInstaller(*library.listing(bundle.url));
        FAIL() << "expected installerMediaMissing";
    } catch (const VMError& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "The installer media “" + iso + "” could not be found.");
    }
    EXPECT_FALSE(bundle.readMetadata().needsInstall);

    VMListing noPath = *library.listing(bundle.url);
    // Changed in this copy alone: a listing without a path has to be refused too, and with the
    // same type of error as a missing file.
    noPath.metadata.installerMediaPath.reset();
    EXPECT_THROW(library.reattachInstaller(noPath), VMError);
}

TEST_F(VMLibraryTest, MoveToTrashUsesTheFreedesktopTrash) {
    const VMBundle bundle = writeBundle("Trashed.halvern", linuxMachine("Trashed"));
    VMLibrary library(rootURL());
    library.moveToTrash(*library.listing(bundle.url));
    EXPECT_TRUE(library.machines().isEmpty());
    const QString trash = temp.filePath("home/.local/share/Trash");
    EXPECT_TRUE(QFileInfo(trash + "/files/Trashed.halvern/Config.json").isFile());
    QFile info(trash + "/info/Trashed.halvern.trashinfo");
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    const QByteArray record = info.readAll();
    // The Path line is percent-encoded with its slashes kept, as the freedesktop Trash
    // specification asks, so file managers can restore the folder.
    EXPECT_TRUE(record.startsWith(
        "[Trash Info]\nPath=" + QUrl::toPercentEncoding(bundle.path(), "/") + "\nDeletionDate="))
        << record.constData();

    // A second machine of the same name does not overwrite the first in the Trash.
    const VMBundle again = writeBundle("Trashed.halvern", linuxMachine("Trashed"));
    // The second bundle was written behind the library's back, so it has to be read before it can
    // be looked up.
    library.reload();
    library.moveToTrash(*library.listing(again.url));
    // The number goes after the extension here, unlike in the library, where it comes before it.
    EXPECT_TRUE(QFileInfo(trash + "/files/Trashed.halvern 2/Config.json").isFile());
    EXPECT_TRUE(QFileInfo(trash + "/files/Trashed.halvern/Config.json").isFile());
}

TEST_F(VMLibraryTest, TrashRefusedThrowsAndKeepsTheMachine) {
    // The .trashinfo record of a 250-byte folder name is longer than a file name may be.
    const QString longName = QString(240, QLatin1Char('a'));
    struct Case {
        const char* name;
        QString machine;
        std::function<void(const VMBundle&)> arrange;
        // True where no bundle could go to the Trash; false where the failure concerns this one
        // bundle.
        bool unavailable;
        QString reason;
    };
    const Case cases[] = {
        {"no Trash can be made", "Kept",
         [&](const VMBundle&) {
             // A file where the Trash folder belongs: not even root can make one there.
             QFile blocker(temp.filePath("home/.local/share/Trash"));
             ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
         },
         true, "Not a directory"},
        {"the record's name is too long", longName, {}, false, "File name too long"},
        {"the bundle has gone", "Gone",
         [](const VMBundle& bundle) { ASSERT_TRUE(QDir(bundle.path()).removeRecursively()); },
         false, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left in the Trash's place, above all the file that blocks
        // it.
        QDir(temp.filePath("home/.local/share")).removeRecursively();
        QFile::remove(temp.filePath("home/.local/share/Trash"));
        ASSERT_TRUE(QDir().mkpath(temp.filePath("home/.local/share")));
        // The long name still works as a folder: 240 letters and .halvern are 248 bytes. Its
        // record adds .trashinfo and comes to 258, over the limit of 255.
        const VMBundle bundle = writeBundle(c.machine + ".halvern", linuxMachine(c.machine));
        VMLibrary library(rootURL());
        // Looked up before `arrange` runs, since one case removes the bundle and there would be
        // nothing to find afterwards.
        const VMListing listing = *library.listing(bundle.url);
        if (c.arrange) c.arrange(bundle);
        QSignalSpy spy(&library, &VMLibrary::machinesChanged);
        try {
            library.moveToTrash(listing);
            FAIL() << "expected the Trash to refuse";
        } catch (const Error& error) {
            EXPECT_EQ(VMLibrary::isTrashUnavailable(error), c.unavailable);
            EXPECT_EQ(error.localizedDescription(),
                      QStringLiteral("“%1.halvern” couldn't be moved to the Trash. (%2)")
                          .arg(c.machine, c.reason));
            ASSERT_TRUE(error.underlying());
            // The system's own message sits at the end of a chain of errors whose length may
            // differ from case to case, so the loop walks down to the last one.
            const Error* cause = error.underlying();
            while (cause->underlying()) cause = cause->underlying();
            EXPECT_EQ(cause->localizedDescription(), c.reason);
        }
        // A refused move doesn't announce a change, not even when the bundle turns out to be gone.
        EXPECT_EQ(spy.count(), 0);
        // Leaves out just the case that removed the bundle itself. The long name has no `arrange`,
        // and the blocked Trash is the one marked unavailable; in both the folder must still be
        // there.
        if (c.arrange == nullptr || c.unavailable) {
            EXPECT_TRUE(QFileInfo(bundle.path()).isDir());
        }
        QDir(bundle.path()).removeRecursively();
    }
}

TEST_F(VMLibraryTest, DeletePermanentlyReloadsEvenWhenTheBundleIsAlreadyGone) {
    const VMBundle a = writeBundle("A.halvern", linuxMachine("A"));
    const VMBundle b = writeBundle("B.halvern", linuxMachine("B"));
    VMLibrary library(rootURL());
    const VMListing listingB = *library.listing(b.url);

    library.deletePermanently(*library.listing(a.url));
    EXPECT_FALSE(QFileInfo::exists(a.path()));
    EXPECT_EQ(names(library), QStringList{"B"});

    QDir(b.path()).removeRecursively();  // another program got there first
    // A folder that is already gone counts as deleted, so nothing is thrown, and the reload takes
    // the stale machine off the list.
    library.deletePermanently(listingB);
    EXPECT_TRUE(library.machines().isEmpty());
}

TEST_F(VMLibraryTest, ListingLooksUpByPlainURLEquality) {
    const VMBundle bundle = writeBundle("X.halvern", linuxMachine("X"));
    VMLibrary library(rootURL());
    EXPECT_TRUE(library.listing(bundle.url).has_value());
    // This names the same folder, but URLs are compared as they are and not cleaned first, so
    // callers should pass on the URL they got from a listing or a bundle.
    EXPECT_FALSE(library.listing(QUrl::fromLocalFile(root + "/./X.halvern")).has_value());
    EXPECT_FALSE(library.listing(QUrl::fromLocalFile(root + "/Y.halvern")).has_value());
}

TEST_F(VMLibraryTest, FolderNamesAMachineNameCanGive) {
    const QString longName(300, QChar(u'é'));
    struct Case {
        QString folder;
        QString name;
        bool matches;
    };
    // The name is turned into a folder name by the same rules as for a new bundle, then a number
    // may follow. Numbers start at 2, so Alpha 1 can't come from Alpha. The last row takes a
    // really shortened name from uniqueBundleURL, so the two functions have to agree on where to
    // cut.
    const std::vector<Case> cases{
        {"Alpha.halvern", "Alpha", true},
        {"Alpha 2.halvern", "Alpha", true},
        {"Alpha 12.halvern", "Alpha", true},
        {"Alpha 1.halvern", "Alpha", false},
        {"Alpha.halvern", "K2", false},
        {"a-b.halvern", "a/b", true},
        {"Virtual Machine.halvern", "  ", true},
        {dirName(VMLibrary(rootURL()).uniqueBundleURL(longName)), longName, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        // Compares names alone: none of these folders is created.
        EXPECT_EQ(VMLibrary::folderMatchesName(QUrl::fromLocalFile(root + "/" + c.folder), c.name),
                  c.matches);
    }
}

TEST_F(VMLibraryTest, ASaveCutShortBeforeTheMoveIsFinishedByTheNextSave) {
    // The settings were written under the new name, then the process died before the move.
    writeBundle("Alpha.halvern", linuxMachine("K2"));
    VMLibrary library(rootURL());
    ASSERT_EQ(names(library), QStringList{"K2"});

    VMMetadata retry = linuxMachine("K2");
    retry.cpuCount = 3;
    // The listing and the new settings both say K2, so comparing names would see no rename. The
    // move has to come from the folder, Alpha.halvern, not matching the name.
    const VMListing saved = library.update(library.machines().front(), retry);
    EXPECT_EQ(dirName(saved.bundle.url), "K2.halvern");
    EXPECT_EQ(bundleNames(), QStringList{"K2.halvern"});
    EXPECT_EQ(saved.metadata.cpuCount, 3);
}

TEST_F(VMLibraryTest, NamesThatAreNotUTF8AreListedNotHidden) {
    // A folder name in Latin-1 and a name in Config.json in Latin-1.
    const QByteArray folder = QFile::encodeName(root) + "/Caf\xe9.halvern";
    QDir().mkpath(root);
    // Made with the system call, because a QString path would be encoded as UTF-8 on the way to
    // the disk and could not carry the single byte 0xe9.
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    {
        const int fd = ::open((folder + "/Config.json").constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const QByteArray json = linuxMachine("Caf").encodeJSON();
        ASSERT_EQ(::write(fd, json.constData(), json.size()), json.size());
        ::close(fd);
    }
    QByteArray latin1 = linuxMachine("Na\xc3\xafve").encodeJSON();
    // Replaced after encoding, which gives the two bytes c3 af for the letter; the single byte ef
    // is its Latin-1 form and not valid UTF-8.
    latin1.replace("Na\xc3\xafve", "Na\xefve");
    writeRawBundle("Naive.halvern", latin1);

    VMLibrary library(rootURL());
    // The byte that can't be decoded becomes U+FFFD, and the rest of the name stays readable.
    EXPECT_EQ(names(library), (QStringList{"Caf", QString("Na") + QChar(0xFFFD) + "ve"}));
    for (const VMListing& listing : library.machines()) {
        SCOPED_TRACE(listing.bundle.path().toStdString());
        // The path in the listing must still lead to the folder, even though its name on disk
        // can't be written as text.
        EXPECT_EQ(listing.bundle.readMetadata(), listing.metadata);
    }
    EXPECT_EQ(bundleNames(),
              (QStringList{QString("Caf") + QChar(0xFFFD) + ".halvern", "Naive.halvern"}));
}

TEST_F(VMLibraryTest, OpeningTheLibrarySweepsLeftoversOfInterruptedWritesAndReloadsLeaveNewOnes) {
    const VMBundle bundle = writeBundle("One.halvern", linuxMachine("One"));
    const auto leave = [&](const QString& name) {
        QFile file(bundle.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return file.fileName();
    };
    // Named like the temporary file of a save that was cut short: a dot, the target's name,
    // .halvern-new- and a random end.
    const QString old = leave(".Config.json.halvern-new-abc");
    // Hidden as well, but without that pattern, so it belongs to someone else and has to stay.
    const QString unrelated = leave(".notes");

    VMLibrary library(rootURL());
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_TRUE(QFile::exists(unrelated));

    // Later ones may be another process's write in progress.
    const QString inProgress = leave(".NVRAM.halvern-new-xyz");
    // The sweep belongs to opening the library and is not repeated by later reloads.
    library.reload();
    EXPECT_TRUE(QFile::exists(inProgress));
    EXPECT_EQ(library.machines().size(), 1);
}

// A library opened for a window that paints first reads nothing until asked; its first scan
// is announced even when it finds nothing, so that a view can tell "empty" from "not read yet".
TEST_F(VMLibraryTest, AFirstScanLeftForLaterWaitsForReloadAndIsAnnouncedOnce) {
    struct Case {
        const char* name;
        bool withMachine;
    };
    // The empty case is the telling one: its list is the same before and after the scan, yet the
    // signals must still come.
    for (const Case& c : {Case{"empty", false}, Case{"one machine", true}}) {
        SCOPED_TRACE(c.name);
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        QString leftover;
        if (c.withMachine) {
            const VMBundle bundle = writeBundle("One.halvern", linuxMachine("One"));
            leftover = bundle.filePath(".Config.json.halvern-new-abc");
            QFile file(leftover);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }

        VMLibrary library(rootURL(), VMLibrary::FirstScan::atFirstReload);
        // Connected before the first reload, so the announcement of the first scan can't be
        // missed.
        QSignalSpy changed(&library, &VMLibrary::machinesChanged);
        QSignalSpy scanned(&library, &VMLibrary::firstScanFinished);
        EXPECT_FALSE(library.hasScanned());
        EXPECT_TRUE(library.machines().isEmpty());
        // Without a machine `leftover` is an empty string, which names no file, so false is
        // expected there.
        EXPECT_EQ(QFile::exists(leftover), c.withMachine);  // not even swept

        library.reload();
        EXPECT_TRUE(library.hasScanned());
        EXPECT_EQ(names(library), c.withMachine ? QStringList{"One"} : QStringList{});
        // For the empty folder this is an exception to the rule that an unchanged list stays
        // silent, and it applies once: the second reload below adds no signal.
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(scanned.count(), 1);
        EXPECT_FALSE(QFile::exists(leftover));

        library.reload();
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(scanned.count(), 1);
    }
}

TEST_F(VMLibraryTest, FollowsChangesMadeElsewhere) {
    const VMBundle alpha = writeBundle("Alpha.halvern", linuxMachine("Alpha"));
    const VMBundle beta = writeBundle("Beta.halvern", linuxMachine("Beta"));
    VMLibrary library(rootURL());
    library.followChanges();
    // qWaitFor runs the event loop, without which no change on disk would reach the library. It
    // returns as soon as the list matches, or false after ten seconds.
    const auto becomes = [&](const QStringList& expected) {
        return QTest::qWaitFor([&] { return names(library) == expected; }, 10'000);
    };

    // Inside one bundle: that bundle is read again, the order stands.
    VMMetadata more = linuxMachine("Alpha");
    more.cpuCount = 3;
    alpha.writeMetadata(more);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return library.machines().first().metadata.cpuCount == 3; }, 10'000));
    EXPECT_EQ(names(library), (QStringList{"Alpha", "Beta"}));

    // A new name in the same folder takes its place in the order.
    alpha.writeMetadata(linuxMachine("Zulu"));
    // The folder is still Alpha.halvern, since only the settings were written. From here on
    // `alpha` is the bundle of the machine named Zulu.
    EXPECT_TRUE(becomes({"Beta", "Zulu"})) << names(library).join(", ").toStdString();

    // Settings that no longer read take the machine off the list; a new bundle joins it.
    // Written as every save is, by renaming a new file into place.
    beta.writeFile(VMBundle::configFileName, "{ not json");
    EXPECT_TRUE(becomes({"Zulu"})) << names(library).join(", ").toStdString();
    writeBundle("Gamma.halvern", linuxMachine("Gamma"));
    EXPECT_TRUE(becomes({"Gamma", "Zulu"})) << names(library).join(", ").toStdString();
    // Mends the broken bundle in the same folder, so `beta` can still be used for it below.
    writeBundle("Beta.halvern", linuxMachine("Beta"));
    EXPECT_TRUE(becomes({"Beta", "Gamma", "Zulu"})) << names(library).join(", ").toStdString();

    const auto cpusOf = [&](const QString& name) {
        for (const VMListing& listing : library.machines()) {
            if (listing.metadata.name == name) return listing.metadata.cpuCount;
        }
        // No machine here has -1 processors, so a machine missing from the list doesn't end a wait
        // by mistake.
        return int64_t(-1);
    };
    const auto cpusBecome = [&](const QString& name, int64_t cpus) {
        return QTest::qWaitFor([&] { return cpusOf(name) == cpus; }, 10'000);
    };
    // The same settings saved again change nothing, and say so by silence.
    QSignalSpy changed(&library, &VMLibrary::machinesChanged);
    const VMBundle gamma{QUrl::fromLocalFile(root + "/Gamma.halvern")};
    gamma.writeMetadata(linuxMachine("Gamma"));
    // Silence has no event to wait for, so the loop simply runs for 300 ms in which a signal could
    // arrive.
    QTest::qWait(300);
    EXPECT_EQ(changed.count(), 0);

    // Two bundles at once: the first of the list stops being a machine, the last changes.
    beta.writeFile(VMBundle::configFileName, "{ not json");
    VMMetadata zulu = linuxMachine("Zulu");
    zulu.cpuCount = 7;
    // The event loop doesn't run between this write and the one to beta above, so the library
    // hears of both together and is expected to announce them with one signal.
    alpha.writeMetadata(zulu);
    EXPECT_TRUE(cpusBecome("Zulu", 7));
    EXPECT_EQ(names(library), (QStringList{"Gamma", "Zulu"}));
    EXPECT_EQ(changed.count(), 1);

    // A bundle folder removed and made again under the same name is followed as before.
    QDir(gamma.path()).removeRecursively();
    VMMetadata again = linuxMachine("Gamma");
    again.cpuCount = 9;
    writeBundle("Gamma.halvern", again);
    EXPECT_TRUE(cpusBecome("Gamma", 9));
    // The second change is the real check: the new folder could be noticed by watching the library
    // folder, but a later write inside it shows that the bundle itself is followed again.
    again.cpuCount = 10;
    gamma.writeMetadata(again);
    EXPECT_TRUE(cpusBecome("Gamma", 10));
}

// A bundle whose settings are refused is no machine, but it is listed with the reason, so the
// user does not take the machine for lost. Only folders count: a file or a link with the
// extension is nothing of the library's.
TEST_F(VMLibraryTest, BundlesWhoseSettingsAreRefusedAreListedAsDamagedWithTheReason) {
    const auto settingsOf = [&](const QString& bundle) {
        QDir().mkpath(root + "/" + bundle);
        return root + "/" + bundle + "/Config.json";
    };
    const auto write = [&](const QString& bundle, const QByteArray& contents) {
        QFile file(settingsOf(bundle));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    };
    // Valid JSON with one value out of range, so that the reason has to name the value and not the
    // format.
    const QByteArray negative = withKey(linuxMachine("Negative"), "memorySizeInBytes", -1);
    const QByteArray wrongType = withKey(linuxMachine("Typed"), "cpuCount", "two");
    const QByteArray valid = linuxMachine("Large").encodeJSON();

    struct Case {
        const char* folder;
        std::function<void()> make;
        const char* reason;
    };
    // In the order of the folder names, because the loop below compares row by row with the
    // library's list.
    const std::vector<Case> cases{
        {"Broken.halvern", [&] { write("Broken.halvern", "{ not json"); }, "correct format"},
        {"Fifo.halvern",
         [&] { ::mkfifo(QFile::encodeName(settingsOf("Fifo.halvern")).constData(), 0644); },
         "link or a special"},
        {"Large.halvern",
         [&] {
             write("Large.halvern",
                   valid + QByteArray(VMBundle::maxFileSize + 1 - valid.size(), ' '));
         },
         "larger than"},
        {"Linked.halvern",
         [&] { QFile::link(temp.filePath("elsewhere.json"), settingsOf("Linked.halvern")); },
         "link or a special"},
        {"Missing.halvern", [&] { QDir().mkpath(root + "/Missing.halvern"); }, "Config.json"},
        {"Negative.halvern", [&] { write("Negative.halvern", negative); }, "is negative"},
        {"Typed.halvern", [&] { write("Typed.halvern", wrongType); }, "“cpuCount” is not"},
    };
    for (const Case& c : cases) c.make();
    writeBundle("Real.halvern", linuxMachine("Real"));
    QFile plain(root + "/Old.halvern");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Neither this link nor the plain file above may appear among the damaged bundles, so the
    // count below must equal the number of cases.
    ASSERT_TRUE(QFile::link(root + "/Real.halvern", root + "/Alias.halvern"));

    VMLibrary library(rootURL());
    EXPECT_EQ(names(library), QStringList{"Real"});
    // Stops the test on a mismatch, because the loop then uses one index for both lists.
    ASSERT_EQ(library.damagedBundles().size(), qsizetype(cases.size()));
    for (qsizetype i = 0; i < qsizetype(cases.size()); ++i) {
        const DamagedBundle& damaged = library.damagedBundles()[i];
        SCOPED_TRACE(cases[i].folder);
        EXPECT_EQ(dirName(damaged.bundle.url), cases[i].folder);
        // A fragment of the message is enough to tell the causes apart without fixing the whole
        // wording.
        EXPECT_TRUE(damaged.reason.contains(QString::fromUtf8(cases[i].reason)))
            << damaged.reason.toStdString();
        EXPECT_EQ(library.damagedBundle(damaged.bundle.url), damaged);
    }

    // Deleting one is deleting its folder, as for a machine.
    const DamagedBundle broken = library.damagedBundles().first();
    // Works from a copy of the entry, since the deletion changes the list it came from.
    library.deletePermanently(broken);
    EXPECT_FALSE(QFileInfo::exists(broken.bundle.path()));
    EXPECT_FALSE(library.damagedBundle(broken.bundle.url));
}

// Followed as machines are: a machine whose settings break turns damaged in place, and mended
// settings make it a machine again.
TEST_F(VMLibraryTest, AFollowedMachineTurnsDamagedAndBack) {
    const VMBundle alpha = writeBundle("Alpha.halvern", linuxMachine("Alpha"));
    writeBundle("Beta.halvern", linuxMachine("Beta"));
    VMLibrary library(rootURL());
    library.followChanges();
    const auto damagedNames = [&] {
        QStringList result;
        for (const DamagedBundle& damaged : library.damagedBundles())
            result << dirName(damaged.bundle.url);
        return result;
    };

    alpha.writeFile(VMBundle::configFileName, "{ not json");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return damagedNames() == QStringList{"Alpha.halvern"}; }, 10'000));
    EXPECT_EQ(names(library), QStringList{"Beta"});

    // Damaged before and after, but for another reason: the entry must be brought up to date and
    // not merely kept.
    alpha.writeFile(VMBundle::configFileName,
                    withKey(linuxMachine("Alpha"), "memorySizeInBytes", -5));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // The size is tested first, because first() must not be called on an empty list.
            return library.damagedBundles().size() == 1 &&
                   library.damagedBundles().first().reason.contains("negative");
        },
        10'000));

    alpha.writeMetadata(linuxMachine("Alpha"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return damagedNames().isEmpty(); }, 10'000));
    // The mended machine is back at its place in the order, not added at the end.
    EXPECT_EQ(names(library), (QStringList{"Alpha", "Beta"}));
}
