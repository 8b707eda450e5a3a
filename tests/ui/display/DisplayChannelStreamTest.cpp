/*
 * Feeds DisplayChannelStream hand-made server bytes through receive() and checks what it answers,
 * paints and reports, with no socket or QEMU between them. The link test walks through the
 * handshake step by step; the others let Server::link do it, which also drains the outgoing bytes
 * so that later checks see only new messages. Drawing cases then create an 8×4 primary surface,
 * because drawings need one to land on. Results come out through takeOutgoing, surface, takeDamage
 * and status. The last test checks that a stream which stops, as unsupported or failed, stays
 * stopped.
 */
#include "DisplayStreamServer.h"

#include <QColor>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace display_stream_server;
using Status = DisplayChannelStream::Status;

namespace {

// 0xAARRGGBB as QImage::pixel returns it, alpha always opaque. kBlack is also what the tests
// expect of pixels nothing has drawn on.
constexpr uint32_t kRed = 0xffff0000u, kGreen = 0xff00ff00u, kBlue = 0xff0000ffu,
                   kWhite = 0xffffffffu, kBlack = 0xff000000u;

void feed(DisplayChannelStream& stream, const QByteArray& bytes) {
    stream.receive(bytes.constData(), bytes.size());
}

/// A 2×2 bitmap, red green over blue white, copied whole to the box.
Copy squareAt(QRect box) {
    Copy c;
    c.box = box;
    c.pixels = {kRed, kGreen, kBlue, kWhite};
    c.width = 2;
    c.height = 2;
    // As large as the 2×2 boxes the callers pass. A box of another size would make this a scaled
    // copy, which the stream refuses.
    c.source = QRect(0, 0, 2, 2);
    return c;
}

/// The mini-header messages in bytes the stream sent: type and body of each.
std::vector<std::pair<uint16_t, QByteArray>> sentMessages(QByteArray bytes) {
    std::vector<std::pair<uint16_t, QByteArray>> messages;
    // Six bytes are one packed mini header: a 16-bit type and a 32-bit size. A shorter remainder
    // ends the loop and is dropped, so it does not show in the count of messages.
    while (bytes.size() >= 6) {
        SpiceMiniDataHeader header;
        std::memcpy(&header, bytes.constData(), sizeof header);
        // Copied out first: emplace_back takes references, and a field of a packed struct cannot
        // be bound to one.
        const uint16_t type = header.type;
        messages.emplace_back(type, bytes.mid(6, qsizetype(header.size)));
        bytes.remove(0, 6 + header.size);
    }
    return messages;
}

}  // namespace

// Follows the handshake in its order: the client's link message, the server's reply, the encrypted
// ticket, the server's 32-bit result, then the first channel message. It runs once for each way
// the ticket can be sent.
TEST(DisplayChannelStream, LinksWithTheSessionsIdAndAnEmptyTicket) {
    const Server server;
    for (const bool serverLetsChoose : {false, true}) {
        SCOPED_TRACE(serverLetsChoose ? "the server lets the client choose" : "legacy link");
        DisplayChannelStream stream(0x12345678);
        const QByteArray link = stream.takeOutgoing();
        // The 8 bytes after the two structs are two 32-bit words of capabilities.
        ASSERT_EQ(link.size(), qsizetype(sizeof(SpiceLinkHeader) + sizeof(SpiceLinkMess) + 8));
        SpiceLinkHeader header;
        SpiceLinkMess mess;
        std::memcpy(&header, link.constData(), sizeof header);
        std::memcpy(&mess, link.constData() + sizeof header, sizeof mess);
        EXPECT_EQ(header.magic, uint32_t(SPICE_MAGIC));
        EXPECT_EQ(mess.connection_id, 0x12345678u);
        EXPECT_EQ(mess.channel_type, SPICE_CHANNEL_DISPLAY);
        EXPECT_EQ(mess.channel_id, 0);

        // Offered in both rounds, since sentMessages can only split messages that have mini
        // headers.
        uint32_t caps = 1u << SPICE_COMMON_CAP_MINI_HEADER;
        if (serverLetsChoose) caps |= 1u << SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION;
        feed(stream, server.linkReply(caps));
        QByteArray answer = stream.takeOutgoing();
        if (serverLetsChoose) {
            uint32_t mechanism = 0;
            ASSERT_GE(answer.size(), 4);
            std::memcpy(&mechanism, answer.constData(), 4);
            EXPECT_EQ(mechanism, uint32_t(SPICE_COMMON_CAP_AUTH_SPICE));
            // With the choice offered, the 32-bit mechanism comes before the ticket. It has to go,
            // as decrypt expects the ticket alone.
            answer.remove(0, 4);
        }
        // An empty password is sent as its terminating zero, so one byte comes out. A failed
        // decryption gives an empty array and would not match.
        EXPECT_EQ(server.decrypt(answer), QByteArray(1, '\0'));
        EXPECT_EQ(stream.status(), Status::linking);

        // Four zero bytes are the 32-bit SPICE_LINK_ERR_OK. Until they arrive the stream stays in
        // linking, even with its ticket sent.
        feed(stream, QByteArray(4, '\0'));
        EXPECT_EQ(stream.status(), Status::running);
        const auto sent = sentMessages(stream.takeOutgoing());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, SPICE_MSGC_DISPLAY_INIT);
    }

    DisplayChannelStream refused(1);
    feed(refused, server.linkReply(0, SPICE_LINK_ERR_PERMISSION_DENIED));
    EXPECT_EQ(refused.status(), Status::failed);
    DisplayChannelStream notSpice(1);
    // Longer than a link header, so the stream has enough bytes to see that the magic is wrong.
    feed(notSpice, QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n"));
    EXPECT_EQ(notSpice.status(), Status::failed);
}

