/*
 * Covers the QEMU backend from preparing a start to talking with the running program: firmware
 * lookup, the private runtime folder, the command line, passed descriptors, validation and the QMP
 * protocol. The command-line tests hand linuxConfiguration() and a QemuLaunch to qemuArguments()
 * and read the list it returns, without starting anything. Elsewhere temporary folders, small
 * programs and FakeQemu, which serves the monitor's socket, take the place of the real thing.
 * Environment variables belong to the whole process, so EnvironmentVariable restores them at the
 * end of a scope. Tests that depend on installed firmware or on extended attributes skip
 * themselves where the host has none.
 */
#include "FailureOf.h"
#include "library/VMError.h"
#include "runtime/LocalSocket.h"
#include "runtime/RuntimeDirectory.h"
#include "runtime/qemu/FirmwareLocator.h"
#include "runtime/qemu/HostPorts.h"
#include "runtime/qemu/QemuCommandLine.h"
#include "runtime/qemu/QemuEngine.h"
#include "runtime/qemu/QemuFileDescriptors.h"
#include "runtime/qemu/QmpClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

void writeFile(const QString& path, const QByteArray& contents) {
    // Missing parent folders are made first, so a test can write straight into a folder that
    // doesn't exist yet. An existing file is replaced, which is how tests change a descriptor or
    // empty it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

/// A launch with made-up firmware and sockets, for tests that read the command line only.
QemuLaunch fixedLaunch() {
    QemuLaunch launch;
    launch.emulator = QemuEmulator::forHost();
    launch.firmware = Firmware{"", "/fw/code.fd", "/fw/vars.fd", 4096};
    launch.qmpSocketPath = "/run/h/qmp.sock";
    launch.displaySocketPath = "/run/h/spice.sock";
    return launch;
}

// Builds the text of a firmware descriptor for a UEFI flash image with a variable template, valid
// for i440fx and Q35 machines. Features "a" and "b" become ["a","b"], and an empty list becomes
// []. The paths go in unescaped, so they must not hold quotes or backslashes. All four values are
// given to one arg() call, which replaces in a single pass, so a "%1" inside a path would not be
// taken for a placeholder.
QByteArray descriptor(const QString& code, const QString& vars, const QStringList& features = {},
                      const QString& arch = "x86_64") {
    QString json =
        QStringLiteral(R"({"interface-types":["uefi"],
        "mapping":{"device":"flash","executable":{"filename":"%1","format":"raw"},
                   "nvram-template":{"filename":"%2","format":"raw"}},
        "targets":[{"architecture":"%3","machines":["pc-i440fx-*","pc-q35-*"]}],
        "features":[%4]})")
            .arg(code, vars, arch, features.isEmpty() ? "" : '"' + features.join("\",\"") + '"');
    return json.toUtf8();
}

// Gives each test a new folder with three firmware images and one variable template. The images
// differ by name only, so a test tells from the returned path which descriptor was chosen.
class FirmwareLocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"code-a.fd", "code-b.fd", "code-c.fd"}) {
            writeFile(dir.filePath(name), "code");
        }
        // Its 4096 bytes are the size that find() has to report for the template.
        writeFile(dir.filePath("vars.fd"), QByteArray(4096, '\0'));
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

TEST_F(FirmwareLocatorTest, LaterFoldersOverrideByFileNameAndFileNamesOrderTheChoice) {
    // Only the first folder gets a file at this point; the other two don't exist yet and must not
    // disturb the search.
    const QString system = path("system"), etc = path("etc"), user = path("user");
    writeFile(system + "/60-plain.json", descriptor(path("code-a.fd"), path("vars.fd")));
    // Made once and asked again after each change below, so find() has to see descriptors that
    // were written after the locator was made.
    const FirmwareLocator systemOnly({system, etc, user});
    auto found = systemOnly.find("x86_64", "pc-q35-7.2");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->executablePath, path("code-a.fd"));
    EXPECT_EQ(found->nvramTemplatePath, path("vars.fd"));
    EXPECT_EQ(found->nvramTemplateSize, 4096u);

    // Same file name in /etc replaces the system's.
    writeFile(etc + "/60-plain.json", descriptor(path("code-b.fd"), path("vars.fd")));
    EXPECT_EQ(systemOnly.find("x86_64", "pc-q35-7.2")->executablePath, path("code-b.fd"));

    // A lower file name in the user's folder comes first.
    writeFile(user + "/10-mine.json", descriptor(path("code-c.fd"), path("vars.fd")));
    EXPECT_EQ(systemOnly.find("x86_64", "pc-q35-7.2")->executablePath, path("code-c.fd"));

    // An empty file hides the one of that name.
    writeFile(user + "/10-mine.json", "");
    // The empty 60-plain.json hides the files of that name in both earlier folders, and
    // 10-mine.json has been emptied as well, so no descriptor is left.
    writeFile(user + "/60-plain.json", "");
    EXPECT_FALSE(systemOnly.find("x86_64", "pc-q35-7.2"));
}

TEST_F(FirmwareLocatorTest, SkipsWhatThisMachineCannotUse) {
    const QString folder = path("descriptors");
    // The numbers put each unusable descriptor ahead of the usable one, so a check that is left
    // out shows up as a wrong choice. Each has its own reason to be passed over: features this
    // machine lacks, keys already enrolled, another architecture, a missing image, and text that
    // isn't JSON.
    writeFile(folder + "/10-secure.json",
              descriptor(path("code-a.fd"), path("vars.fd"), {"requires-smm", "secure-boot"}));
    writeFile(folder + "/20-enrolled.json",
              descriptor(path("code-a.fd"), path("vars.fd"), {"enrolled-keys"}));
    writeFile(folder + "/30-arm.json",
              descriptor(path("code-a.fd"), path("vars.fd"), {}, "aarch64"));
    writeFile(folder + "/40-missing-code.json", descriptor(path("nothing.fd"), path("vars.fd")));
    writeFile(folder + "/50-garbage.json", "{not json");
    writeFile(folder + "/60-plain.json", descriptor(path("code-b.fd"), path("vars.fd")));
    const auto found = FirmwareLocator({folder}).find("x86_64", "pc-q35-7.2");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->descriptorPath, folder + "/60-plain.json");
    // "microvm" matches neither of the machine patterns in the descriptors, although the
    // architecture fits.
    EXPECT_FALSE(FirmwareLocator({folder}).find("x86_64", "microvm"));
}

