// The shared folder and port forwards against a real guest in QEMU (TCG here): two boots of
// the agent test guest, which reports what it saw of the folder on its web page.
#include "TestGuests.h"
#include "TestMachines.h"
#include "TestPrinters.h"
#include "library/LocalChoices.h"
#include "library/VMLibrary.h"
#include "runtime/PortForwarding.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/HostPorts.h"
#include "runtime/qemu/QemuEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>

namespace {

// Both limits are in milliseconds. Two minutes bound each single step of the host's side, such as
// a start, a stop or a changed forward. 900'000 ms is a quarter of an hour for the guest to boot
// and report, since TCG emulates the processor in software.
constexpr int startTimeout = 120'000;
constexpr int bootTimeout = 900'000;

/// The body of an HTTP GET on 127.0.0.1 (or `host`), or empty when nothing answered.
QByteArray get(uint16_t port, const QString& path,
               const QString& host = QStringLiteral("127.0.0.1")) {
    // The socket's blocking waits need no signal handlers, so this can be called from within a
    // condition that QTest::qWaitFor polls.
    QTcpSocket socket;
    socket.connectToHost(host, port);
    // A refused connection ends this wait early. The empty result means "not yet" to the polling
    // callers, not a failure.
    if (!socket.waitForConnected(5000)) return {};
    socket.write(QStringLiteral("GET %1 HTTP/1.0\r\n\r\n").arg(path).toLatin1());
    QByteArray response;
    // An HTTP/1.0 server closes the connection after its answer, so the disconnect marks the end
    // of the body. A peer that stays connected but silent ends the loop after ten seconds.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        response += socket.readAll();
    // The last bytes can arrive together with the disconnect. The loop's first condition then
    // fails while they are still in the socket's buffer.
    response += socket.readAll();
    const qsizetype body = response.indexOf("\r\n\r\n");
    // For "HTTP/1.0 200 OK\r\n\r\nhi" the blank line is found at 15 and the body starts at 19. The
    // status code plays no part, and an answer cut off within its headers counts as none.
    return response.startsWith("HTTP/1.") && body >= 0 ? response.mid(body + 4) : QByteArray();
}

// Prepares the guest's ISO and a shared folder with a known file in it. A test then builds its
// machine with machine(), boots it with startedInstance(), reads the guest's findings with
// status() and ends with forceStop(), so that nothing uses the folders when they are deleted.
class GuestAccessQemuTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = test_guests::unavailableReason())
            GTEST_SKIP() << reason->toStdString();
        // runtimeFolder lies directly in /tmp, so its path stays short whatever TMPDIR says. Linux
        // limits the path of a Unix socket to 108 bytes.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder.path()));
        // What is kept below the data home goes into the fixture's folder instead of the user's
        // own.
        qputenv("XDG_DATA_HOME", QFile::encodeName(folder.filePath("data")));
        try {
            // Three outcomes are kept apart: an exception fails the test, an empty result skips
            // it, and a path is kept in iso, which machine() dereferences without a check.
            iso = test_guests::agentGuestISO(HALVERN_AGENT_GUEST_SCRIPT, HALVERN_AGENT_GUEST_DIR);
        } catch (const std::runtime_error& error) {
            FAIL() << error.what();
        }
        if (!iso) GTEST_SKIP() << "Debian's packages cannot be downloaded here";
        // Commas, spaces and "=" : each would start an option if the path were not escaped.
        shared = folder.filePath("lib/Shared, with=odd,name,readonly=on");
        // This also creates the parent "lib", where machine() puts the bundle and which the first
        // test opens as its library.
        ASSERT_TRUE(QDir().mkpath(shared));
        QFile probe(shared + "/from-host.txt");
        ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
        // The file is flushed and closed when probe goes out of scope at the end of SetUp, before
        // a guest can look. Both tests expect this text after "share-read:".
        probe.write("hello from the host");
    }

    // Writes the bundle and then records its folder and forwards as chosen on this computer. The
    // settings in the bundle are not enough by themselves: a forward that was not allowed here is
    // listed but not opened.
    VMListing machine(bool readOnly, std::vector<PortForward> forwards) {
        VMMetadata metadata = test_machines::linuxMetadata("Agent guest", *iso);
        metadata.memorySizeInBytes = uint64_t{1} << 30;
        metadata.sharedFolder = SharedFolder{shared, readOnly};
        metadata.portForwards = std::move(forwards);
        const VMListing listing = test_machines::makeMachine(folder.filePath("lib"), metadata);
        local_choices::chooseSharedFolder(listing.bundle.url, *metadata.sharedFolder);
        local_choices::allowForwards(listing.bundle.url, metadata.portForwards);
        return listing;
    }

    // Changes the forwards as the dialog would and waits for the answer: the error, or nullopt on
    // success. A time-out gives nullopt too, but has then already failed the test through the
    // EXPECT below.
    std::optional<Error> change(VMLibrary& library, VMRunner& runner, const VMListing& listing,
                                std::vector<PortForward> forwards) {
        // Added by the user, as the dialog allows them.
        local_choices::allowForwards(listing.bundle.url, forwards);
        // The outer optional says whether the callback has run, the inner one what it reported.
        // Set but holding nullopt is therefore success, and unset is still waiting.
        std::optional<std::optional<Error>> outcome;
        // As the forwarding dialog does with the forwards added there.
        local_choices::allowForwards(listing.bundle.url, forwards);
        port_forwarding::change(library, runner, *library.listing(listing.bundle.url),
                                std::move(forwards),
                                [&](const std::optional<Error>& error) { outcome = error; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, startTimeout));
        return outcome.value_or(std::nullopt);
    }

    /// The guest's report once it has tried the folder.
    QByteArray status(uint16_t port) {
        QByteArray page;
        // The callers check what the page says, which tells more than a time-out would.
        (void)QTest::qWaitFor(
            [&] {
                // "share-user-write:" does not contain "share-write:", so it does not end the
                // wait. The tests read the owner and user lines from this same page, so the guest
                // must have them there by the time "share-write:" appears.
                page = get(port, "/status");
                return page.contains("share-write:");
            },
            bootTimeout);
        return page;
    }

    // Waits for the end of the starting state, whichever state follows. The callers assert running
    // themselves, so a failed start shows its own state in the output.
    static std::shared_ptr<VMInstance> startedInstance(VMRunner& runner, const VMListing& listing) {
        const auto instance = runner.instance(listing);
        instance->start();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return instance->state().kind() != VMRunState::Kind::starting; }, startTimeout));
        return instance;
    }

    static void forceStop(const std::shared_ptr<VMInstance>& instance) {
        instance->forceStop();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !instance->state().isActive(); }, startTimeout));
    }

    // Members are destroyed in reverse order, so the engine goes before the folders its machines
    // used.
    QTemporaryDir folder;
    QTemporaryDir runtimeFolder{"/tmp/hv-run-XXXXXX"};
    std::optional<QString> iso;
    QString shared;
    QemuEngine engine;
};

