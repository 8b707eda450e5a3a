#include "runtime/qemu/KVMAccess.h"
#include "runtime/qemu/QemuEngine.h"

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

}  // namespace