TEST(FirmwareLocatorOnThisHost, FindsInstalledOVMFThroughTheDescriptors) {
    const auto found = FirmwareLocator().find("x86_64", "pc-q35-7.2");
    // Made without folders, the locator searches the host's own, so the result depends on what is
    // installed there.
    if (!QFile::exists("/usr/share/qemu/firmware")) GTEST_SKIP() << "no QEMU firmware installed";
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->descriptorPath.startsWith("/usr/share/qemu/firmware/"));
    EXPECT_TRUE(QFile::exists(found->executablePath));
}

// Sets an environment variable for the length of a scope. The destructor puts the old value back,
// or removes the variable if there was none: qgetenv() returns an empty array in both cases, so
// m_wasSet keeps them apart. The old state is read in the initialiser list, before the body
// overwrites it.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const QByteArray& value)
        : m_name(name), m_old(qgetenv(name)), m_wasSet(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    ~EnvironmentVariable() {
        if (m_wasSet) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; a string literal does.
    const char* m_name;
    QByteArray m_old;
    bool m_wasSet;
};

// Returns the permission and special bits without the file type. The struct starts zeroed, so a
// path that can't be examined gives 0, which fails a comparison with 0700.
mode_t modeOf(const QString& path) {
    struct stat info {};
    stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

TEST(RuntimeDirectory, PrivateUnderTheSessionFolderAndRemovedWhenDone) {
    QTemporaryDir session;
    const EnvironmentVariable runtime("XDG_RUNTIME_DIR", QFile::encodeName(session.path()));
    QString path;
    {
        // The returned object owns the folder and removes it when destroyed. The inner block ends
        // its life while the session folder still exists, so the check after the block sees this
        // removal and not that of the whole temporary folder.
        const auto directory = RuntimeDirectory::create();
        path = directory->path();
        EXPECT_EQ(QFileInfo(path).absolutePath(), session.path() + "/halvern");
        EXPECT_EQ(modeOf(session.path() + "/halvern"), 0700u);
        EXPECT_EQ(modeOf(path), 0700u);
        writeFile(directory->filePath("qemu.log"), "x");
        // A socket address has 108 bytes including the closing NUL. A file name of the greatest
        // allowed length must therefore keep the full path at 107 bytes or fewer, or sockets in
        // this folder could not be bound.
        EXPECT_LT(QFile::encodeName(
                      directory->filePath(QString(RuntimeDirectory::maximumFileNameLength, 'n')))
                      .size(),
                  108);
    }
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(RuntimeDirectory, FallsBackToAPrivateTmpFolderWhenTheSessionFolderWillNotDo) {
    QTemporaryDir session;
    const QString longFolder = session.path() + '/' + QString(90, 'l');
    QDir().mkpath(longFolder);
    const QString commaFolder = session.path() + "/with,comma";
    QDir().mkpath(commaFolder);
    // The user id in the name gives each user a folder of their own in the shared /tmp.
    const QString expectedBase = QStringLiteral("/tmp/halvern-%1").arg(getuid());
    // Four values that won't do: an empty one, a relative path, a folder so long that a socket
    // path below it would not fit, and one with a comma, which separates options on QEMU's command
    // line.
    for (const QString& value :
         {QString(), QStringLiteral("relative/dir"), longFolder, commaFolder}) {
        const EnvironmentVariable runtime("XDG_RUNTIME_DIR", QFile::encodeName(value));
        const auto directory = RuntimeDirectory::create();
        EXPECT_EQ(QFileInfo(directory->path()).absolutePath(), expectedBase) << value.toStdString();
        EXPECT_EQ(modeOf(expectedBase), 0700u);
    }
}

TEST(RuntimeDirectory, RefusesASharedBaseFolder) {
    QTemporaryDir session;
    QDir().mkpath(session.path() + "/halvern");
    // Set by chmod() because the umask would have taken write permission away from others when the
    // folder was made.
    chmod(QFile::encodeName(session.path() + "/halvern").constData(), 0777);
    const EnvironmentVariable runtime("XDG_RUNTIME_DIR", QFile::encodeName(session.path()));
    const auto directory = RuntimeDirectory::create();
    // A base folder that others can write to is passed over in favour of another place, and
    // create() still returns a folder.
    EXPECT_FALSE(directory->path().startsWith(session.path()));
}

// When no private folder can be had, the sentence names the folder and what is wrong with it.
TEST(RuntimeDirectory, SaysWhyAFolderIsNotPrivate) {
    QTemporaryDir temp;
    const QString open = temp.filePath("open");
    QDir().mkpath(open);
    chmod(QFile::encodeName(open).constData(), 0755);
    const QString foreign = temp.filePath("foreign");
    QDir().mkpath(foreign);
    // With mode 0700 the owner is the only thing left to object to.
    chmod(QFile::encodeName(foreign).constData(), 0700);
    // Only root can give a folder away; elsewhere the case is left out.
    const bool gaveAway = chown(QFile::encodeName(foreign).constData(), 4242, 4242) == 0;
    writeFile(temp.filePath("file"), "x");
    QDir().mkpath(temp.filePath("private"));
    chmod(QFile::encodeName(temp.filePath("private")).constData(), 0700);
    // The link leads to a folder that would be accepted by itself, so a refusal can only be about
    // the link.
    QFile::link(temp.filePath("private"), temp.filePath("link"));

    struct Case {
        QString path;
        QString reason;
    };
    // An empty reason means the folder is accepted. A missing folder is made, but only its last
    // level: "new" succeeds, while "none/deeper" fails because its parent doesn't exist.
    std::vector<Case> cases{
        {temp.filePath("new"), {}},
        {temp.filePath("private"), {}},
        {open, "“" + open + "” is open to other users (mode 0755)"},
        {temp.filePath("file"), "“" + temp.filePath("file") + "” is not a folder"},
        {temp.filePath("link"), "“" + temp.filePath("link") + "” is a link, not a folder"},
        {temp.filePath("none/deeper"),
         "“" + temp.filePath("none/deeper") + "” couldn't be created (No such file or directory)"},
    };
    if (gaveAway)
        cases.push_back({foreign, "“" + foreign + "” belongs to another user (uid 4242)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The question has a side effect: it creates a missing folder, and the check after the
        // loop looks at the mode it was given.
        EXPECT_EQ(RuntimeDirectory::whyNotPrivate(c.path).value_or(QString()), c.reason);
    }
    EXPECT_EQ(modeOf(temp.filePath("new")), 0700u) << "made private when missing";
}

// A small Linux machine with one or more devices of each common kind, used as the starting point
// that tests then alter. The image comes before the disk, and this order decides names and boot
// order: the image becomes storage0 with bootindex=0, the disk storage1 with bootindex=1. The
// files needn't exist for tests that only read the command line.
VirtualMachineConfiguration linuxConfiguration(const QString& nvram, const QString& iso,
                                               const QString& disk) {
    VirtualMachineConfiguration configuration;
    configuration.platform = GenericPlatform{};
    configuration.bootLoader = EFIBootLoader{EFIVariableStore{QUrl::fromLocalFile(nvram)}};
    configuration.cpuCount = 1;
    // 256 shifted by 20 bits is 268435456 bytes, or 256 MiB. The 64-bit type keeps larger sizes
    // from overflowing in the shift.
    configuration.memorySize = uint64_t{256} << 20;
    configuration.storageDevices = {
        {StorageDevice::Bus::usbMassStorage, {QUrl::fromLocalFile(iso), true}},
        {StorageDevice::Bus::virtioBlock, {QUrl::fromLocalFile(disk), false}}};
    configuration.networkDevices = {NetworkDevice{}};
    configuration.graphicsDevices = {VirtioGraphicsDevice{{GraphicsScanout{1280, 720}}}};
    configuration.keyboards = {KeyboardDevice{}};
    configuration.pointingDevices = {PointingDevice{}};
    configuration.audioDevices = {SoundDevice{{SoundStream{}}}};
    configuration.consoleDevices = {
        ConsoleDevice{{ConsolePort{spiceAgentPortName, SpiceAgentAttachment{true}}}}};
    return configuration;
}

TEST(QemuCommandLine, PathsReachQemuOnlyAsJSONValues) {
    // Holds the characters with a meaning to an option parser, a shell or JSON: comma, equals
    // sign, space, quotes and a line break. If the value were split at its comma,
    // "file=/etc/passwd" would turn into an option.
    const QString hostile = QStringLiteral("/tmp/a,b c=d \"q\" 'r'\nx,file=/etc/passwd,/");
    const QString nvram = hostile + "NVRAM", iso = hostile + "i.iso", disk = hostile + "Disk.img";
    QemuLaunch launch = fixedLaunch();
    const QStringList args = qemuArguments(linuxConfiguration(nvram, iso, disk), launch);

    // The first two keep QEMU from adding default devices and from reading the user's
    // configuration. With -S the guest's processors stay stopped until a command on the monitor
    // lets them run.
    for (const char* required : {"-nodefaults", "-no-user-config", "-S"}) {
        EXPECT_TRUE(args.contains(required)) << required;
    }
    QStringList filenames;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // The monitor and the display are to be reached through Unix sockets only. The check can
        // cover every argument because this configuration has no port forward, which would rightly
        // contain "tcp".
        EXPECT_FALSE(args[i].contains("tcp", Qt::CaseInsensitive)) << args[i].toStdString();
        // The value after -blockdev must parse as a JSON object, where the path is quoted as a
        // string. In all other arguments the path must not appear at all.
        if (i > 0 && args[i - 1] == "-blockdev") {
            const QJsonObject node = QJsonDocument::fromJson(args[i].toUtf8()).object();
            ASSERT_FALSE(node.isEmpty()) << args[i].toStdString();
            // A disk is made of several nodes; the ones with the driver "file" carry the path, and
            // their locking must be on.
            if (node.value("driver") == "file") {
                filenames << node.value("filename").toString();
                EXPECT_EQ(node.value("locking"), "on");
            }
        } else {
            EXPECT_FALSE(args[i].contains(hostile)) << "outside JSON: " << args[i].toStdString();
        }
    }
    // The whole list in order: the firmware's code, then the machine's own variable store instead
    // of the template, then the image and the disk. Equality also shows that the line break and
    // quotes came through JSON unchanged.
    EXPECT_EQ(filenames, (QStringList{"/fw/code.fd", nvram, iso, disk}));
    EXPECT_TRUE(args.contains(
        "usb-storage,id=storage0-device,bus=xhci.0,drive=storage0,removable=on,bootindex=0"));
    EXPECT_TRUE(args.contains("virtio-blk-pci,id=storage1-device,drive=storage1,bootindex=1"));
    EXPECT_TRUE(args.contains("spice,id=audio0"));
    EXPECT_TRUE(
        args.contains("unix=on,addr=/run/h/spice.sock,disable-ticketing=on,image-compression=off,"
                      "gl=off,agent-mouse=off"));
    EXPECT_TRUE(
        args.contains("virtserialport,bus=console0.0,chardev=console0port0,"
                      "name=com.redhat.spice.0"));
    // fixedLaunch() doesn't ask for KVM, so the machine is emulated with tcg.
    EXPECT_TRUE(args.contains("q35,accel=tcg,pflash0=firmware,pflash1=nvram"));
}

/// Splits an option value the way QEMU's option parser does: "," separates, ",," is a comma.
QStringList qemuOptionParts(const QString& value) {
    // Starts with one empty part so that parts.last() exists from the beginning. "a,,b,c" gives
    // "a,b" and "c", and an empty value gives a single empty part.
    QStringList parts{QString()};
    for (qsizetype i = 0; i < value.size(); ++i) {
        // The pair is looked for before the single comma, and the extra step skips its second
        // half. Three commas in a row are thus a literal comma followed by a separator.
        if (value[i] == ',' && i + 1 < value.size() && value[i + 1] == ',') {
            parts.last() += ',';
            ++i;
        } else if (value[i] == ',') {
            parts << QString();
        } else {
            parts.last() += value[i];
        }
    }
    return parts;
}

TEST(QemuCommandLine, SharedFolderPathAddsNoOptionAndForwardsListenOnLoopbackOnly) {
    QemuLaunch launch;
    launch.emulator = QemuEmulator::forHost();
    launch.firmware = Firmware{"", "/fw/code.fd", "/fw/vars.fd", 4096};
    launch.qmpSocketPath = "/run/h/qmp.sock";
    launch.displaySocketPath = "/run/h/spice.sock";
    struct Case {
        QString path;
        bool readOnly;
    };
    // The second path would switch on readonly by itself if its commas weren't doubled. The third
    // ends in a comma, so its doubled comma stands right before the separator of the next option,
    // and the two must not be confused.
    const Case cases[] = {
        {"/home/me/Shared", false},
        {"/home/me/a,b c=d,readonly=on,,x", false},
        {"/home/me/ends with comma,", true},
    };
    for (const Case& c : cases) {
        auto configuration = linuxConfiguration("/b/NVRAM", "/b/i.iso", "/b/Disk.img");
        configuration.sharedDirectories = {{c.path, "halvern", c.readOnly}};
        const QStringList args = qemuArguments(configuration, launch);
        const qsizetype fsdev = args.indexOf("-fsdev");
        ASSERT_GE(fsdev, 0);
        // readonly=on must appear for the read-only share alone. Comparing the full list also
        // catches an option that a path has smuggled in.
        QStringList expected{"local", "id=share0", "path=" + c.path, "security_model=mapped-xattr"};
        if (c.readOnly) expected << "readonly=on";
        EXPECT_EQ(qemuOptionParts(args[fsdev + 1]), expected) << args[fsdev + 1].toStdString();
        EXPECT_EQ(args[fsdev + 2], "-device");
        // The device finds its file system by the id share0, and the guest mounts it by the tag
        // halvern.
        EXPECT_EQ(args[fsdev + 3], "virtio-9p-pci,fsdev=share0,mount_tag=halvern");
    }

    auto configuration = linuxConfiguration("/b/NVRAM", "/b/i.iso", "/b/Disk.img");
    EXPECT_TRUE(qemuArguments(configuration, launch).contains("user,id=net0"));
    EXPECT_FALSE(qemuArguments(configuration, launch).contains("-fsdev"));
    configuration.networkDevices[0].portForwards = {{PortForward::Protocol::tcp, 2222, 22},
                                                    {PortForward::Protocol::udp, 5353, 53}};
    EXPECT_TRUE(
        qemuArguments(configuration, launch)
            .contains(
                "user,id=net0,hostfwd=tcp:127.0.0.1:2222-:22,hostfwd=udp:127.0.0.1:5353-:53"));
}

// The guest's first user writes into a writable shared folder without a chown first; an owner
// the guest gave the folder, and the owner this computer sees, are left alone.
TEST(QemuSharedFolder, TheGuestsFirstUserOwnsTheFolderUnlessTheGuestChoseAnother) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Reads an owner as QEMU's mapped attributes store it, in four bytes with the lowest first: E8
    // 03 00 00 is 232 + 3 * 256 = 1000. A missing attribute or one of another size gives nullopt.
    const auto attribute = [](const QString& path, const char* name) -> std::optional<uint32_t> {
        unsigned char value[4];
        if (::getxattr(QFile::encodeName(path).constData(), name, value, sizeof value) != 4)
            return std::nullopt;
        return uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 |
               uint32_t(value[3]) << 24;
    };
    struct Case {
        const char* name;
        bool readOnly;
        std::optional<uint32_t> guestsOwner;  // set through the share before this start
        std::optional<uint32_t> uid, gid;     // what the guest sees afterwards
    };
    // A writable folder without an owner is given 1000 for both ids. A read-only one gets no
    // attributes. Where the guest has already set uid 0, that value stays and no gid is added
    // beside it.
    const Case cases[] = {
        {"writable", false, std::nullopt, 1000, 1000},
        {"read-only", true, std::nullopt, std::nullopt, std::nullopt},
        {"chosen in the guest", false, 0, 0, std::nullopt},
    };
    std::vector<SharedDirectoryDevice> shares;
    for (const Case& c : cases) {
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(QDir().mkpath(path));
        if (c.guestsOwner) {
            // Only the lowest byte is filled in, which is enough for the 0 used here; an id above
            // 255 would need the others too.
            const unsigned char value[4] = {uint8_t(*c.guestsOwner), 0, 0, 0};
            if (::setxattr(QFile::encodeName(path).constData(), "user.virtfs.uid", value, 4, 0) !=
                0)
                GTEST_SKIP() << "no extended attributes here";
        }
        // The tags are numbered t0, t1 and t2 by position, so that each share has its own.
        shares.push_back({path, QStringLiteral("t%1").arg(shares.size()), c.readOnly});
    }
    VirtualMachineConfiguration configuration;
    configuration.sharedDirectories = shares;
    QemuEngine::Options options;
    options.kvmDevicePath = dir.filePath("no-kvm");  // no KVM check on the way
    QemuEngine engine(options);
    // The second start meets the attributes the first one wrote and must leave the same result.
    // The machines themselves aren't needed; preparing them is what touches the folders.
    for (int start = 0; start < 2; ++start) engine.makeVirtualMachine(configuration);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        EXPECT_EQ(attribute(path, "user.virtfs.uid"), c.uid);
        EXPECT_EQ(attribute(path, "user.virtfs.gid"), c.gid);
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The owner in the attributes is for the guest only; on this computer the folder must
        // still belong to the user who made it.
        EXPECT_EQ(info.st_uid, ::getuid());
    }
}

TEST(QemuHostPorts, ABusyPortIsNamedAndStopsTheStartBeforeQemuRuns) {
    // No port is named, so the system picks a free one, and the tests below use its number as the
    // busy port.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    const PortForward busy{PortForward::Protocol::tcp, taken.serverPort(), 22};
    EXPECT_FALSE(host_ports::isFree(busy));
    const QString sentence = QStringLiteral(
                                 "Port %1 (TCP) on this computer is already in use by another "
                                 "program. Choose another host port for the forward to the "
                                 "guest's port 22.")
                                 .arg(taken.serverPort());
    EXPECT_EQ(host_ports::busy(busy).localizedDescription(), sentence);
    EXPECT_TRUE(host_ports::isFree({PortForward::Protocol::udp, taken.serverPort(), 22}))
        << "TCP and UDP ports are apart";

    // A program that would only succeed: the start must fail before it is run.
    auto configuration = linuxConfiguration("/b/NVRAM", "/b/i.iso", "/b/Disk.img");
    configuration.networkDevices[0].portForwards = {busy};
    auto machine = std::make_shared<QemuVirtualMachine>(configuration, QStringLiteral("/bin/true"),
                                                        QemuLaunch{}, QemuVirtualMachine::Timing{});
    // Tells three states apart: no value while the start is under way, an empty string for
    // success, and the sentence for a failure. Only the first keeps the wait below going.
    std::optional<QString> failure;
    machine->start([&](const std::optional<Error>& error) {
        failure = error ? error->localizedDescription() : QString();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return failure.has_value(); }, 10000));
    EXPECT_EQ(*failure, sentence);
    EXPECT_EQ(machine->arguments(), QStringList()) << "QEMU was never given its arguments";

    // Taken between that check and QEMU's own bind: QEMU's refusal gets the same sentence.
    QTemporaryDir dir;
    const QString program = dir.filePath("qemu");
    writeFile(program,
              QStringLiteral("#!/bin/sh\necho \"qemu: Could not set up host forwarding rule "
                             "'tcp:127.0.0.1:%1-:22'\" >&2\nexit 1\n")
                  .arg(taken.serverPort())
                  .toUtf8());
    QFile(program).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    // Frees the port again, so the check before the start passes and the failure must come from
    // the script's message. busy holds a copy of the number and stays valid.
    taken.close();
    // The first machine failed before its made-up paths mattered. This one has to get as far as
    // running the program, so its files exist.
    for (const char* name : {"NVRAM", "i.iso", "Disk.img"})
        writeFile(dir.filePath(name), QByteArray(512, '\0'));
    auto runnable =
        linuxConfiguration(dir.filePath("NVRAM"), dir.filePath("i.iso"), dir.filePath("Disk.img"));
    runnable.networkDevices[0].portForwards = {busy};
    auto late = std::make_shared<QemuVirtualMachine>(runnable, program, QemuLaunch{},
                                                     QemuVirtualMachine::Timing{});
    // Without the reset the wait would end at once with the sentence left by the first start, and
    // the comparison would prove nothing.
    failure.reset();
    late->start([&](const std::optional<Error>& error) {
        failure = error ? error->localizedDescription() : QString();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return failure.has_value(); }, 20000));
    EXPECT_EQ(*failure, sentence);
}

