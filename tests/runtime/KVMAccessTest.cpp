#include "runtime/qemu/KVMAccess.h"
#include "runtime/qemu/KVMProbe.h"
#include "runtime/qemu/QemuEngine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>

namespace {

// Root opens any device node, so what a user meets is asked of a child that is no longer root.
int asOrdinaryUser(const std::function<int()>& check) {
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KVMAccess, ADeviceClosedToTheUserIsToldApartFromNoDevice) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    // Like /dev/kvm on a host where the user is not in the kvm group: rw for owner and group only.
    const QString closed = dir.filePath("kvm");
    QFile file(closed);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ::chmod(QFile::encodeName(closed).constData(), ::geteuid() == 0 ? 0660 : 0);

    struct Case {
        QString path;
        KVMAccess expected;
    };
    const Case cases[] = {
        {QStringLiteral("/dev/null"), KVMAccess::usable},
        {dir.filePath("missing"), KVMAccess::absent},
        {closed, KVMAccess::denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(asOrdinaryUser([&] { return int(kvmAccess(c.path)); }), int(c.expected));
    }

    // The engine says why, once, only for the closed device; the other two have nothing to fix.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const int hasNotice = asOrdinaryUser([&] {
            QemuEngine::Options options;
            options.kvmDevicePath = c.path;
            return QemuEngine(options).performanceNotice() ? 1 : 0;
        });
        EXPECT_EQ(hasNotice, c.expected == KVMAccess::denied ? 1 : 0);
    }
}

TEST(KVMAccess, TheNoticeNamesTheGroupAndTheCommandForThisUser) {
    const auto notice = kvmNotice(KVMAccess::denied, QStringLiteral("alice"));
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->contains(QStringLiteral("slowly")));
    EXPECT_TRUE(notice->contains(QStringLiteral("sudo adduser alice kvm")));
    EXPECT_TRUE(
        kvmNotice(KVMAccess::denied, {})->contains(QStringLiteral("sudo adduser $USER kvm")));
    EXPECT_FALSE(kvmNotice(KVMAccess::usable, QStringLiteral("alice")));
    EXPECT_FALSE(kvmNotice(KVMAccess::absent, QStringLiteral("alice")));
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
        return QByteArray(
                   "echo '{\"QMP\": {}}'; read line; echo '{\"return\": {}}'; "
                   "while read line; do echo '{\"return\": {\"status\": \"") +
               state + "\"}}'; done";
    };
    const QByteArray broken =
        "echo 'KVM internal error. Suberror: 1' >&2; " + monitor("internal-error");
    const QByteArray working = monitor("running");
    const Case cases[] = {
        {"broken", broken.constData(), false},
        {"refused", "echo 'failed to initialize kvm: Operation not permitted' >&2; exit 1", false},
        {"working", working.constData(), true},
        {"quiet exit", "exit 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString program =
            dir.filePath(QStringLiteral("qemu-%1").arg(c.name).replace(' ', '-'));
        const QString starts = program + QStringLiteral(".starts");
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QByteArray("#!/bin/sh\necho x >> '") + QFile::encodeName(starts) + "'\n" +
                     c.script + "\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const KVMProbe probe{program, QStringLiteral("q35"), program,
                             std::chrono::milliseconds(400)};
        EXPECT_EQ(probe.runsFirmware(), c.runs);
        EXPECT_EQ(probe.runsFirmware(), c.runs);
        QFile counted(starts);
        ASSERT_TRUE(counted.open(QIODevice::ReadOnly));
        EXPECT_EQ(counted.readAll().count('\n'), 1) << "the verdict was not kept";
    }
    qputenv("XDG_RUNTIME_DIR", previousRuntime);
}

}  // namespace
