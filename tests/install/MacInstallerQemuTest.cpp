// The installer against this host's real engine, which recognises restore images but can run
// no macOS configuration.

#include "install/MacInstaller.h"
#include "library/VMLibrary.h"
#include "runtime/qemu/QemuEngine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

/// A valid zip archive holding one empty file, as small as an IPSW can be.
QByteArray tinyZip() {
    // The name is 19 bytes long, which makes the local record 30 + 19 = 49 bytes, the central one
    // 46 + 19 = 65 and the end record 22: 136 bytes in all.
    const QByteArray name = "BuildManifest.plist";
    // Zip stores numbers low byte first, so 10 becomes 0A 00.
    auto le16 = [](QByteArray& b, quint16 v) { b.append(char(v & 0xff)).append(char(v >> 8)); };
    auto le32 = [&](QByteArray& b, quint32 v) {
        le16(b, quint16(v & 0xffff));
        le16(b, quint16(v >> 16));
    };

    QByteArray local("PK\x03\x04", 4);
    le16(local, 10);                             // version needed
    for (int i = 0; i < 4; ++i) le16(local, 0);  // flags, method (stored), time, date
    for (int i = 0; i < 3; ++i) le32(local, 0);  // CRC-32 of nothing, sizes
    le16(local, quint16(name.size()));
    le16(local, 0);
    local += name;

    QByteArray central("PK\x01\x02", 4);
    // Version made by, followed by version needed, which matches the local header.
    le16(central, 20);
    le16(central, 10);
    for (int i = 0; i < 4; ++i) le16(central, 0);
    for (int i = 0; i < 3; ++i) le32(central, 0);
    le16(central, quint16(name.size()));
    for (int i = 0; i < 4; ++i) le16(central, 0);  // extra, comment, disk, internal attributes
    le32(central, 0);                              // external attributes
    le32(central, 0);                              // offset of the local header
    central += name;

    QByteArray end("PK\x05\x06", 4);
    // This disk's number and the disk where the central directory starts, both 0 for a single-part
    // archive.
    le16(end, 0);
    le16(end, 0);
    // Entries on this disk and entries in total.
    le16(end, 1);
    le16(end, 1);
    le32(end, quint32(central.size()));
    // Offset of the central directory. It equals the size of the local part only because nothing
    // stands between the two in the returned bytes.
    le32(end, quint32(local.size()));
    le16(end, 0);
    return local + central + end;
}

TEST(MacInstallerOnThisHost, EndsBeforeWritingAnything) {
    struct Case {
        const char* what;
        QString fileName;
        // No value means the file is not created at all, which is different from an empty file.
        std::optional<QByteArray> contents;
        QString message;
        // Only the beginning is compared; the missing-file row stops at "code=" and so leaves the
        // number open.
        QString reportStart;
    };
    const std::vector<Case> cases{
        {"a real IPSW", "UniversalMac_Restore.ipsw", tinyZip(),
         "This computer can't run the selected macOS configuration.",
         "macOS install failed — domain=Halvern.VMError code=5\n  userInfo: "},
        {"not an IPSW", "notes.ipsw", QByteArray("just some text\n"),
         "The file “notes.ipsw” is not a macOS restore image (IPSW).",
         "macOS install failed — domain=Halvern.QEMU code=2\n  userInfo: "},
        {"missing file", "gone.ipsw", std::nullopt,
         "The restore image “gone.ipsw” couldn't be opened. (No such file or directory)",
         "macOS install failed — domain=Halvern.FileError code="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir temp;
        ASSERT_TRUE(temp.isValid());
        const QString image = temp.filePath(c.fileName);
        if (c.contents) {
            QFile file(image);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*c.contents);
        }
        // Declared in this order so that the installer is destroyed before the library and the
        // engine it refers to.
        QemuEngine engine;
        VMLibrary library(QUrl::fromLocalFile(temp.filePath("HalvernVMs")));
        MacInstaller installer(engine);

        // Capturing starts before the attempt, so the report is caught whenever it is written.
        testing::internal::CaptureStdout();
        installer.install({"Sonoma", 4, 8ull << 30, 128ull << 30, 1920, 1080, 80, false,
                           QUrl::fromLocalFile(image)},
                          library);
        // Even for a missing file the failure is not visible when install returns; it arrives once
        // the event loop runs.
        EXPECT_EQ(installer.phase(), MacInstaller::Phase::preparing());
        const bool ended = QTest::qWaitFor([&] { return !installer.phase().isBusy(); }, 5000);
        // Capturing ends before the assertion below, which would otherwise leave the test with
        // output still redirected.
        const QString report = QString::fromStdString(testing::internal::GetCapturedStdout());
        ASSERT_TRUE(ended);

        EXPECT_EQ(installer.phase(), MacInstaller::Phase::failed(c.message));
        EXPECT_TRUE(report.startsWith(c.reportStart)) << report.toStdString();
        // A folder that was never created counts as empty too, so this holds whether or not the
        // library folder exists.
        EXPECT_TRUE(QDir(temp.filePath("HalvernVMs")).isEmpty());
        EXPECT_TRUE(library.machines().isEmpty());
    }
}

}  // namespace