// The machine's name is shown by process lists and SPICE clients; whatever it holds, it stays
// one value of -name and never becomes an option of its own.
// A state saved before the machine had the agent's port loads only while every other device
// keeps its bus and address: the port is added last, on a serial bus of its own.
TEST(QemuCommandLine, TheGuestAgentPortComesLastOnABusOfItsOwn) {
    QemuLaunch launch = fixedLaunch();
    // The comma shows that this path, which goes into an option and not into JSON, is escaped as
    // well.
    launch.guestAgentSocketPath = "/run/h,x/agent.sock";
    auto configuration = linuxConfiguration("/b/NVRAM", "/b/i.iso", "/b/Disk.img");
    // A share adds a device near the end of the list; the agent's port has to come after that one
    // too.
    configuration.sharedDirectories = {{"/home/me/Shared", "halvern", false}};
    // The socket path is set for both lists, so the difference between them comes from the agent
    // device in the configuration alone.
    const QStringList without = qemuArguments(configuration, launch);
    configuration.guestAgent = GuestAgentDevice{};
    const QStringList with = qemuArguments(configuration, launch);

    ASSERT_GT(with.size(), without.size());
    // The arguments without the agent must be an unchanged beginning of those with it. A device
    // inserted earlier would shift the addresses that a saved state depends on.
    EXPECT_EQ(with.mid(0, without.size()), without);
    const QStringList added = with.mid(without.size());
    // Three options with one value each: the socket, the serial bus and the port on it.
    ASSERT_EQ(added.size(), 6) << added.join(' ').toStdString();
    EXPECT_EQ(added[0], "-chardev");
    EXPECT_EQ(qemuOptionParts(added[1]),
              (QStringList{"socket", "id=guestagent", "path=/run/h,x/agent.sock", "server=on",
                           "wait=off"}));
    EXPECT_EQ(added.mid(2),
              (QStringList{"-device", "virtio-serial-pci,id=guestagent-bus", "-device",
                           "virtserialport,bus=guestagent-bus.0,chardev=guestagent,"
                           "name=org.qemu.guest_agent.0"}));
}

