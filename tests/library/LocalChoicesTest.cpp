/*
 * Checks for which bundle a local choice (a shared folder, an installer, a port forward) counts
 * after the bundle's folder is renamed, copied, removed or made again. The tests record choices
 * through local_choices by bundle URL, change the folder through VMLibrary or behind its back, and
 * ask the allows functions again. The bundle has to exist before a choice is made for it, since a
 * choice for a missing one is refused with an error.
 */
#include "LibraryFixture.h"
#include "library/LocalChoices.h"

#include <QCryptographicHash>
#include <QProcess>

#include <functional>

namespace {

class LocalChoicesTest : public LibraryFixture {
protected:
    // The false is readOnly: the share is writable, the wider of the two permissions, which also
    // covers a read-only request for the same folder.
    SharedFolder documents() const { return {temp.filePath("home/Documents"), false}; }
    // Host port 2222 leads to port 22 in the guest.
    const PortForward ssh{PortForward::Protocol::tcp, 2222, 22};

    /// Every kind of choice, made for the bundle.
    void chooseEverything(const QUrl& bundleURL) const {
        local_choices::chooseSharedFolder(bundleURL, documents());
        local_choices::chooseInstaller(bundleURL, QStringLiteral("/tmp/installer.iso"));
        local_choices::allowForwards(bundleURL, {ssh});
    }
    /// Which kinds of choice count for the bundle: share, installer, forward.
    std::vector<bool> choices(const QUrl& bundleURL) const {
        return {local_choices::allowsSharedFolder(bundleURL, documents()),
                local_choices::allowsInstaller(bundleURL, QStringLiteral("/tmp/installer.iso")),
                local_choices::allowsForward(bundleURL, ssh)};
    }
    VMMetadata sharing(const QString& name) const {
        VMMetadata metadata = linuxMachine(name);
        metadata.sharedFolder = documents();
        metadata.portForwards = {ssh};
        return metadata;
    }
};

// Compared as whole vectors, so a failure shows which of the three kinds differs.
const std::vector<bool> all{true, true, true};
const std::vector<bool> none{false, false, false};

}  // namespace

