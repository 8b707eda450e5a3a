/*
 * Exercises LocalSocket and LocalServer over real Unix sockets in temporary folders: lines and
 * bulk data, orderly and abrupt ends, failures with their reasons, the socket file, and waits
 * without an event loop. Many tests build a Pair, which listens, connects and turns the event loop
 * until the server hands over its end; peer has to be checked for null before use. Data and
 * signals arrive while the event loop runs, so expectations about them follow a qWaitFor(). Where
 * one side must not be a LocalServer, bindPlainly() provides it through system calls.
 */
#include "runtime/LocalSocket.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

bool closesOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    // A failed fcntl() returns -1, in which the FD_CLOEXEC bit is set too. Checking the sign first
    // keeps a bad descriptor from passing.
    return flags >= 0 && (flags & FD_CLOEXEC);
}

/// A socket bound at path with plain system calls, for a peer on another thread and for a
/// socket file left behind by a server that is gone.
int bindPlainly(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, so that the copied path is followed by a NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(descriptor, 4) != 0) {
        ::close(descriptor);
        return -1;
    }
    // The caller closes the descriptor. Closing it leaves the socket file in the folder, which is
    // how a test gets a stale one.
    return descriptor;
}

/// A connected pair through a LocalServer, with both ends' event-loop behaviour.
struct Pair {
    explicit Pair(const QString& path) {
        // On failure the client stays unconnected and peer null, and server.errorString() holds
        // the reason for the test to print.
        if (!server.listen(path)) return;
        client.connectToServer(path);
        // peer stays null when nobody was accepted in time.
        const bool accepted = QTest::qWaitFor(
            [&] { return (peer = server.nextPendingConnection()) != nullptr; }, 5000);
        Q_UNUSED(accepted);
    }
    LocalServer server;
    LocalSocket client;
    LocalSocket* peer = nullptr;
};

TEST(LocalSocket, ALineEachWayThenAnOrderlyEnd) {
    QTemporaryDir dir;
    Pair pair(dir.filePath("s"));
    ASSERT_NE(pair.peer, nullptr) << qPrintable(pair.server.errorString());
    EXPECT_EQ(pair.client.state(), LocalSocket::State::connected);

    // A line arriving in pieces is a line only once its end has come.
    pair.client.write("par");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pair.peer->bytesAvailable() == 3; }, 5000));
    EXPECT_FALSE(pair.peer->canReadLine());
    pair.client.write("tial\nnext\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pair.peer->canReadLine(); }, 5000));
    EXPECT_EQ(pair.peer->readLine(), "partial\n");
    EXPECT_EQ(pair.peer->readLine(), "next\n");

    // What is queued when the peer disconnects is sent before the connection ends, and stays
    // readable after it has.
    QSignalSpy ended(&pair.client, &LocalSocket::disconnected);
    QSignalSpy failed(&pair.client, &LocalSocket::errorOccurred);
    pair.peer->write("answer\n");
    pair.peer->disconnectFromServer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 1; }, 5000));
    EXPECT_EQ(pair.client.state(), LocalSocket::State::unconnected);
    EXPECT_EQ(pair.client.readAll(), "answer\n");
    EXPECT_EQ(failed.size(), 0) << "an orderly end is no error";
    // After the end nothing is queued any more: write() reports -1 instead of accepting bytes that
    // can't be sent.
    EXPECT_EQ(pair.client.write("late"), -1);
}

TEST(LocalSocket, AQueueLargerThanTheSocketBufferArrivesWholeAndInOrder) {
    QTemporaryDir dir;
    Pair pair(dir.filePath("s"));
    ASSERT_NE(pair.peer, nullptr);
    QByteArray data(8 * 1024 * 1024, Qt::Uninitialized);
    // i * 7 alone repeats every 256 bytes, so a lost or swapped block would go unnoticed. The
    // second term shifts the pattern every 4096 bytes: byte 0 is 0, byte 4096 is 1.
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 4096);
    qint64 reported = 0;
    QObject::connect(&pair.client, &LocalSocket::bytesWritten,
                     [&](qint64 bytes) { reported += bytes; });

    EXPECT_EQ(pair.client.write(data), data.size()) << "write() queues, never blocks";
    // 8 MiB is far more than a socket buffer takes at once, so some of it has to be waiting still.
    EXPECT_GT(pair.client.bytesToWrite(), 0);
    QByteArray received;
    QObject::connect(pair.peer, &LocalSocket::readyRead, [&] { received += pair.peer->readAll(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() >= data.size(); }, 30000));
    EXPECT_TRUE(received == data);
    EXPECT_EQ(pair.client.bytesToWrite(), 0);
    // bytesWritten comes in portions; together they must account for each byte once.
    EXPECT_EQ(reported, data.size());
}