TEST(QemuCommandLine, TheMachinesNameIsOneValueOfName) {
    // Each comma of a name is doubled, so one becomes two and two become four. The "guest=" in
    // front keeps "help" and "-S" plain values, where alone they could be read as a request for
    // help or an option.
    const struct {
        const char* name;
        const char* value;  // null: no -name at all
    } cases[] = {
        {"Debian 12", "guest=Debian 12"},
        {"a,b", "guest=a,,b"},
        {"x,process=evil,,debug-threads=on", "guest=x,,process=evil,,,,debug-threads=on"},
        {"help", "guest=help"},
        {"-S", "guest=-S"},
        {"", nullptr},
    };
    QemuLaunch launch = fixedLaunch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = linuxConfiguration("/b/NVRAM", "/b/i.iso", "/b/Disk.img");
        configuration.name = QString::fromUtf8(c.name);
        const QStringList args = qemuArguments(configuration, launch);
        const qsizetype at = args.indexOf("-name");
        if (!c.value) {
            EXPECT_EQ(at, -1);
            continue;
        }
        ASSERT_GE(at, 0);
        // First and last position agree, so the option is given once.
        EXPECT_EQ(args.lastIndexOf("-name"), at);
        ASSERT_LT(at + 1, args.size());
        EXPECT_EQ(args[at + 1], QString::fromUtf8(c.value));
        // QEMU splits options at single commas only.
        EXPECT_EQ(QString(args[at + 1]).replace(",,", "").count(','), 0);
    }
}