TEST(DisplayChannelStream, AcknowledgesEachWindowAndAnswersPings) {
    const Server server;
    DisplayChannelStream stream(1);
    server.link(stream);

    QByteArray setAck;
    // Generation 7, which ACK_SYNC must echo in little-endian order, then a window of 2 messages.
    put<uint32_t>(setAck, 7);
    put<uint32_t>(setAck, 2);
    feed(stream, message(SPICE_MSG_SET_ACK, setAck));
    auto sent = sentMessages(stream.takeOutgoing());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, SPICE_MSGC_ACK_SYNC);
    EXPECT_EQ(sent[0].second, QByteArray::fromHex("07000000"));

    feed(stream, message(SPICE_MSG_DISPLAY_MARK, {}));
    EXPECT_TRUE(stream.takeOutgoing().isEmpty());
    // Three in one call bring the count to four: the second and the fourth each complete a window
    // of 2. SET_ACK itself is not counted, or the single mark above would already have been
    // acknowledged.
    feed(stream, message(SPICE_MSG_DISPLAY_MARK, {}) + message(SPICE_MSG_DISPLAY_MARK, {}) +
                     message(SPICE_MSG_DISPLAY_MARK, {}));
    sent = sentMessages(stream.takeOutgoing());
    ASSERT_EQ(sent.size(), 2u);  // after the second and the fourth
    EXPECT_EQ(sent[0].first, SPICE_MSGC_ACK);
    EXPECT_EQ(sent[1].first, SPICE_MSGC_ACK);

    QByteArray ping;
    put<uint32_t>(ping, 5);
    put<uint64_t>(ping, 99);
    ping.append(QByteArray(1000, 'x'));  // the server's measure of the line, not echoed
    feed(stream, message(SPICE_MSG_PING, ping));
    sent = sentMessages(stream.takeOutgoing());
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, SPICE_MSGC_PONG);
    // The 4-byte id and the 8-byte timestamp, without the padding.
    EXPECT_EQ(sent[0].second, ping.left(12));
}