// The machine starts without forwards, and one boot serves a refused, an opened and a removed
// forward, because booting under emulation is what takes the time.
TEST_F(GuestAccessQemuTest, WritableFolderAndAForwardOpenedWhileRunning) {
    const VMListing listing = machine(false, {});
    VMLibrary library(QUrl::fromLocalFile(folder.filePath("lib")));
    VMRunner runner(engine);
    const auto instance = startedInstance(runner, listing);
    ASSERT_EQ(instance->state(), VMRunState::running());

    // A host port someone else holds is refused with its sentence and not saved.
    QTcpServer someoneElse;
    // Without a port number the system picks a free one. The server keeps it until the end of the
    // test, so the conflict is certain.
    ASSERT_TRUE(someoneElse.listen(QHostAddress::LocalHost));
    const PortForward taken{PortForward::Protocol::tcp, someoneElse.serverPort(), 80};
    const auto refused = change(library, runner, listing, {taken});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->localizedDescription(), host_ports::busy(taken).localizedDescription());

    const auto port = port_forwarding::freeHostPort({taken}, 80);
    ASSERT_TRUE(port);
    const PortForward web{PortForward::Protocol::tcp, *port, 80};
    EXPECT_EQ(change(library, runner, listing, {web}), std::nullopt);
    // Read from the bundle's file again and compared as a whole list, this also shows that the
    // refused forward was not written.
    EXPECT_EQ(VMBundle(listing.bundle).readMetadata().portForwards, std::vector{web});

    // The guest booted with no forward at all, so an answer on this port can come only through the
    // one opened while it ran.
    const QByteArray page = status(*port);
    EXPECT_TRUE(page.contains("share-read:hello from the host")) << page.toStdString();
    EXPECT_TRUE(page.contains("share-write:ok")) << page.toStdString();
    // The guest's first user writes there without a chown first.
    EXPECT_TRUE(page.contains("share-owner:1000:1000")) << page.toStdString();
    EXPECT_TRUE(page.contains("share-user-write:ok")) << page.toStdString();
    EXPECT_TRUE(QFile::exists(shared + "/from-user.txt"));
    QFile written(shared + "/from-guest.txt");
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "written by the guest\n");
    struct stat info {};
    // The guest saw the owner as 1000:1000. On the host the same folder's new file must carry the
    // uid of whoever runs the tests, whatever number that is.
    ASSERT_EQ(::stat(QFile::encodeName(written.fileName()).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getuid()) << "the guest's file belongs to the user";

    // Loopback only: another address of this computer finds nothing listening.
    EXPECT_TRUE(get(*port, "/status", QStringLiteral("127.0.0.2")).isEmpty());

    EXPECT_EQ(change(library, runner, listing, {}), std::nullopt);
    QTcpSocket closed;
    // With no listener the connection is refused and waitForConnected returns false well before
    // its limit.
    closed.connectToHost(QStringLiteral("127.0.0.1"), *port);
    EXPECT_FALSE(closed.waitForConnected(5000)) << "the removed forward still listens";
    forceStop(instance);
}