TEST(QemuCommandLine, PassedFilesReachQemuByTheirDescriptorsOnly) {
    const QString nvram = "/b/M.halvern/NVRAM", iso = "/isos/i.iso", disk = "/b/M.halvern/Disk.img";
    QemuLaunch launch = fixedLaunch();
    // Maps a file's path to the name under which QEMU finds the passed descriptor. The firmware's
    // code isn't listed and so keeps its own path in the result.
    launch.passedFiles = {{nvram, "/dev/fdset/1"}, {iso, "/dev/fdset/2"}, {disk, "/dev/fdset/3"}};
    const QStringList args = qemuArguments(linuxConfiguration(nvram, iso, disk), launch);
    QStringList filenames;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QJsonObject node = QJsonDocument::fromJson(args[i].toUtf8()).object();
        if (args[i - 1] == "-blockdev" && node.value("driver") == "file")
            filenames << node.value("filename").toString();
        // Covers the variable store and the disk, which lie below /b/, in every argument and not
        // just in the block devices. The image in /isos/ is covered by the list of names at the
        // end.
        EXPECT_FALSE(args[i].contains("/b/")) << args[i].toStdString();
    }
    EXPECT_EQ(filenames,
              (QStringList{"/fw/code.fd", "/dev/fdset/1", "/dev/fdset/2", "/dev/fdset/3"}));
}

