/*
 * Tests the display channel reader over a real Unix socket, with the test itself playing the
 * server. Listener accepts the reader's connection and exchanges raw bytes, while recordInto()
 * collects the reader's callbacks in a Seen. Both sides share one thread, so the waits turn the
 * event loop to let the reader work. The server side must follow the protocol's order: link,
 * ticket, display init, then drawing.
 */
#include "DisplayStreamServer.h"
#include "ui/display/module/DisplayChannelReader.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace display_stream_server;
using Status = DisplayChannelStream::Status;

namespace {

/// A listening socket standing in for QEMU's display socket.
class Listener {
public:
    explicit Listener(const QString& path) : m_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // The zero-filled address supplies the terminator, so the path must be shorter than
        // sun_path, which is 108 bytes on Linux.
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        listen(m_fd, 4);
    }
    ~Listener() {
        if (m_client >= 0) close(m_client);
        close(m_fd);
    }
    /// Takes the reader's connection.
    bool accept() {
        // Blocks without turning the event loop, so the reader must exist before this is called.
        m_client = ::accept(m_fd, nullptr, nullptr);
        return m_client >= 0;
    }
    void send(const QByteArray& bytes) const {
        ::send(m_client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    /// Waits, turning the event loop, until `size` bytes came from the reader.
    QByteArray receive(qsizetype size) {
        QByteArray bytes;
        (void)QTest::qWaitFor(
            [&] {
                char buffer[4096];
                // Does not block, so the event loop keeps turning between polls. Reads take up to
                // 4096 bytes, so the result can be longer than asked; a shorter one means the five
                // seconds ran out.
                const ssize_t n = recv(m_client, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) bytes.append(buffer, n);
                return bytes.size() >= size;
            },
            5000);
        return bytes;
    }
    void hangUp() {
        close(m_client);
        // Keeps the destructor from closing the same descriptor number a second time.
        m_client = -1;
    }

private:
    int m_fd;
    int m_client = -1;
};

struct Seen {
    int surfaceChanges = 0;
    std::vector<QRect> areas;
    std::optional<std::pair<Status, QString>> stopped;
};

// The callbacks hold a reference to seen, so it must outlive the reader; the tests declare it
// first for that reason.
DisplayChannelReader::Events recordInto(Seen& seen) {
    DisplayChannelReader::Events events;
    events.surfaceChanged = [&seen] { ++seen.surfaceChanges; };
    events.areaChanged = [&seen](QRect area) { seen.areas.push_back(area); };
    events.stopped = [&seen](Status status, const QString& problem) {
        seen.stopped = std::make_pair(status, problem);
    };
    return events;
}

}  // namespace

// Over a real socket: the link both ways, the screen and a drawing told to its owner, and the
// end of the connection told as the end of reading.
TEST(DisplayChannelReader, LinksDrawsAndTellsWhenTheConnectionEnds) {
    QTemporaryDir folder;
    const QString path = folder.filePath("spice.sock");
    Listener listener(path);
    const Server server;
    Seen seen;
    DisplayChannelReader reader(path, 77, recordInto(seen));
    ASSERT_TRUE(listener.accept());
    const qsizetype linkSize = qsizetype(sizeof(SpiceLinkHeader) + sizeof(SpiceLinkMess) + 8);
    const QByteArray link = listener.receive(linkSize);
    ASSERT_EQ(link.size(), linkSize);
    SpiceLinkMess mess;
    std::memcpy(&mess, link.constData() + sizeof(SpiceLinkHeader), sizeof mess);
    EXPECT_EQ(mess.connection_id, 77u);

    listener.send(server.linkReply(1u << SPICE_COMMON_CAP_MINI_HEADER));
    // The key length is in bits, so the division gives the encrypted ticket's size in bytes.
    EXPECT_EQ(server.decrypt(listener.receive(SPICE_TICKET_KEY_PAIR_LENGTH / 8)),
              QByteArray(1, '\0'));
    // A 32-bit zero is SPICE's success result, which ends the link stage.
    listener.send(QByteArray(4, '\0'));
    // A mini header is 6 bytes, a 16-bit type and a 32-bit size, followed here by a 14-byte body.
    listener.receive(6 + 14);  // the display's init

    Copy copy;
    copy.box = QRect(2, 1, 2, 2);
    copy.pixels = {0xffff0000u, 0xff00ff00u, 0xff0000ffu, 0xffffffffu};
    copy.width = 2;
    copy.height = 2;
    copy.source = QRect(0, 0, 2, 2);
    listener.send(surfaceCreate(0, 16, 8) + drawCopy(copy));
    // The surface is sent ahead of the drawing, so once an area is seen the surface change must
    // have been counted too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.areas.empty(); }, 5000));
    EXPECT_EQ(seen.surfaceChanges, 1);
    EXPECT_EQ(seen.areas, std::vector<QRect>{QRect(2, 1, 2, 2)});
    // The 2 × 2 box starts at (2, 1), so (3, 2) is its bottom right corner and must hold the
    // fourth pixel, white.
    EXPECT_EQ(reader.surface().pixel(3, 2), 0xffffffffu);
    EXPECT_FALSE(seen.stopped);

    listener.hangUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.stopped.has_value(); }, 5000));
    EXPECT_EQ(seen.stopped->first, Status::failed);
    EXPECT_EQ(seen.stopped->second, QStringLiteral("the display closed the connection"));
    EXPECT_FALSE(reader.isReading());
}

// The folder is new and nothing creates the socket file, so connecting has to fail. Only the start
// of the message is compared, leaving room for detail after it.
TEST(DisplayChannelReader, ASocketNobodyListensOnIsToldAsFailed) {
    QTemporaryDir folder;
    Seen seen;
    DisplayChannelReader reader(folder.filePath("nobody.sock"), 1, recordInto(seen));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.stopped.has_value(); }, 5000));
    EXPECT_EQ(seen.stopped->first, Status::failed);
    EXPECT_TRUE(
        seen.stopped->second.startsWith(QStringLiteral("the display's socket cannot be reached")))
        << seen.stopped->second.toStdString();
}
