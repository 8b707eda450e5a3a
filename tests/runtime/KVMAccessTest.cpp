/*
 * Tests how access to a KVM device is classified, what a user is told about it, and how the
 * verdict of a trial run of the emulator is kept. Plain files with chosen owners and modes stand
 * in for device nodes and are opened from an unprivileged child, while hand-filled KVMDevice
 * values cover causes that file permissions don't show. Shell scripts take the emulator's place
 * and print what QEMU would. XDG_RUNTIME_DIR is pointed at a temporary folder wherever a verdict
 * is stored, because one left by an earlier case could answer for the next.
 */
#include "runtime/qemu/FirmwareLocator.h"
#include "runtime/qemu/KVMAccess.h"
#include "runtime/qemu/KVMProbe.h"
#include "runtime/qemu/QemuEmulator.h"
#include "runtime/qemu/QemuEngine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <vector>

namespace {

// Root opens any device node, so what a user meets is asked of a child that is no longer root.
int asOrdinaryUser(const std::function<int()>& check) {
    // Without root there is nothing to give up, so the check runs in this process. As root it runs
    // in a forked copy whose memory changes are lost, so a check has to hand back its result as
    // the returned number or through a file.
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        // The groups go first: after setuid() the process no longer has the privilege to change
        // them. Exit code 100 marks a drop that failed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit status carries 8 bits, so a check should return 0 to 255. The -1 for a child that
    // didn't exit normally can't be mistaken for one of those.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Writes an executable shell script.
void writeScript(const QString& path, const QByteArray& body) {
    QFile script(path);
    // ASSERT_TRUE returns from this helper only; the calling test goes on, already marked as
    // failed.
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n" + body + "\n");
    // Closed before anything runs it, since Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

/// Points XDG_RUNTIME_DIR at a private folder of its own for as long as it lives.
class PrivateRuntime {
public:
    PrivateRuntime() : m_previous(qgetenv("XDG_RUNTIME_DIR")) {
        const QString path = m_dir.filePath("runtime");
        QDir().mkpath(path);
        // mkpath() leaves the mode to the umask; setting it here closes the folder to others
        // whatever the umask is.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
    }
    ~PrivateRuntime() { qputenv("XDG_RUNTIME_DIR", m_previous); }
    bool isValid() const { return m_dir.isValid(); }

private:
    // Deleted after the destructor's body has run, so the variable stops naming this folder before
    // it goes.
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

// The advice must be one that works for this device: joining the device's group helps only
// when that group may read and write it.
TEST(KVMAccess, TheNoticeFitsWhoMayOpenTheDevice) {
    // QTemporaryDir makes its folder with mode 0700. Opening it to 0755 lets the unprivileged
    // child reach the files inside, so that a refusal comes from the file's own mode.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const auto node = [&](const char* name, gid_t group, mode_t mode) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(QFile::encodeName(path).constData(), 0, group), 0);
        }
        ::chmod(QFile::encodeName(path).constData(), ::geteuid() == 0 ? mode : 0);
        return path;
    };
    const group* users = ::getgrnam("users");
    // The cases with owners need root for chown() and also a group called users on this host;
    // otherwise only the two cases after this run.
    const bool asRoot = ::geteuid() == 0 && users;

    struct Case {
        QString path;
        KVMAccess expected;
        QStringList says;  // empty: no notice
        QString never = {};
    };
    // Anyone may read and write /dev/null, so it passes for a usable device: access is judged by
    // opening, not by whether KVM answers.
    std::vector<Case> cases = {
        {QStringLiteral("/dev/null"), KVMAccess::usable, {}},
        {dir.filePath("missing"), KVMAccess::absent, {"slowly", "doesn’t exist", "firmware"}},
    };
    if (asRoot) {
        // At 0600 the group has no rights, so the device must first go to group kvm. The plain
        // adduser command is expected as a second step, and only its form in parentheses, the
        // advice for when joining is enough, must be missing.
        cases.push_back({node("root-only", 0, 0600),
                         KVMAccess::denied,
                         {"slowly", "root:root, mode 0600", "does not help",
                          "sudo chgrp kvm " + dir.filePath("root-only"), "sudo adduser nobody kvm"},
                         "(sudo adduser"});
        // 0640 lets the group read but not write, so joining it isn't enough and the advice must
        // widen the mode to 0660.
        cases.push_back({node("group-without-rw", users->gr_gid, 0640),
                         KVMAccess::denied,
                         {"does not help", "sudo chgrp users", "chmod 0660"}});
        // With 0660 joining the group is enough, so a chmod in the notice would be needless
        // advice.
        cases.push_back({node("group", users->gr_gid, 0660),
                         KVMAccess::denied,
                         {"slowly", "(sudo adduser nobody users)", "log out and back in"},
                         "chmod"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(asOrdinaryUser([&] { return int(kvmAccess(c.path)); }), int(c.expected));
        QTemporaryFile said;
        ASSERT_TRUE(said.open());
        ::chmod(QFile::encodeName(said.fileName()).constData(), 0666);
        // Text can't travel in an exit status, so the child leaves the notice in a file.
        // QTemporaryFile creates it for its owner only, hence the chmod to 0666 before this. The
        // advice names the user nobody because it is composed under that user id.
        asOrdinaryUser([&] {
            QemuEngine::Options options;
            options.kvmDevicePath = c.path;
            // Flushed when the lambda returns and destroys it. That has to happen before the
            // child's _exit(), which doesn't flush open files.
            QFile out(said.fileName());
            if (!out.open(QIODevice::WriteOnly)) return 1;
            out.write(QemuEngine(options).performanceNotice().value_or(QString()).toUtf8());
            return 0;
        });
        // The writer used a descriptor of its own, so this one still stands at offset 0 and reads
        // the whole notice.
        const QString notice = QString::fromUtf8(said.readAll());
        EXPECT_EQ(notice.isEmpty(), c.says.isEmpty()) << notice.toStdString();
        for (const QString& part : c.says)
            EXPECT_TRUE(notice.contains(part, Qt::CaseInsensitive))
                << part.toStdString() << " in: " << notice.toStdString();
        if (!c.never.isEmpty()) {
            EXPECT_FALSE(notice.contains(c.never)) << notice.toStdString();
        }
    }
}

TEST(KVMAccess, TheNoticeSaysWhatAppliesWhenPermissionsAreNotTheCause) {
    // The plain case the others are copied from: root:kvm with mode 0660 and a user who isn't in
    // the group. Each variant changes only the fields that make its cause.
    KVMDevice groupDevice;
    groupDevice.path = QStringLiteral("/dev/kvm");
    groupDevice.access = KVMAccess::denied;
    groupDevice.owner = QStringLiteral("root");
    groupDevice.group = QStringLiteral("kvm");
    groupDevice.mode = 0660;
    groupDevice.kvmGroupExists = true;

    struct Case {
        const char* name;
        KVMDevice device;
        QStringList says;
    };
    KVMDevice joined = groupDevice;
    joined.joinedSinceLogin = true;
    // A member of a group with read and write access who is refused all the same: the permissions
    // can't explain it, so the notice has to look beyond them.
    KVMDevice sandboxed = groupDevice;
    sandboxed.inGroup = true;
    KVMDevice noGroup = groupDevice;
    noGroup.group = QStringLiteral("root");
    noGroup.groupIsRoot = true;
    noGroup.mode = 0600;
    noGroup.kvmGroupExists = false;
    // Starts from a default KVMDevice rather than the copied one, so no owner, group or mode is
    // carried into the case.
    KVMDevice unloaded;
    unloaded.path = groupDevice.path;
    unloaded.processorHasVirtualization = true;
    KVMDevice failing = groupDevice;
    failing.access = KVMAccess::usable;
    failing.failsFirmware = true;
    const Case cases[] = {
        {"in the group since logging in", joined, {"after you logged in", "Log out and back in."}},
        {"in the group and refused", sandboxed, {"sandbox or a security module"}},
        {"no kvm group yet", noGroup, {"sudo groupadd --system kvm && sudo chgrp kvm"}},
        {"the module not loaded", unloaded, {"sudo modprobe kvm_intel", "firmware settings"}},
        {"the firmware does not run", failing, {"opens but stops", "Only the host"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto notice = kvmNotice(c.device, QStringLiteral("alice"));
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->startsWith(QStringLiteral("Virtual machines run slowly: ")));
        for (const QString& part : c.says)
            EXPECT_TRUE(notice->contains(part))
                << part.toStdString() << " in: " << notice->toStdString();
        // Joining the kvm group cures none of these causes, so the command that advises it must be
        // absent from every notice.
        EXPECT_FALSE(notice->contains(QStringLiteral("adduser alice kvm)")));
    }
    // With no user name given, the command uses $USER, which the shell fills in when the line is
    // pasted.
    EXPECT_TRUE(kvmNotice(groupDevice, {})->contains(QStringLiteral("(sudo adduser $USER kvm)")));
    // Differs from the failing case only in failsFirmware, which shows that this flag alone brings
    // up the notice for a usable device.
    KVMDevice working = groupDevice;
    working.access = KVMAccess::usable;
    EXPECT_FALSE(kvmNotice(working, QStringLiteral("alice")));
}

// A device that opens but whose KVM cannot run the firmware makes machines run emulated: the
// notice says so once a start or a check has found it.
TEST(KVMAccess, AKVMThatCannotRunTheFirmwareIsNoticed) {
    if (!FirmwareLocator(FirmwareLocator::defaultDirectories())
             .find(QemuEmulator::forHost().architecture,
                   QemuEmulator::forHost().versionedMachineName))
        GTEST_SKIP() << "no EFI firmware for QEMU installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Named like the host's emulator so that the search in emulatorSearchPaths finds it.
    writeScript(dir.filePath(QemuEmulator::forHost().programName),
                "echo 'KVM internal error. Suberror: 1' >&2; exit 1");
    QemuEngine::Options options;
    options.emulatorSearchPaths = {dir.path()};
    options.kvmDevicePath = QStringLiteral("/dev/null");

    const std::pair<const char*, std::function<void(QemuEngine&)>> cases[] = {
        {"a start", [](QemuEngine& engine) { engine.makeVirtualMachine({}); }},
        {"a check", [](QemuEngine& engine) { engine.checkPerformance(); }},
    };
    for (const auto& [name, look] : cases) {
        SCOPED_TRACE(name);
        // A new folder each round: the verdict kept by the first round would otherwise break the
        // "not known" expectation of the second.
        const PrivateRuntime runtime;
        ASSERT_TRUE(runtime.isValid());
        QemuEngine engine(options);
        EXPECT_FALSE(engine.performanceNotice()) << "not known before anything looked";
        look(engine);
        const auto notice = engine.performanceNotice();
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->contains(QStringLiteral("opens but stops"))) << notice->toStdString();
        // Another program of the same boot reads the kept verdict.
        EXPECT_EQ(QemuEngine(options).performanceNotice(), notice);
    }
}

// A KVM that opens but fails at the firmware's start (QEMU says so and stops the guest) runs
// machines emulated; the verdict is kept, so the next start does not look again.
TEST(KVMProbe, AnEmulatorThatReportsAKVMInternalErrorMeansKVMCannotRunTheFirmware) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("runtime")));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("runtime")));
    QFile::setPermissions(dir.filePath("runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    struct Case {
        const char* name;
        const char* script;  // what the emulator does after counting its start
        bool runs;
    };
    // As QEMU's monitor on stdio: a greeting, then one answer a command.
    const auto monitor = [](const char* state) {
        // The opening command gets an empty return; every later line gets a status, such as
        // {"return": {"status": "running"}}. The loop ends when the script's input is closed.
        return QByteArray(
                   "echo '{\"QMP\": {}}'; read line; echo '{\"return\": {}}'; "
                   "while read line; do echo '{\"return\": {\"status\": \"") +
               state + "\"}}'; done";
    };
    // The monitor goes on answering after the error line, so the failure must be read from what
    // the emulator says and not from its exit.
    const QByteArray broken =
        "echo 'KVM internal error. Suberror: 1' >&2; " + monitor("internal-error");
    const QByteArray working = monitor("running");
    // The cases hold bare pointers into broken and working, which therefore have to be named
    // variables that outlive the loop. An exit without any complaint doesn't count against KVM.
    const Case cases[] = {
        {"broken", broken.constData(), false},
        {"refused", "echo 'failed to initialize kvm: Operation not permitted' >&2; exit 1", false},
        {"working", working.constData(), true},
        {"quiet exit", "exit 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "quiet exit" gives the program qemu-quiet-exit. A program for each case keeps the
        // verdicts apart, as all cases share one runtime folder.
        const QString program =
            dir.filePath(QStringLiteral("qemu-%1").arg(c.name).replace(' ', '-'));
        const QString starts = program + QStringLiteral(".starts");
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Each start appends one line before doing anything else, so the newlines in that file
        // count the starts.
        script.write(QByteArray("#!/bin/sh\necho x >> '") + QFile::encodeName(starts) + "'\n" +
                     c.script + "\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const KVMProbe probe{program, QStringLiteral("q35"), program,
                             std::chrono::milliseconds(400)};
        // The first call runs the script and the second must repeat its answer from the kept
        // verdict, for a failure as well as a success.
        EXPECT_EQ(probe.runsFirmware(), c.runs);
        EXPECT_EQ(probe.runsFirmware(), c.runs);
        QFile counted(starts);
        ASSERT_TRUE(counted.open(QIODevice::ReadOnly));
        EXPECT_EQ(counted.readAll().count('\n'), 1) << "the verdict was not kept";
    }
    qputenv("XDG_RUNTIME_DIR", previousRuntime);
}

}  // namespace