TEST(QemuCommandLine, ASnapshotChainNamesEveryBackingNodeItself) {
    const QString nvram = "/b/M.halvern/NVRAM", iso = "/isos/i.iso";
    const QString top = "/b/M.halvern/Snapshots/t.qcow2", middle = "/b/M.halvern/Snapshots/m.qcow2",
                  base = "/b/M.halvern/Disk.img";
    VirtualMachineConfiguration configuration = linuxConfiguration(nvram, iso, top);
    // A reference, so the changes below reach the configuration. The disk is the last storage
    // device that linuxConfiguration() adds.
    DiskImageAttachment& disk = configuration.storageDevices.back().attachment;
    disk.format = DiskImageFormat::qcow2;
    // Listed from the top down: the nearest image comes first and the raw base last.
    disk.backing = {{QUrl::fromLocalFile(middle), DiskImageFormat::qcow2},
                    {QUrl::fromLocalFile(base), DiskImageFormat::raw}};
    QemuLaunch launch = fixedLaunch();
    launch.passedFiles = {{top, "/dev/fdset/4"}, {middle, "/dev/fdset/5"}, {base, "/dev/fdset/6"}};
    QHash<QString, QJsonObject> nodes;
    const QStringList args = qemuArguments(configuration, launch);
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i - 1] != "-blockdev") continue;
        const QJsonObject node = QJsonDocument::fromJson(args[i].toUtf8()).object();
        // Nodes refer to each other by name, so a name may occur once only; a second one would
        // also overwrite the first in this table.
        EXPECT_FALSE(nodes.contains(node.value("node-name").toString()));
        nodes.insert(node.value("node-name").toString(), node);
    }
    // The guest's device sits on the top; every qcow2 node says what is below it.
    const auto fileOf = [&](const QJsonObject& image) {
        // Follows an image node to its file node by name. An unknown name gives an empty object
        // and so an empty path, which makes a broken link fail the comparison.
        return nodes.value(image.value("file").toString()).value("filename").toString();
    };
    const QJsonObject device = nodes.value("storage1");
    EXPECT_EQ(device.value("driver"), "qcow2");
    // Only the top of the chain takes writes. The images below it are shared history, and a write
    // to one would spoil every image built on it. A missing key would not equal false either, so
    // the value must be stated.
    EXPECT_EQ(device.value("read-only"), false);
    EXPECT_EQ(fileOf(device), "/dev/fdset/4");
    const QJsonObject below = nodes.value(device.value("backing").toString());
    EXPECT_EQ(below.value("driver"), "qcow2");
    EXPECT_EQ(below.value("read-only"), true);
    EXPECT_EQ(fileOf(below), "/dev/fdset/5");
    const QJsonObject bottom = nodes.value(below.value("backing").toString());
    EXPECT_EQ(bottom.value("driver"), "raw");
    EXPECT_EQ(bottom.value("read-only"), true);
    EXPECT_EQ(fileOf(bottom), "/dev/fdset/6");
    EXPECT_TRUE(args.contains("virtio-blk-pci,id=storage1-device,drive=storage1,bootindex=1"));
}

