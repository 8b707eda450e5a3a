// What the host asks of QEMU's guest agent, against a real guest running it in QEMU (TCG here):
// one boot, so one test, with generous time-outs.
#include "TestGuests.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/GuestAgentClient.h"
#include "runtime/qemu/QemuEngine.h"
#include "runtime/qemu/QemuVirtualMachine.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

constexpr int startTimeout = 120'000;
constexpr int bootTimeout = 600'000;
// Longer than any lag the guest's clock could have otherwise.
constexpr int suspendedSeconds = 20;

qint64 hostNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// One command on the agent socket of a running machine; none when nothing answered.
std::optional<GuestAgentClient::Reply> ask(const VMInstance& instance, const QString& command,
                                           const QJsonObject& arguments = {}) {
    const auto& machine = dynamic_cast<const QemuVirtualMachine&>(*instance.virtualMachine());
    GuestAgentClient client(machine.runtimeDirectoryPath() + "/agent.sock");
    std::optional<GuestAgentClient::Reply> reply;
    client.execute(
        command, [arguments] { return arguments; }, {5s, 10s},
        [&](const GuestAgentClient::Reply& answer) { reply = answer; });
    if (!QTest::qWaitFor([&] { return reply.has_value(); }, 30'000)) return std::nullopt;
    if (!reply->error.isEmpty()) return std::nullopt;
    return reply;
}

/// The guest's file, read through the agent.
QByteArray guestFile(const VMInstance& instance, const QString& path) {
    const auto handle = ask(instance, "guest-file-open", {{"path", path}});
    if (!handle) return {};
    const auto read = ask(instance, "guest-file-read", {{"handle", handle->result}});
    ask(instance, "guest-file-close", {{"handle", handle->result}});
    return read ? QByteArray::fromBase64(
                      read->result.toObject().value("buf-b64").toString().toLatin1())
                : QByteArray();
}

/// How far the guest's clock is behind the host's, in seconds.
double lagOf(const VMInstance& instance) {
    const qint64 before = hostNanoseconds();
    const auto guest = ask(instance, "guest-get-time");
    if (!guest) return std::numeric_limits<double>::infinity();
    return double(before - guest->result.toInteger()) / 1e9;
}

class GuestAgentQemuTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = test_guests::unavailableReason())
            GTEST_SKIP() << reason->toStdString();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder.path()));
        try {
            iso = test_guests::agentGuestISO(HALVERN_GUEST_AGENT_GUEST_SCRIPT,
                                             HALVERN_GUEST_AGENT_GUEST_DIR);
        } catch (const std::runtime_error& error) {
            FAIL() << error.what();
        }
        if (!iso) GTEST_SKIP() << "Debian's packages cannot be downloaded here";
    }

    QTemporaryDir folder;
    QTemporaryDir runtimeFolder{"/tmp/hv-run-XXXXXX"};
    std::optional<QString> iso;
    QemuEngine engine;
};

TEST_F(GuestAgentQemuTest, ALiveSnapshotFreezesAndThawsTheGuestAndAResumeSetsItsClock) {
    VMMetadata metadata = test_machines::linuxMetadata("Agent", *iso);
    // GRUB finds no room for the kernel in less under this firmware.
    metadata.memorySizeInBytes = uint64_t{1} << 30;
    const VMListing listing = test_machines::makeMachine(folder.path(), metadata);
    VMRunner runner(engine);
    const auto instance = runner.instance(listing);
    instance->start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return instance->state().kind() != VMRunState::Kind::starting; }, startTimeout));
    ASSERT_EQ(instance->state(), VMRunState::running());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return ask(*instance, "guest-ping").has_value(); }, bootTimeout))
        << "the guest's agent never answered";

    // The disk is snapshotted with the guest's file systems frozen, and they are thawed after.
    std::optional<std::optional<QString>> snapshot;
    instance->takeSnapshot("Frozen", false,
                           [&](const std::optional<QString>& error) { snapshot = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return snapshot.has_value(); }, startTimeout));
    EXPECT_EQ(*snapshot, std::nullopt);
    QByteArray hooks;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            hooks = guestFile(*instance, "/run/freeze.log");
            return hooks.contains("thaw");
        },
        60'000));
    EXPECT_EQ(hooks.toStdString(), "freeze\nthaw\n");
    const auto status = ask(*instance, "guest-fsfreeze-status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->result.toString(), "thawed");

    // A switch that fails once the guest is frozen thaws it all the same: this overlay passes
    // our look at its header, but QEMU refuses its cluster size.
    const QString broken = folder.filePath("broken.qcow2");
    ASSERT_EQ(QProcess::execute("qemu-img", {"create", "-q", "-f", "qcow2", broken, "64M"}), 0);
    QFile patch(broken);
    ASSERT_TRUE(patch.open(QIODevice::ReadWrite) && patch.seek(20));
    patch.write(QByteArray::fromHex("000000ff"));
    patch.close();
    std::optional<std::optional<Error>> refused;
    // The installer's medium is the first storage device, the disk the second.
    instance->virtualMachine()->snapshotStorageDevice(
        1, DiskImageLayer{QUrl::fromLocalFile(broken), DiskImageFormat::qcow2}, std::nullopt,
        [&](const std::optional<Error>& diskError, const std::optional<Error>&) {
            refused = diskError;
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused.has_value(); }, startTimeout));
    EXPECT_TRUE(refused->has_value()) << "QEMU took the broken overlay";
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            hooks = guestFile(*instance, "/run/freeze.log");
            return hooks.count("thaw") == 2;
        },
        // Well before the thaw that ends any freeze after ten seconds.
        5'000));
    EXPECT_EQ(hooks.toStdString(), "freeze\nthaw\nfreeze\nthaw\n");

    // The guest's clock stood still while the machine was saved; once resumed it is the
    // host's again.
    instance->suspend();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !instance->state().isActive(); }, startTimeout));
    ASSERT_EQ(instance->state(), VMRunState::suspended());
    QTest::qWait(suspendedSeconds * 1000);
    instance->start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return instance->state().kind() != VMRunState::Kind::starting; }, startTimeout));
    ASSERT_EQ(instance->state(), VMRunState::running());
    double lag = 0;
    // The host's request may be on its way while the first answers come.
    const bool caughtUp = QTest::qWaitFor(
        [&] {
            lag = lagOf(*instance);
            return std::abs(lag) < 3;
        },
        60'000);
    EXPECT_TRUE(caughtUp) << "the guest's clock is " << lag << " s behind the host's";

    instance->forceStop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !instance->state().isActive(); }, startTimeout));
}

}  // namespace