// A choice is the folder's own: it follows a rename, and nothing that takes the path later (a
// download, a copy, a machine made anew) inherits it, however the machine went.
TEST_F(LocalChoicesTest, ChoicesFollowTheBundleFolderAndGoWithIt) {
    struct Case {
        const char* what;
        std::function<void(VMLibrary&, const VMListing&)> remove;
    };
    const std::vector<Case> cases{
        {"moved to the Trash",
         [](VMLibrary& library, const VMListing& listing) { library.moveToTrash(listing); }},
        {"deleted for good",
         [](VMLibrary& library, const VMListing& listing) { library.deletePermanently(listing); }},
        // Its records stay; the folder made in its place is another one all the same.
        {"removed by another program",
         [](VMLibrary& library, const VMListing& listing) {
             QDir(listing.bundle.path()).removeRecursively();
             library.reload();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty library folder, so the name Renamed.halvern is free again
        // for the rename.
        QDir(root).removeRecursively();
        const VMBundle bundle = writeBundle("Linux VM.halvern", sharing("Linux VM"));
        VMLibrary library(rootURL());
        chooseEverything(bundle.url);
        EXPECT_EQ(choices(bundle.url), all);

        VMMetadata renamed = sharing("Renamed");
        // The new name moves the folder to Renamed.halvern. Nothing is left at the old URL, which
        // is why that URL has no choices afterwards.
        const VMListing moved = library.update(*library.listing(bundle.url), renamed);
        EXPECT_EQ(choices(moved.bundle.url), all) << "a rename keeps them";
        EXPECT_EQ(choices(bundle.url), none);

        // A copy made outside Halvern is a bundle from elsewhere.
        const QString copy = root + "/Copy.halvern";
        // cp -a also carries over times, modes and extended attributes, so a choice recognised by
        // these alone would count for the copy too.
        ASSERT_EQ(QProcess::execute("cp", {"-a", moved.bundle.path(), copy}), 0);
        EXPECT_EQ(choices(QUrl::fromLocalFile(copy)), none);

        c.remove(library, moved);
        // Same path, same name and same settings as the machine just removed: what differs is the
        // folder itself, and that has to be enough to lose the choices.
        const VMBundle again = writeBundle("Renamed.halvern", renamed);
        EXPECT_EQ(choices(again.url), none);
    }
    QFile store(local_choices::storePath());
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    const QByteArray records = store.readAll();
    // An empty file would pass the next check without proving anything.
    EXPECT_FALSE(records.isEmpty());
    EXPECT_FALSE(records.contains("Documents") || records.contains("installer"))
        << "no paths in the records";
}

TEST_F(LocalChoicesTest, OnlyTheKindAndValueChosenCount) {
    const VMBundle bundle = writeBundle("Linux VM.halvern", sharing("Linux VM"));
    const VMBundle other = writeBundle("Other.halvern", sharing("Other"));
    local_choices::chooseSharedFolder(bundle.url, SharedFolder{documents().path, true});
    local_choices::allowForwards(bundle.url, {ssh});
    struct Case {
        const char* what;
        bool allowed;
    };
    const PortForward toWeb{PortForward::Protocol::tcp, 2222, 80};
    const PortForward udp{PortForward::Protocol::udp, 2222, 22};
    // The answers are computed while this array is built, so both choices above must be recorded
    // before it. Rows that expect a refusal are negated, so that true means a pass in each row.
    const Case cases[] = {
        {"read-only, as chosen",
         local_choices::allowsSharedFolder(bundle.url, {documents().path, true})},
        {"writable, when read-only was chosen",
         !local_choices::allowsSharedFolder(bundle.url, documents())},
        {"the same folder for another machine",
         !local_choices::allowsSharedFolder(other.url, {documents().path, true})},
        {"the forward", local_choices::allowsForward(bundle.url, ssh)},
        {"to another guest port", !local_choices::allowsForward(bundle.url, toWeb)},
        {"by another protocol", !local_choices::allowsForward(bundle.url, udp)},
        {"the folder's path as an installer",
         !local_choices::allowsInstaller(bundle.url, documents().path)},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.allowed) << c.what;

    // Writable covers read-only.
    local_choices::chooseSharedFolder(other.url, documents());
    // The reverse doesn't hold: above, a read-only choice did not allow the writable share.
    EXPECT_TRUE(local_choices::allowsSharedFolder(other.url, {documents().path, true}));
}

// Shares recorded by bundle path before records followed the folder: the machine at that path
// now keeps its share, once; a machine that comes to a recorded path later gets nothing.
TEST_F(LocalChoicesTest, PathRecordsAreTakenOverOnceForTheMachineThereNow) {
    // Rebuilds a record of the old form: the hex SHA-256 of the cleaned bundle path, a zero byte,
    // the folder's path, and another zero byte with r or w. The zero bytes keep the two paths
    // apart, so that "a" with "bc" doesn't hash like "ab" with "c". Lengths are given because a
    // literal starting with a zero byte would otherwise read as empty.
    const auto pathRecord = [](const QString& bundlePath, const QString& folder, bool readOnly) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(QFile::encodeName(QDir::cleanPath(bundlePath)));
        hash.addData(QByteArrayView("\0", 1));
        hash.addData(QFile::encodeName(folder));
        hash.addData(QByteArrayView(readOnly ? "\0r" : "\0w", 2));
        return hash.result().toHex();
    };
    const VMBundle kept = writeBundle("Kept.halvern", sharing("Kept"));
    VMMetadata readOnly = sharing("Reader");
    // The settings ask for a read-only share while the record written below for this bundle is a
    // writable one.
    readOnly.sharedFolder->readOnly = true;
    const VMBundle reader = writeBundle("Reader.halvern", readOnly);
    const QString later = root + "/Later.halvern";
    const QString old = temp.filePath("home/.local/share/halvern/shared-folders");
    QDir().mkpath(QFileInfo(old).path());
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The third record names a path where no bundle exists yet.
    file.write(pathRecord(kept.path(), documents().path, false) + '\n' +
               pathRecord(reader.path(), documents().path, false) + '\n' +
               pathRecord(later, documents().path, false) + '\n');
    file.close();

    VMLibrary library(rootURL());
    EXPECT_TRUE(local_choices::allowsSharedFolder(kept.url, documents()));
    EXPECT_TRUE(local_choices::allowsSharedFolder(reader.url, *readOnly.sharedFolder))
        << "a writable record covers the read-only share";
    // With the old file gone, its records can't be taken over a second time.
    EXPECT_FALSE(QFile::exists(old));

    // The machine now stands at the path of the third record, but a newly opened library has
    // nothing left to take over for it.
    const VMBundle arrived = writeBundle("Later.halvern", sharing("Later"));
    VMLibrary(rootURL()).reload();
    EXPECT_FALSE(local_choices::allowsSharedFolder(arrived.url, documents()));
}

TEST_F(LocalChoicesTest, AChoiceThatCannotBeKeptIsReported) {
    const VMBundle bundle = writeBundle("Linux VM.halvern", sharing("Linux VM"));
    // The store's own name taken by a folder: the new file can't be renamed over it.
    ASSERT_TRUE(QDir().mkpath(local_choices::storePath() + "/x"));
    try {
        local_choices::chooseSharedFolder(bundle.url, documents());
        FAIL() << "expected the write to fail";
    } catch (const Error& error) {
        EXPECT_TRUE(error.localizedDescription().startsWith(
            "This choice couldn't be kept on this computer. The file “choices” couldn't be saved"))
            << error.localizedDescription().toStdString();
    }
    // A choice that couldn't be stored doesn't count in the running process either.
    EXPECT_FALSE(local_choices::allowsSharedFolder(bundle.url, documents()));

    try {
        // The store's name is still taken by a folder here, yet the error is about the bundle: its
        // absence is what gets reported.
        local_choices::chooseInstaller(QUrl::fromLocalFile(root + "/Gone.halvern"), "/tmp/a.iso");
        FAIL() << "expected a missing bundle to be refused";
    } catch (const Error& error) {
        EXPECT_EQ(error.localizedDescription(),
                  "The choice couldn't be kept, because the virtual machine “Gone.halvern” is no "
                  "longer there. (No such file or directory)");
    }
}