TEST(QemuFileDescriptors, TheChildInheritsThePassedFilesAndNothingElse) {
    QTemporaryDir dir;
    writeFile(dir.filePath("image"), "image");
    writeFile(dir.filePath("other"), "other");
    QemuFileDescriptors files;
    FileDescriptor image = safe_file::open(dir.path(), "image", true);
    // Noted before add() takes over the descriptor and leaves image empty.
    const int passed = image.get();
    EXPECT_EQ(files.add(std::move(image)), "/dev/fdset/1");
    EXPECT_EQ(files.arguments(),
              (QStringList{"-add-fd", QStringLiteral("fd=%1,set=1").arg(passed)}));
    // A descriptor of this process that is not close-on-exec, as a library might leave one.
    const int stray = ::open(QFile::encodeName(dir.filePath("other")).constData(), O_RDONLY);
    ASSERT_GE(stray, 0);

    QProcess child;
    // Runs in the child between fork and exec, so only what prepareChild() does there decides
    // which descriptors the new program inherits. files is captured by reference and has to live
    // until the child has started.
    child.setChildProcessModifier([&files] { files.prepareChild(); });
    // The shell reads the passed descriptor by its number and prints "stray" if the other one is
    // open too. The expected output of "image" alone therefore proves both halves.
    child.start("/bin/sh", {"-c", QStringLiteral("cat <&%1; test -e /proc/self/fd/%2 && echo stray")
                                      .arg(passed)
                                      .arg(stray)});
    ASSERT_TRUE(child.waitForFinished(60'000));
    ::close(stray);
    EXPECT_EQ(child.readAllStandardOutput(), "image");
}

TEST(QemuEngineValidation, SentencesForWhatIsMissing) {
    QTemporaryDir dir;
    const QString nvram = dir.filePath("NVRAM"), disk = dir.filePath("Disk.img");
    writeFile(disk, QByteArray(512, '\0'));
    writeFile(dir.filePath("i.iso"), "iso");
    const auto configuration = linuxConfiguration(nvram, dir.filePath("i.iso"), disk);

    // Points the search at a folder that holds a disk and an image but no emulator, so the result
    // doesn't depend on what the host has installed.
    QemuEngine::Options noEmulator;
    noEmulator.emulatorSearchPaths = {dir.path()};
    EXPECT_EQ(failureOf([&] { QemuEngine(noEmulator).validate(configuration); }),
              "QEMU (qemu-system-x86_64) is not installed.");

    QemuEngine::Options noFirmware;
    noFirmware.firmwareDirectories = {dir.path()};
    EXPECT_EQ(failureOf([&] { QemuEngine(noFirmware).validate(configuration); }),
              "No EFI firmware for QEMU was found. Install the ovmf package.");

    QemuEngine engine;
    // From here on the variable store is measured against real firmware, so the host must have
    // both the firmware and the emulator.
    if (!FirmwareLocator().find("x86_64", "pc-q35-7.2") || !engine.emulator().findProgram()) {
        GTEST_SKIP() << "QEMU or OVMF not installed";
    }
    // These few bytes don't match the size of the firmware's variable template, which is how a
    // store made for other firmware is noticed.
    writeFile(nvram, "too short");
    EXPECT_EQ(failureOf([&] { engine.validate(configuration); }),
              "The EFI variable store “NVRAM” does not fit the installed firmware. Reset the "
              "machine's firmware settings to start over with fresh ones.");
    QFile::remove(nvram);
    engine.createEFIVariableStore(QUrl::fromLocalFile(nvram));
    EXPECT_NO_THROW(engine.validate(configuration));

    // A link in the store's place is refused; what it points at is never made or written.
    const QString elsewhere = dir.filePath("elsewhere");
    QFile::remove(nvram);
    ASSERT_TRUE(QFile::link(elsewhere, nvram));
    EXPECT_EQ(failureOf([&] { engine.validate(configuration); }),
              "The file “NVRAM” can't be used because it is a link or a special file, not a "
              "regular file.");
    EXPECT_FALSE(QFileInfo::exists(elsewhere));
    QFile::remove(nvram);
    // Puts a fitting store back, so that each refusal below has only its own cause. The variants
    // are copies of this valid configuration with one thing changed.
    engine.createEFIVariableStore(QUrl::fromLocalFile(nvram));

    auto tooMany = configuration;
    tooMany.cpuCount = engine.limits().maximumCPUCount + 1;
    EXPECT_THROW(engine.validate(tooMany), Error);
    auto mac = configuration;
    mac.bootLoader = MacOSBootLoader{};
    EXPECT_THROW(engine.validate(mac), Error);
    auto strangePort = configuration;
    // A port's name ends up inside a device option, where the comma would begin a new setting;
    // such a name is refused.
    strangePort.consoleDevices[0].ports[0].name = "x,chardev=other";
    EXPECT_THROW(engine.validate(strangePort), Error);

    auto twice = configuration;
    // The guest's ports differ, but the host's port 2222 can be bound only once for TCP. With the
    // second forward changed to UDP below, the same number is allowed.
    twice.networkDevices[0].portForwards = {{PortForward::Protocol::tcp, 2222, 22},
                                            {PortForward::Protocol::tcp, 2222, 80}};
    EXPECT_EQ(failureOf([&] { engine.validate(twice); }),
              "Port 2222 (TCP) is forwarded more than once.");
    twice.networkDevices[0].portForwards[1].protocol = PortForward::Protocol::udp;
    EXPECT_NO_THROW(engine.validate(twice));

    auto goneFolder = configuration;
    goneFolder.sharedDirectories = {{dir.filePath("gone"), "halvern", false}};
    EXPECT_EQ(failureOf([&] { engine.validate(goneFolder); }),
              QStringLiteral("The shared folder “%1” doesn't exist.").arg(dir.filePath("gone")));
    auto strangeTag = configuration;
    strangeTag.sharedDirectories = {{dir.path(), "a,b", false}};
    EXPECT_THROW(engine.validate(strangeTag), Error);
}

TEST(QemuEngineDiskImages, AttachingAFileThatCannotBeOpenedFails) {
    QTemporaryDir dir;
    QemuEngine engine;
    const QString failure = failureOf(
        [&] { engine.attachDiskImage(QUrl::fromLocalFile(dir.filePath("Disk.img")), false); });
    EXPECT_TRUE(failure.startsWith("The disk image “Disk.img” couldn't be opened."))
        << failure.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("Disk.img"))) << "attaching must not create the file";
}

TEST(QemuEngineMac, RestoreImagesAreRecognisedButNothingIsSupported) {
    QTemporaryDir dir;
    // The signature that opens a ZIP file, followed by text that is no archive. The file must be
    // accepted all the same, so recognising an image doesn't depend on unpacking it.
    writeFile(dir.filePath("restore.ipsw"), QByteArray("PK\x03\x04", 4) + "rest of a zip");
    writeFile(dir.filePath("notes.txt"), "not a zip");
    QemuEngine engine;
    struct Case {
        QString file;
        bool loads;
        QString error;
    };
    const Case cases[] = {
        {"restore.ipsw", true, {}},
        {"notes.txt", false, "The file “notes.txt” is not a macOS restore image (IPSW)."},
        {"missing.ipsw", false,
         "The restore image “missing.ipsw” couldn't be opened. (No such file or directory)"},
    };
    for (const Case& c : cases) {
        bool answered = false;
        engine.loadRestoreImage(
            QUrl::fromLocalFile(dir.filePath(c.file)),
            [&](std::optional<MacOSRestoreImage> image, std::optional<Error> error) {
                answered = true;
                EXPECT_EQ(image.has_value(), c.loads);
                if (image) {
                    // The image is recognised, but it names no configuration that this engine
                    // could run.
                    EXPECT_FALSE(image->mostFeaturefulSupportedConfiguration);
                }
                if (error) {
                    // Only the beginning is compared, which leaves room for further detail after
                    // the sentence.
                    EXPECT_TRUE(error->localizedDescription().startsWith(c.error))
                        << error->localizedDescription().toStdString();
                }
            });
        EXPECT_FALSE(answered) << "answers come from the event loop";
        EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 5000));
    }
    EXPECT_FALSE(engine.isSupported(MacHardwareModel("VirtualMac2,1")));
}