TEST(DisplayChannelStream, DrawsCopiesFillsAndScrollsOnTheScreen) {
    const Server server;
    // `expected` samples some pixels, while `damage` is the complete list in order.
    struct Case {
        const char* name;
        QByteArray drawing;
        std::vector<std::pair<QPoint, uint32_t>> expected;
        std::vector<QRect> damage;
        bool byteByByte = false;
    };
    const Copy topDown = squareAt(QRect(1, 1, 2, 2));
    Copy bottomUp = topDown;
    // drawCopy now writes the bottom row first and 8 zero bytes after each row, a stride of 16
    // instead of 8. `pixels` stays top row first, so the screen must look the same as for topDown.
    bottomUp.topDown = false;
    bottomUp.stridePadding = 8;
    Copy part = topDown;  // the bitmap's right column only
    part.box = QRect(5, 0, 1, 2);
    part.source = QRect(1, 0, 1, 2);
    Copy clipped = topDown;
    // The second rectangle misses the box, so it must add neither pixels nor damage.
    clipped.clip = {QRect(0, 0, 2, 8), QRect(7, 0, 1, 1)};  // only (1,1) and (1,2) are drawn
    Copy offScreen = topDown;                               // half beyond the right edge
    offScreen.box = QRect(7, 0, 2, 2);
    QByteArray manyApart;
    // One round more than the limit, each with two fills in opposite corners, so no fill adjoins
    // the one before it. The bounds of (0,0) and (7,3) are the whole 8×4 screen.
    for (std::size_t i = 0; i <= DisplayChannelStream::maximumDamageRects; ++i) {
        manyApart += drawFill(QRect(0, 0, 1, 1), 0x00ffffff);
        manyApart += drawFill(QRect(7, 3, 1, 1), 0x00ffffff);
    }
    const Copy left = squareAt(QRect(0, 0, 2, 2));
    const Copy right = squareAt(QRect(2, 0, 2, 2));
    // The scrolls overlap their own source, so the order of rows matters. Scrolling down moves
    // rows 1 and 2 to rows 2 and 3: copying row 1 first would overwrite row 2 before it is read,
    // and (2,3) would be green instead of white. The fill's colour has a top byte of 0 and must
    // still come out opaque.
    const std::vector<Case> cases{
        {"a top-down copy",
         drawCopy(topDown),
         {{{1, 1}, kRed}, {{2, 1}, kGreen}, {{1, 2}, kBlue}, {{2, 2}, kWhite}, {{0, 0}, kBlack}},
         {QRect(1, 1, 2, 2)}},
        {"a bottom-up copy with padded rows",
         drawCopy(bottomUp),
         {{{1, 1}, kRed}, {{2, 1}, kGreen}, {{1, 2}, kBlue}, {{2, 2}, kWhite}},
         {QRect(1, 1, 2, 2)}},
        {"part of a bitmap",
         drawCopy(part),
         {{{5, 0}, kGreen}, {{5, 1}, kWhite}},
         {QRect(5, 0, 1, 2)}},
        {"a copy within its clip rectangles",
         drawCopy(clipped),
         {{{1, 1}, kRed}, {{1, 2}, kBlue}, {{2, 1}, kBlack}, {{2, 2}, kBlack}},
         {QRect(1, 1, 1, 2)}},
        {"a copy cut at the screen's edge",
         drawCopy(offScreen),
         {{{7, 0}, kRed}, {{7, 1}, kBlue}},
         {QRect(7, 0, 1, 2)}},
        {"a fill",
         drawFill(QRect(0, 2, 8, 2), 0x00123456),
         {{{0, 2}, 0xff123456u}, {{7, 3}, 0xff123456u}, {{0, 1}, kBlack}},
         {QRect(0, 2, 8, 2)}},
        {"a scroll up by one row",
         drawCopy(topDown) + copyBits(QRect(1, 0, 2, 3), QPoint(1, 1)),
         {{{1, 0}, kRed}, {{2, 0}, kGreen}, {{1, 1}, kBlue}, {{2, 1}, kWhite}},
         {QRect(1, 1, 2, 2), QRect(1, 0, 2, 3)}},
        {"a scroll down by one row",
         drawCopy(topDown) + copyBits(QRect(1, 2, 2, 2), QPoint(1, 1)),
         {{{1, 2}, kRed}, {{2, 3}, kWhite}, {{1, 1}, kRed}},
         {QRect(1, 1, 2, 2), QRect(1, 2, 2, 2)}},
        {"a copy arriving a byte at a time",
         drawCopy(topDown),
         {{{1, 1}, kRed}, {{2, 2}, kWhite}},
         {QRect(1, 1, 2, 2)},
         true},
        {"strips side by side, told as one",
         drawCopy(left) + drawCopy(right),
         {{{0, 0}, kRed}, {{3, 1}, kWhite}},
         {QRect(0, 0, 4, 2)}},
        {"changes far apart, told apart",
         drawFill(QRect(0, 0, 1, 1), 0x00ffffff) + drawFill(QRect(7, 3, 1, 1), 0x00ffffff),
         {{{0, 0}, kWhite}, {{7, 3}, kWhite}, {{3, 1}, kBlack}},
         {QRect(0, 0, 1, 1), QRect(7, 3, 1, 1)}},
        {"more changes than are kept apart, told as their bounds",
         manyApart,
         {{{0, 0}, kWhite}, {{7, 3}, kWhite}},
         {QRect(0, 0, 8, 4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayChannelStream stream(1);
        server.link(stream);
        feed(stream, surfaceCreate(0, 8, 4));
        EXPECT_TRUE(stream.takeSurfaceChanged());
        ASSERT_EQ(stream.surface().size(), QSize(8, 4));
        // The screen's image as the view holds it: the drawing shows in it.
        const QImage shown = stream.surface();
        if (c.byteByByte) {
            // Splits the header and the body at every byte, so the stream must keep a partial
            // message between calls.
            for (char byte : c.drawing) stream.receive(&byte, 1);
        } else {
            feed(stream, c.drawing);
        }
        EXPECT_EQ(stream.status(), Status::running) << stream.problem().toStdString();
        for (const auto& [point, color] : c.expected) {
            EXPECT_EQ(QColor::fromRgba(shown.pixel(point)).name(QColor::HexArgb).toStdString(),
                      QColor::fromRgba(color).name(QColor::HexArgb).toStdString())
                << "at " << point.x() << "," << point.y();
        }
        // Damage gathers over all the drawings fed since the surface was made, and creating the
        // surface adds none of its own.
        EXPECT_EQ(stream.takeDamage(), c.damage);
        // The flag was taken after the creation, and drawing must not raise it again.
        EXPECT_FALSE(stream.takeSurfaceChanged());
    }
}

// Unsupported is for input that is well formed but not drawn here; failed is for input that
// contradicts itself or exceeds a limit.
TEST(DisplayChannelStream, StopsAtWhatItDoesNotDrawOrWhatDoesNotHoldTogether) {
    const Server server;
    const Copy good = squareAt(QRect(0, 0, 2, 2));
    // Starts from a fresh copy of `good` each time, so a case differs from a drawable copy only by
    // its own change.
    const auto copyWith = [&](const std::function<void(Copy&)>& change) {
        Copy c = good;
        change(c);
        return drawCopy(c);
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        Status status;
    };
    QByteArray huge;
    // Only a header, announcing one byte over the limit. The stream must fail on the announced
    // size, as no body follows.
    put(huge, SpiceMiniDataHeader{SPICE_MSG_DISPLAY_DRAW_COPY,
                                  DisplayChannelStream::maximumMessageBytes + 1});
    // The ranges are missed narrowly. The source at (1,1) needs column 2 of a bitmap with columns
    // 0 and 1, the scroll from (7,3) needs column 8 and row 4 of an 8×4 screen, and dataCut leaves
    // 15 of 16 pixel bytes.
    const std::vector<Case> cases{
        {"a cached image", copyWith([](Copy& c) { c.imageFlags = SPICE_IMAGE_FLAGS_CACHE_ME; }),
         Status::unsupported},
        {"a compressed image", copyWith([](Copy& c) { c.imageType = SPICE_IMAGE_TYPE_QUIC; }),
         Status::unsupported},
        {"a bitmap of 24 bits", copyWith([](Copy& c) { c.format = SPICE_BITMAP_FMT_24BIT; }),
         Status::unsupported},
        {"a raster operation", copyWith([](Copy& c) { c.rop = SPICE_ROPD_OP_OR; }),
         Status::unsupported},
        {"a scaled copy", copyWith([](Copy& c) { c.box = QRect(0, 0, 4, 4); }),
         Status::unsupported},
        {"a drawing it has no code for", message(SPICE_MSG_DISPLAY_DRAW_ROP3, QByteArray(64, '\0')),
         Status::unsupported},
        {"a video stream", message(SPICE_MSG_DISPLAY_STREAM_CREATE, QByteArray(64, '\0')),
         Status::unsupported},
        {"a surface besides the screen", surfaceCreate(1, 8, 8, 0), Status::unsupported},
        {"a patterned fill", drawFill(QRect(0, 0, 1, 1), 0, SPICE_BRUSH_TYPE_PATTERN),
         Status::unsupported},
        {"an image past the message's end", copyWith([](Copy& c) { c.imageOffsetShift = 1 << 20; }),
         Status::failed},
        {"pixels cut short", copyWith([](Copy& c) { c.dataCut = 1; }), Status::failed},
        {"a source beyond its bitmap", copyWith([](Copy& c) { c.source = QRect(1, 1, 2, 2); }),
         Status::failed},
        {"a scroll from beyond the screen", copyBits(QRect(0, 0, 2, 2), QPoint(7, 3)),
         Status::failed},
        {"a screen too large", surfaceCreate(0, 20000, 10), Status::failed},
        {"a message too large", huge, Status::failed},
        {"a drawing cut short", message(SPICE_MSG_DISPLAY_DRAW_COPY, QByteArray(10, '\0')),
         Status::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayChannelStream stream(1);
        server.link(stream);
        // The screen exists before the bad bytes, so a refusal is due to them and not to a lack of
        // surface.
        feed(stream, surfaceCreate(0, 8, 4));
        feed(stream, c.bytes);
        EXPECT_EQ(stream.status(), c.status) << stream.problem().toStdString();
        EXPECT_FALSE(stream.problem().isEmpty());
        // Stopped for good: what comes after is not read.
        feed(stream, drawFill(QRect(0, 0, 8, 4), 0x00ffffff));
        // The white fill would cover this pixel. So would the scaled copy's 4×4 box, so black also
        // shows that it was refused before anything was painted.
        EXPECT_EQ(stream.surface().pixel(3, 3), kBlack);
    }
}