// No descriptor of ours may reach a child process, and the peer's socket file is the user's.
TEST(LocalSocket, DescriptorsCloseOnExecAndTheSocketFileIsTheOwnersOnly) {
    QTemporaryDir dir;
    // With a umask of 0 nothing else narrows the mode, so the 0600 expected below must come from
    // the server itself. The umask belongs to the whole process and is put back right after.
    const mode_t before = ::umask(0);
    Pair pair(dir.filePath("s"));
    ::umask(before);
    ASSERT_NE(pair.peer, nullptr);
    EXPECT_TRUE(closesOnExec(pair.client.socketDescriptor()));
    EXPECT_TRUE(closesOnExec(pair.peer->socketDescriptor()));
    struct stat file {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir.filePath("s")).constData(), &file), 0);
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(file.st_mode & 07777, mode_t(0600));

    pair.server.close();
    EXPECT_FALSE(QFile::exists(dir.filePath("s"))) << "close() removes its socket file";
}

TEST(LocalSocket, APeerThatGoesMidWriteEndsTheConnectionWithoutASignal) {
    QTemporaryDir dir;
    Pair pair(dir.filePath("s"));
    ASSERT_NE(pair.peer, nullptr);
    QSignalSpy ended(&pair.client, &LocalSocket::disconnected);
    // Too much for the socket buffer, so bytes are still queued when the peer closes.
    pair.client.write(QByteArray(8 * 1024 * 1024, 'x'));
    pair.peer->close();
    // Without MSG_NOSIGNAL the write into the closed socket would raise SIGPIPE and end the
    // test program here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 1; }, 5000));
    EXPECT_EQ(pair.client.state(), LocalSocket::State::unconnected);
    // What could not be sent is dropped with the connection and doesn't stay counted as waiting.
    EXPECT_EQ(pair.client.bytesToWrite(), 0);
}

TEST(LocalSocket, ConnectingAndListeningFailWithTheReason) {
    QTemporaryDir dir;
    const QString file = dir.filePath("file");
    {
        QFile plain(file);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    // A living listener holds this name, so listening on it must fail.
    const int taken = bindPlainly(dir.filePath("taken"));
    ASSERT_GE(taken, 0);
    // 110 characters on top of the folder's path exceed the 107 bytes that fit an address beside
    // its closing NUL.
    const QString tooLong = dir.path() + '/' + QString(110, 'n');

    const struct {
        const char* what;
        QString path;
        int error;
        QString reason;
    } connecting[] = {
        {"nothing there", dir.filePath("gone"), ENOENT, "No such file or directory."},
        {"a plain file", file, ECONNREFUSED, "Connection refused."},
        {"too long", tooLong, ENAMETOOLONG, "can have at most 107."},
        {"a NUL inside", dir.filePath(QStringLiteral("a%1b").arg(QChar(0))), EINVAL,
         "contains a NUL character."},
        {"no path", QString(), ENOENT, "No socket path was given."},
    };
    for (const auto& c : connecting) {
        SCOPED_TRACE(c.what);
        LocalSocket socket;
        // Attached before connecting, since a path may be turned down before the wait begins.
        // Either way there must be one signal, and it must agree with error() and errorString().
        QSignalSpy failed(&socket, &LocalSocket::errorOccurred);
        socket.connectToServer(c.path);
        EXPECT_FALSE(socket.waitForConnected(1000));
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed[0][0].toInt(), c.error);
        EXPECT_EQ(socket.error(), c.error);
        EXPECT_TRUE(socket.errorString().endsWith(c.reason)) << qPrintable(socket.errorString());
        EXPECT_EQ(socket.state(), LocalSocket::State::unconnected);
    }

    const struct {
        const char* what;
        QString path;
        QString reason;
    } listening[] = {
        {"taken", dir.filePath("taken"), "Address already in use."},
        {"a plain file", file, "Address already in use."},
        {"no folder", dir.filePath("gone/s"), "No such file or directory."},
        {"too long", tooLong, "can have at most 107."},
    };
    for (const auto& c : listening) {
        SCOPED_TRACE(c.what);
        LocalServer server;
        EXPECT_FALSE(server.listen(c.path));
        EXPECT_FALSE(server.isListening());
        EXPECT_TRUE(server.errorString().endsWith(c.reason)) << qPrintable(server.errorString());
    }
    EXPECT_TRUE(QFile::exists(file)) << "a failed listen leaves what was there";
    ::close(taken);
}