/// Plays QEMU's side of the protocol.
class FakeQemu : public QObject {
public:
    explicit FakeQemu(const QString& path) {
        // Listens from the constructor on, so a client can connect as soon as the object exists.
        // The greeting goes out when the event loop has handled the connection.
        server.listen(path);
        connect(&server, &QLocalServer::newConnection, this, [this] {
            peer = server.nextPendingConnection();
            peer->write(R"({"QMP": {"version": {}, "capabilities": []}})"
                        "\r\n");
            connect(peer, &QLocalSocket::readyRead, this, [this] {
                // One signal may bring several lines or part of one. The loop takes the complete
                // lines and leaves a remainder for the next signal.
                while (peer->canReadLine())
                    received << QJsonDocument::fromJson(peer->readLine()).object();
            });
        });
    }
    // Needs a connected client: peer is null until the event loop has handled the connection, so
    // tests wait for a received command first.
    void send(const QByteArray& line) { peer->write(line + "\r\n"); }

    QLocalServer server;
    QLocalSocket* peer = nullptr;
    QList<QJsonObject> received;
};

TEST(QmpClient, EventsBeforeARepliesAndAnEndOfFile) {
    QTemporaryDir dir;
    FakeQemu qemu(dir.filePath("qmp.sock"));
    auto* socket = new LocalSocket;
    socket->connectToServer(dir.filePath("qmp.sock"));
    QmpClient client(socket);
    QStringList log;
    bool closed = false;
    // Events and replies go into the same list, so their order relative to each other can be
    // checked.
    QObject::connect(&client, &QmpClient::eventReceived,
                     [&](const QString& name, const QJsonObject&) { log << "event " + name; });
    QObject::connect(&client, &QmpClient::closed, [&] { closed = true; });

    ASSERT_TRUE(QTest::qWaitFor([&] { return qemu.received.size() == 1; }, 5000));
    EXPECT_EQ(qemu.received[0].value("execute"), "qmp_capabilities");
    // QMP accepts no other command before its capabilities have been negotiated, so the client
    // counts as ready only once this reply has arrived.
    EXPECT_FALSE(client.isReady());
    qemu.send(QStringLiteral(R"({"return": {}, "id": %1})")
                  .arg(qemu.received[0].value("id").toInteger())
                  .toUtf8());
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.isReady(); }, 5000));

    client.execute("cont", {}, [&](const QJsonValue&, const QString& error) {
        log << "cont " + (error.isEmpty() ? QStringLiteral("ok") : error);
    });
    client.execute("bogus", {},
                   [&](const QJsonValue&, const QString& error) { log << "bogus " + error; });
    // Three in all: the capabilities command that the client sent by itself and the two queued
    // above.
    ASSERT_TRUE(QTest::qWaitFor([&] { return qemu.received.size() == 3; }, 5000));
    // The ids are read from the requests, as the test shouldn't depend on how the client numbers
    // them.
    const qint64 contId = qemu.received[1].value("id").toInteger();
    const qint64 bogusId = qemu.received[2].value("id").toInteger();
    // The event comes first, and the replies in the other order, in one write.
    qemu.send(QStringLiteral("{\"event\": \"RESUME\", \"timestamp\": {}}\r\n"
                             "{\"error\": {\"class\": \"CommandNotFound\", \"desc\": "
                             "\"The command bogus has not been found\"}, \"id\": %1}\r\n"
                             "{\"return\": {}, \"id\": %2}")
                  .arg(bogusId)
                  .arg(contId)
                  .toUtf8());
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.size() == 3; }, 5000));
    // "bogus" is reported before "cont" although it was sent second, so replies are matched by id
    // and not by order of sending.
    EXPECT_EQ(log, (QStringList{"event RESUME", "bogus The command bogus has not been found",
                                "cont ok"}));

    qemu.peer->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 5000));
}

// A peer that never ends its line would otherwise be buffered for as long as it writes.
TEST(QmpClient, AnUnendingLineIsAProtocolErrorRatherThanAGrowingBuffer) {
    QTemporaryDir dir;
    FakeQemu qemu(dir.filePath("qmp.sock"));
    auto* socket = new LocalSocket;
    socket->connectToServer(dir.filePath("qmp.sock"));
    QmpClient client(socket);
    QString error;
    QObject::connect(&client, &QmpClient::protocolError,
                     [&](const QString& description) { error = description; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return qemu.peer != nullptr; }, 5000));
    const QByteArray chunk(1 << 20, 'x');
    // Sends up to 17 pieces of 1 MiB without a line end and stops at the first error. The client
    // must therefore give up before or at 17825792 bytes.
    for (int i = 0; i < 17 && error.isEmpty(); ++i) {
        qemu.peer->write(chunk);
        // Waits until each piece has left before adding the next, so the client reads along and
        // the data doesn't pile up on this side.
        ASSERT_TRUE(QTest::qWaitFor([&] { return qemu.peer->bytesToWrite() == 0; }, 5000));
        QTest::qWait(10);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !error.isEmpty(); }, 5000));
    EXPECT_EQ(error, QStringLiteral("QEMU sent a message too long to be read."));
}

// QEMU's reply ids are JSON numbers: one past qint64's range was converted all the same
// (undefined, and on this processor the most negative id), a fraction was cut to a whole one.
TEST(QmpClient, OnlyWholeIdsInRangeNameACommand) {
    // No id means that the message is still parsed but names no command.
    struct Case {
        const char* line;
        std::optional<qint64> id;
    };
    // 9007199254740992 is 2^53, up to which a double holds every whole number exactly.
    // 9223372036854775808 is 2^63, one more than the largest qint64, so it must be refused rather
    // than converted. The fraction isn't rounded, and "7" in quotes is a string and not a number.
    const Case cases[] = {
        {R"({"return": {}, "id": 7})", 7},
        {R"({"return": {}, "id": 9007199254740992})", qint64(1) << 53},
        {R"({"return": {}, "id": 1e300})", std::nullopt},
        {R"({"return": {}, "id": -1e300})", std::nullopt},
        {R"({"return": {}, "id": 9223372036854775808})", std::nullopt},
        {R"({"return": {}, "id": 2.5})", std::nullopt},
        {R"({"return": {}, "id": "7"})", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto message = parseQmpMessage(c.line);
        ASSERT_TRUE(message) << c.line;
        EXPECT_EQ(message->id, c.id) << c.line;
    }
}

}  // namespace