TEST_F(GuestAccessQemuTest, ReadOnlyFolderAndAForwardFromTheStart) {
    const auto port = port_forwarding::freeHostPort({}, 80);
    ASSERT_TRUE(port);
    // The forward is in the settings and allowed before the start, so it has to be opened as part
    // of starting, without a call to change().
    const VMListing listing = machine(true, {{PortForward::Protocol::tcp, *port, 80}});
    VMRunner runner(engine);
    const auto instance = startedInstance(runner, listing);
    ASSERT_EQ(instance->state(), VMRunState::running());

    const QByteArray page = status(*port);
    EXPECT_TRUE(page.contains("share-read:hello from the host")) << page.toStdString();
    EXPECT_TRUE(page.contains("share-write:refused")) << page.toStdString();
    EXPECT_TRUE(page.contains("share-user-write:refused")) << page.toStdString();
    // The guest's own word is checked on the host: a write it reported as refused must have left
    // no file either.
    EXPECT_FALSE(QFile::exists(shared + "/from-guest.txt"));

    // QEMU can't save a guest that has the 9p folder mounted: the refusal says what to do,
    // and the guest runs on.
    QString failure;
    // Connected before suspend() is called, so the message can't be missed. The empty string
    // stands for "no refusal yet" in the wait below.
    QObject::connect(instance.get(), &VMInstance::suspendFailed,
                     [&](const QString& message) { failure = message; });
    instance->suspend();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failure.isEmpty(); }, startTimeout));
    EXPECT_TRUE(failure.contains("shared folder mounted")) << failure.toStdString();
    // The refusal may arrive while the instance still shows suspending, so running is waited for
    // instead of being checked at once.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return instance->state() == VMRunState::running(); }, startTimeout));
    EXPECT_FALSE(instance->hasSavedState());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !get(*port, "/status").isEmpty(); }, startTimeout))
        << "the guest answers after the refusal";
    forceStop(instance);
}

}  // namespace