TEST(LocalSocket, APathOfTheMostBytesAnAddressHoldsIsServed) {
    QTemporaryDir dir;
    const QString prefix = dir.path() + '/';
    ASSERT_LT(prefix.size(), 100);
    // Fills the path up to 107 bytes: a prefix of 20 gets 87 more characters. The check before
    // this keeps the count positive.
    const QString longest = prefix + QString(107 - prefix.size(), 'n');
    Pair pair(longest);
    EXPECT_NE(pair.peer, nullptr) << qPrintable(pair.server.errorString());

    LocalServer server;
    EXPECT_FALSE(server.listen(longest + 'n'));
    EXPECT_TRUE(server.errorString().contains("108 bytes")) << qPrintable(server.errorString());
}

TEST(LocalSocket, OnlyAStaleSocketIsRemovedAndCloseLeavesAnotherServersFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s");
    ::close(bindPlainly(path));  // a server that died without removing its socket
    // Without this the listen below would fail with "Address already in use.", since the file
    // outlives the server that made it.
    LocalServer::removeServer(path);
    LocalServer server;
    ASSERT_TRUE(server.listen(path)) << qPrintable(server.errorString());

    const QString file = dir.filePath("file");
    {
        QFile plain(file);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    LocalServer::removeServer(file);
    EXPECT_TRUE(QFile::exists(file));

    // Another server took the name meanwhile: closing must not take its socket away.
    ASSERT_TRUE(QFile::remove(path));
    const int other = bindPlainly(path);
    ASSERT_GE(other, 0);
    // The server's own socket is still open, but its name now belongs to the other one, so the
    // path alone doesn't tell whose file it is.
    server.close();
    EXPECT_TRUE(QFile::exists(path));
    ::close(other);
}

// The blocking waits serve code without an event loop; the peer runs on a thread of its own.
TEST(LocalSocket, BlockingWaitsConnectSendAndReceive) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s");
    // Already listening when the thread starts, so the connection below can't come too early.
    const int listening = bindPlainly(path);
    ASSERT_GE(listening, 0);
    std::thread peer([listening] {
        const int connection = ::accept(listening, nullptr, nullptr);
        char request[5] = {};
        size_t got = 0;
        // A stream may deliver the five bytes in pieces, so reading goes on until all are there or
        // the connection ends.
        while (got < sizeof(request)) {
            const ssize_t count = ::read(connection, request + got, sizeof(request) - got);
            if (count <= 0) break;
            got += size_t(count);
        }
        if (got == sizeof(request) && std::memcmp(request, "ping\n", 5) == 0)
            (void)!::write(connection, "pong\n", 5);
        ::close(connection);
    });

    LocalSocket socket;
    socket.connectToServer(path);
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("ping\n");
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(10000)) answer += socket.readAll();
    EXPECT_EQ(answer, "pong\n");
    // The peer has gone: no more data will come.
    EXPECT_FALSE(socket.waitForReadyRead(10000));
    // The wait that returned false has also taken note of the end, without an event loop to
    // deliver it.
    EXPECT_EQ(socket.state(), LocalSocket::State::unconnected);
    // Joined before the listening descriptor is closed, because the thread uses it, and before the
    // thread object is destroyed, which would end the program if it were still joinable.
    peer.join();
    ::close(listening);
}

}  // namespace
