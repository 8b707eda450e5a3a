/*
 * Speaks the client's side of the SPICE display channel on plain byte buffers and draws the result
 * into one QImage, with no socket of its own. The constructor queues the link request; the caller
 * sends what takeOutgoing() gives and hands in replies through receiveBuffer() followed by
 * received(). handleReceived() then works through link reply, link result and messages, taking a
 * unit only once it is complete in m_in. Drawing handlers change the surface in place and gather
 * damage until the caller takes it. Content this code does not draw ends the stream as
 * unsupported, and input that does not hold together ends it as failed; after either, further
 * bytes are dropped.
 */
#include "DisplayChannelStream.h"

#include <spice/enums.h>
#include <spice/protocol.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

/// Reads little-endian fields of one message body, each checked against the body's end; a
/// read past it makes ok() false and gives zeros from then on.
class Fields {
public:
    // A start past the end leaves the position at 0 and ok() false, so m_at never exceeds m_size
    // and the subtractions below cannot wrap.
    Fields(const char* data, uint32_t size, uint32_t at = 0) : m_data(data), m_size(size) {
        seek(at);
    }

    template <typename T>
    T read() {
        T value{};
        if (m_ok && m_size - m_at >= sizeof(T)) {
            // Copied rather than cast, because a field can lie at an address that is not aligned
            // for its type.
            std::memcpy(&value, m_data + m_at, sizeof(T));
            m_at += uint32_t(sizeof(T));
        } else {
            m_ok = false;
        }
        return value;
    }
    // The count is 64 bits wide and is compared with what is left, not added to the position, so a
    // huge value cannot wrap past the check.
    void skip(uint64_t bytes) {
        if (!m_ok || bytes > m_size - m_at) {
            m_ok = false;
        } else {
            m_at += uint32_t(bytes);
        }
    }
    void seek(uint32_t at) {
        if (at > m_size) m_ok = false;
        if (m_ok) m_at = at;
    }
    bool ok() const { return m_ok; }
    uint32_t at() const { return m_at; }
    uint32_t left() const { return m_ok ? m_size - m_at : 0; }
    // Worth using only while ok() holds; check left() before reading through it.
    const char* here() const { return m_data + m_at; }

private:
    const char* m_data;
    uint32_t m_size;
    uint32_t m_at = 0;
    bool m_ok = true;
};

/// A rectangle as the wire has it, right and bottom exclusive, widened so that no sum of two
/// wire values overflows.
struct Area {
    int64_t top = 0, left = 0, bottom = 0, right = 0;

    bool isEmpty() const { return right <= left || bottom <= top; }
    int64_t width() const { return right - left; }
    int64_t height() const { return bottom - top; }
    // Areas that do not meet give a result with its edges crossed, which isEmpty() recognises:
    // columns 0 to 10 and 20 to 30 give left 20, right 10.
    Area intersected(const Area& o) const {
        return {std::max(top, o.top), std::max(left, o.left), std::min(bottom, o.bottom),
                std::min(right, o.right)};
    }
    bool isWithin(const Area& o) const {
        return top >= o.top && left >= o.left && bottom <= o.bottom && right <= o.right;
    }
    // The narrowing to int holds because callers pass only areas already known to lie within the
    // surface.
    QRect toRect() const { return QRect(int(left), int(top), int(width()), int(height())); }
};

// The order is top, left, bottom, right, unlike QRect's, and the initialisers of Area follow it
// too.
Area readArea(Fields& f) {
    Area a;
    a.top = f.read<int32_t>();
    a.left = f.read<int32_t>();
    a.bottom = f.read<int32_t>();
    a.right = f.read<int32_t>();
    return a;
}

Area areaOf(const QImage& image) { return {0, 0, image.height(), image.width()}; }

/// The start of every drawing message: its surface, its box and the rectangles it is clipped to
/// (none: the box alone).
struct DrawBase {
    uint32_t surfaceId = 0;
    Area box;
    std::vector<Area> clip;
    bool clipped = false;
};

std::optional<DrawBase> readDrawBase(Fields& f) {
    DrawBase base;
    base.surfaceId = f.read<uint32_t>();
    base.box = readArea(f);
    const auto clipType = f.read<uint8_t>();
    if (clipType == SPICE_CLIP_TYPE_RECTS) {
        base.clipped = true;
        const auto count = f.read<uint32_t>();
        // A rectangle takes 16 bytes, so the count is checked against the bytes left before memory
        // is reserved for it. The product is 64 bits wide: a count of 0x10000000 would otherwise
        // wrap to 0 and pass.
        if (uint64_t(count) * 16 > f.left()) return std::nullopt;
        base.clip.reserve(count);
        for (uint32_t i = 0; i < count; ++i) base.clip.push_back(readArea(f));
    } else if (clipType != SPICE_CLIP_TYPE_NONE) {
        return std::nullopt;
    }
    if (!f.ok()) return std::nullopt;
    return base;
}

/// The parts of the base's box that are drawn on a surface of the given size.
std::vector<Area> drawnAreas(const DrawBase& base, const Area& surface) {
    const Area box = base.box.intersected(surface);
    if (box.isEmpty()) return {};
    // A clip list with no rectangles is not the same as no clipping: with `clipped` set it draws
    // nothing. Overlapping rectangles are kept as they are, and their common part is drawn twice
    // with the same pixels.
    if (!base.clipped) return {box};
    std::vector<Area> areas;
    for (const Area& rect : base.clip) {
        const Area part = box.intersected(rect);
        if (!part.isEmpty()) areas.push_back(part);
    }
    return areas;
}

/// The mask of a drawing: none is all this draws.
bool readNoMask(Fields& f) {
    // False means either a mask or a body that ended too early. Callers ask ok() afterwards to
    // tell unsupported from malformed.
    const auto flags = f.read<uint8_t>();
    f.skip(8);  // its position
    const auto bitmap = f.read<uint32_t>();
    return f.ok() && flags == 0 && bitmap == 0;
}

QByteArray encryptedEmptyTicket(const uint8_t* publicKey, QString* problem) {
    // d2i_PUBKEY moves the pointer it is given past what it parsed, so it gets a copy.
    const unsigned char* key = publicKey;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        d2i_PUBKEY(nullptr, &key, SPICE_TICKET_PUBKEY_BYTES), EVP_PKEY_free);
    if (!pkey) {
        *problem = QStringLiteral("the display's public key cannot be read");
        return {};
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
    // No password: the ticket is its terminating zero alone, as the server expects it.
    const unsigned char password[1] = {0};
    // EVP_PKEY_get_size gives the upper limit for the output. EVP_PKEY_encrypt then sets the real
    // length, which must equal the protocol's fixed ticket size; the constant is in bits, hence
    // the division by 8.
    QByteArray ticket(EVP_PKEY_get_size(pkey.get()), Qt::Uninitialized);
    size_t length = size_t(ticket.size());
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(ticket.data()), &length,
                         password, sizeof password) <= 0 ||
        length != SPICE_TICKET_KEY_PAIR_LENGTH / 8) {
        *problem = QStringLiteral("the ticket for the display cannot be made");
        return {};
    }
    ticket.truncate(qsizetype(length));
    return ticket;
}

// The value's memory goes out exactly as it is, so the argument's type decides how many bytes are
// sent. Pass integers of an explicit width or the protocol's packed structures.
template <typename T>
void append(QByteArray& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

DisplayChannelStream::DisplayChannelStream(uint32_t connectionId) : m_connectionId(connectionId) {
    SpiceLinkMess link{};
    link.connection_id = m_connectionId;
    link.channel_type = SPICE_CHANNEL_DISPLAY;
    link.channel_id = 0;
    link.num_common_caps = 1;
    link.num_channel_caps = 1;
    // Capability words follow the link message directly, and their offset counts from the start of
    // that message, not from the header before it.
    link.caps_offset = sizeof(SpiceLinkMess);
    const uint32_t commonCaps = (1u << SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION) |
                                (1u << SPICE_COMMON_CAP_AUTH_SPICE) |
                                (1u << SPICE_COMMON_CAP_MINI_HEADER);
    const uint32_t displayCaps = 0;
    SpiceLinkHeader header{};
    header.magic = SPICE_MAGIC;
    header.major_version = SPICE_VERSION_MAJOR;
    header.minor_version = SPICE_VERSION_MINOR;
    // Covers the link message and the two capability words, 8 bytes, but not the header itself.
    header.size = sizeof(SpiceLinkMess) + 2 * sizeof(uint32_t);
    append(m_out, header);
    append(m_out, link);
    append(m_out, commonCaps);
    append(m_out, displayCaps);
}

QByteArray DisplayChannelStream::takeOutgoing() { return std::exchange(m_out, QByteArray()); }

bool DisplayChannelStream::takeSurfaceChanged() { return std::exchange(m_surfaceChanged, false); }

std::vector<QRect> DisplayChannelStream::takeDamage() { return std::exchange(m_damage, {}); }

// Joins a drawing to the newest rectangle when it continues the same rows to the right. Columns 0
// to 63 followed by 64 to 127 become 0 to 127; the +1 is there because QRect's right edge is
// inclusive. Older rectangles are not compared.
void DisplayChannelStream::addDamage(const QRect& area) {
    if (!m_damage.empty()) {
        QRect& last = m_damage.back();
        if (last.top() == area.top() && last.bottom() == area.bottom() &&
            last.right() + 1 == area.left()) {
            last.setRight(area.right());
            return;
        }
        if (last.contains(area)) return;
    }
    // A full list collapses into one rectangle around everything, the new area included. That may
    // cover pixels that were not drawn, but it leaves out none that were.
    if (m_damage.size() == maximumDamageRects) {
        QRect bounds = area;
        for (const QRect& r : m_damage) bounds |= r;
        m_damage.assign(1, bounds);
        return;
    }
    m_damage.push_back(area);
}

// Drops the input buffer, into which message bodies point, so a handler must not read its body
// after calling this. The surface and the damage gathered so far stay.
void DisplayChannelStream::stop(Status status, const QString& problem) {
    m_status = status;
    m_problem = problem;
    m_in.clear();
    m_inStart = 0;
}

void DisplayChannelStream::receive(const char* data, qsizetype size) {
    std::memcpy(receiveBuffer(size), data, size_t(size));
    received(size);
}

// Must be followed by received() before anything else touches m_in: the new bytes are
// uninitialised, and the pointer lasts only until the buffer next changes.
char* DisplayChannelStream::receiveBuffer(qsizetype size) {
    m_inFilled = m_in.size();
    m_in.resize(m_inFilled + size);
    return m_in.data() + m_inFilled;
}

void DisplayChannelStream::received(qsizetype size) {
    // Cuts off the part that was not filled. If 262144 bytes were asked for and 1000 arrived, the
    // buffer ends 1000 bytes after m_inFilled.
    m_in.resize(m_inFilled + size);
    if (m_status == Status::unsupported || m_status == Status::failed) {
        m_in.resize(0);
        return;
    }
    handleReceived();
}

void DisplayChannelStream::handleReceived() {
    while (m_status == Status::linking || m_status == Status::running) {
        // Worked out anew on each pass, since m_inStart moves with each unit taken.
        const char* at = m_in.constData() + m_inStart;
        const qsizetype available = m_in.size() - m_inStart;
        if (m_phase == Phase::linkReply) {
            if (available < qsizetype(sizeof(SpiceLinkHeader))) break;
            SpiceLinkHeader header;
            std::memcpy(&header, at, sizeof header);
            // The lower limit lets handleLinkReply() copy the whole fixed reply without a check of
            // its own; the upper one bounds how much is buffered for it.
            if (header.magic != SPICE_MAGIC || header.major_version != SPICE_VERSION_MAJOR ||
                header.size < sizeof(SpiceLinkReply) || header.size > 4096) {
                stop(Status::failed, QStringLiteral("the display's link reply is not understood"));
                break;
            }
            if (available < qsizetype(sizeof header + header.size)) break;
            // Moved on before the handler runs, because stop() empties the buffer and sets
            // m_inStart to 0; adding to it afterwards would point past the end. The bytes
            // themselves do not move, so `at` stays good.
            m_inStart += qsizetype(sizeof header + header.size);
            handleLinkReply(at + sizeof header, header.size);
        } else if (m_phase == Phase::linkResult) {
            if (available < 4) break;
            uint32_t result;
            std::memcpy(&result, at, sizeof result);
            m_inStart += 4;
            if (result != SPICE_LINK_ERR_OK) {
                stop(Status::failed,
                     QStringLiteral("the display refused the link (error %1)").arg(result));
                break;
            }
            m_status = Status::running;
            m_phase = Phase::messages;
            // No image cache: QEMU's pictures are sent whole and never asked to be kept.
            QByteArray init;
            append(init, uint8_t(1));  // pixmap cache id
            append(init, int64_t(0));  // pixmap cache size
            append(init, uint8_t(0));  // dictionary id
            append(init, int32_t(0));  // dictionary window
            // The header form was settled by the link reply, so this first message already uses
            // the right one.
            queueMessage(SPICE_MSGC_DISPLAY_INIT, init);
        } else {
            // The short header takes 6 bytes (type and size), the full one 18, with a serial
            // number and a sub-message offset besides.
            const qsizetype headerSize = m_miniHeader ? qsizetype(sizeof(SpiceMiniDataHeader))
                                                      : qsizetype(sizeof(SpiceDataHeader));
            if (available < headerSize) break;
            uint16_t type;
            uint32_t bodySize;
            if (m_miniHeader) {
                SpiceMiniDataHeader header;
                std::memcpy(&header, at, sizeof header);
                type = header.type;
                bodySize = header.size;
            } else {
                SpiceDataHeader header;
                std::memcpy(&header, at, sizeof header);
                type = header.type;
                bodySize = header.size;
                if (header.sub_list != 0) {
                    stop(Status::unsupported,
                         QStringLiteral("the display sent a message with sub-messages"));
                    break;
                }
            }
            // Checked before waiting for the body, so a wrong size cannot make the buffer grow
            // without limit.
            if (bodySize > maximumMessageBytes) {
                stop(Status::failed,
                     QStringLiteral("the display sent a message of %1 bytes").arg(bodySize));
                break;
            }
            if (available < headerSize + qsizetype(bodySize)) {
                // Room for the whole message is set aside at once, so a large picture arriving in
                // many chunks need not be moved again and again as the buffer grows.
                m_in.reserve(m_inStart + headerSize + qsizetype(bodySize));
                break;
            }
            m_inStart += headerSize + qsizetype(bodySize);
            handleMessage(type, at + headerSize, bodySize);
            if (m_status != Status::running) break;
            // One acknowledgement goes out for each full window, and the message that sets the
            // window is not counted. With a window of 3 the count runs 2, 1, 0, the ack is queued
            // and the count returns to 3. A window of 0 means no acks.
            if (type != SPICE_MSG_SET_ACK && m_ackWindow != 0 && --m_untilAck == 0) {
                queueMessage(SPICE_MSGC_ACK, {});
                m_untilAck = m_ackWindow;
            }
        }
    }
    // What was handled goes; a message still coming stays.
    if (m_inStart == m_in.size()) {
        m_in.resize(0);
        m_inStart = 0;
    } else if (m_inStart > (1 << 20)) {
        // Taking bytes off the front can move the rest, so it waits until more than 1 MiB has been
        // handled.
        m_in.remove(0, m_inStart);
        m_inStart = 0;
    }
}

void DisplayChannelStream::handleLinkReply(const char* body, uint32_t size) {
    SpiceLinkReply reply;
    std::memcpy(&reply, body, sizeof reply);
    if (reply.error != SPICE_LINK_ERR_OK) {
        stop(Status::failed,
             QStringLiteral("the display refused the link (error %1)").arg(reply.error));
        return;
    }
    // The capability offset counts from the start of the reply; one beyond its end makes ok()
    // false.
    Fields caps(body, size, reply.caps_offset);
    const uint64_t capsBytes = 4 * (uint64_t(reply.num_common_caps) + reply.num_channel_caps);
    if (!caps.ok() || capsBytes > caps.left()) {
        stop(Status::failed, QStringLiteral("the display's link reply is not understood"));
        return;
    }
    // Only the first common word is looked at. A reply without one counts as offering nothing,
    // which gives full headers and no choice of authentication.
    const uint32_t commonCaps = reply.num_common_caps > 0 ? caps.read<uint32_t>() : 0;
    m_miniHeader = commonCaps & (1u << SPICE_COMMON_CAP_MINI_HEADER);
    QString problem;
    const QByteArray ticket = encryptedEmptyTicket(reply.pub_key, &problem);
    if (ticket.isEmpty()) {
        stop(Status::failed, problem);
        return;
    }
    // A server that lets the client choose is told the ticket's kind first.
    if (commonCaps & (1u << SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION))
        append(m_out, SpiceLinkAuthMechanism{SPICE_COMMON_CAP_AUTH_SPICE});
    m_out.append(ticket);
    m_phase = Phase::linkResult;
}

void DisplayChannelStream::queueMessage(uint16_t type, const QByteArray& body) {
    if (m_miniHeader) {
        append(m_out, SpiceMiniDataHeader{type, uint32_t(body.size())});
    } else {
        // The serial is raised before use, so the first message with a full header carries 1.
        append(m_out, SpiceDataHeader{++m_serial, type, uint32_t(body.size()), 0});
    }
    m_out.append(body);
}

// Within the switch, `return` means the message is dealt with or the stream already stopped, while
// `break` leads to the check at the end that reports a malformed message.
void DisplayChannelStream::handleMessage(uint16_t type, const char* body, uint32_t size) {
    Fields f(body, size);
    switch (type) {
        case SPICE_MSG_SET_ACK: {
            const auto generation = f.read<uint32_t>();
            const auto window = f.read<uint32_t>();
            if (!f.ok()) break;
            m_ackWindow = window;
            // The count restarts with the new window, whatever was left of the old one.
            m_untilAck = window;
            QByteArray sync;
            // The generation goes back unchanged, which tells the server which request is being
            // answered.
            append(sync, generation);
            queueMessage(SPICE_MSGC_ACK_SYNC, sync);
            return;
        }
        case SPICE_MSG_PING: {
            const auto id = f.read<uint32_t>();
            const auto timestamp = f.read<uint64_t>();
            if (!f.ok()) break;
            QByteArray pong;
            append(pong, id);
            append(pong, timestamp);
            queueMessage(SPICE_MSGC_PONG, pong);
            return;
        }
        case SPICE_MSG_DISCONNECTING:
            stop(Status::failed, QStringLiteral("the display closed the connection"));
            return;
        case SPICE_MSG_MIGRATE:
        case SPICE_MSG_MIGRATE_DATA:
            stop(Status::unsupported, QStringLiteral("the display is being moved"));
            return;
        case SPICE_MSG_WAIT_FOR_CHANNELS:
        case SPICE_MSG_NOTIFY:
        case SPICE_MSG_LIST:
        case SPICE_MSG_DISPLAY_MODE:
        case SPICE_MSG_DISPLAY_MARK:
        case SPICE_MSG_DISPLAY_RESET:
        case SPICE_MSG_DISPLAY_INVAL_LIST:
        case SPICE_MSG_DISPLAY_INVAL_ALL_PIXMAPS:
        case SPICE_MSG_DISPLAY_INVAL_PALETTE:
        case SPICE_MSG_DISPLAY_INVAL_ALL_PALETTES:
        case SPICE_MSG_DISPLAY_MONITORS_CONFIG:
            // Nothing to draw: no images or palettes are kept, and the primary surface is
            // shown whole.
            return;
        case SPICE_MSG_DISPLAY_SURFACE_CREATE:
            if (createSurface(body, size)) return;
            break;
        case SPICE_MSG_DISPLAY_SURFACE_DESTROY: {
            const auto id = f.read<uint32_t>();
            if (!f.ok()) break;
            // Another surface's id is ignored. When the screen itself goes, its damage goes too,
            // since those rectangles no longer have pixels behind them.
            if (!m_surface.isNull() && id == m_surfaceId) {
                m_surface = QImage();
                m_surfaceChanged = true;
                m_damage.clear();
            }
            return;
        }
        case SPICE_MSG_DISPLAY_DRAW_COPY:
            if (drawCopy(body, size)) return;
            break;
        case SPICE_MSG_DISPLAY_DRAW_FILL:
            if (drawFill(body, size)) return;
            break;
        case SPICE_MSG_DISPLAY_COPY_BITS:
            if (copyBits(body, size)) return;
            break;
        default:
            stop(Status::unsupported,
                 QStringLiteral("the display sent a message of type %1").arg(type));
            return;
    }
    // A handler that returned false has said why when it is something not drawn here; any
    // other refusal is a message that does not hold together.
    if (m_status == Status::running)
        stop(Status::failed,
             QStringLiteral("the display sent a malformed message of type %1").arg(type));
}

// Drawing handlers return false when this does, so a drawing before the surface exists, or for
// another id, ends the stream as malformed.
bool DisplayChannelStream::drawsOnScreen(uint32_t surfaceId) const {
    return !m_surface.isNull() && surfaceId == m_surfaceId;
}

uchar* DisplayChannelStream::screenLine(int64_t y) {
    // The surface's own pixels, written in place: see surface().
    return const_cast<uchar*>(m_surface.constScanLine(int(y)));
}

bool DisplayChannelStream::createSurface(const char* body, uint32_t size) {
    Fields f(body, size);
    const auto id = f.read<uint32_t>();
    const auto width = f.read<uint32_t>();
    const auto height = f.read<uint32_t>();
    const auto format = f.read<uint32_t>();
    const auto flags = f.read<uint32_t>();
    if (!f.ok()) return false;
    if (!(flags & SPICE_SURFACE_FLAGS_PRIMARY)) {
        stop(Status::unsupported, QStringLiteral("the display made a surface besides the screen"));
        return false;
    }
    if (format != SPICE_SURFACE_FMT_32_xRGB && format != SPICE_SURFACE_FMT_32_ARGB) {
        stop(Status::unsupported,
             QStringLiteral("the display's screen has pixel format %1").arg(format));
        return false;
    }
    // Both edges are limited first, which makes the later casts to int fit, and the byte count is
    // worked out in 64 bits. A 1920 by 1080 screen needs 8294400 bytes.
    if (width == 0 || height == 0 || width > uint32_t(maximumSurfaceEdge) ||
        height > uint32_t(maximumSurfaceEdge) ||
        int64_t(width) * height * 4 > maximumSurfaceBytes) {
        stop(Status::failed,
             QStringLiteral("the display's screen is %1×%2").arg(width).arg(height));
        return false;
    }
    QImage surface(int(width), int(height), QImage::Format_RGB32);
    if (surface.isNull()) {
        stop(Status::failed, QStringLiteral("no memory for the display's screen"));
        return false;
    }
    surface.fill(Qt::black);
    // Replaces a surface that was never destroyed, whatever its id. Damage of the old picture is
    // dropped, as the whole surface is reported as changed.
    m_surface = surface;
    m_surfaceId = id;
    m_surfaceChanged = true;
    m_damage.clear();
    return true;
}

bool DisplayChannelStream::drawCopy(const char* body, uint32_t size) {
    Fields f(body, size);
    const auto base = readDrawBase(f);
    if (!base) return false;
    const auto imageAt = f.read<uint32_t>();
    const Area source = readArea(f);
    const auto rop = f.read<uint16_t>();
    f.skip(1);  // the scaling mode: a copy of the box's own size needs none
    if (!readNoMask(f) || rop != SPICE_ROPD_OP_PUT) {
        // With the fields intact the message is merely one not drawn here; a truncated one falls
        // through to the malformed report in handleMessage().
        if (f.ok())
            stop(Status::unsupported, QStringLiteral("the display sent a masked or mixed copy"));
        return false;
    }

    // A second reader over the same body, because the image lies at an offset counted from the
    // body's start.
    Fields image(body, size, imageAt);
    image.skip(8);  // the image's id: nothing is kept
    const auto imageType = image.read<uint8_t>();
    const auto imageFlags = image.read<uint8_t>();
    image.skip(8);  // width and height, which the bitmap repeats
    if (!image.ok() || imageAt == 0) return false;
    if (imageType != SPICE_IMAGE_TYPE_BITMAP ||
        (imageFlags & (SPICE_IMAGE_FLAGS_CACHE_ME | SPICE_IMAGE_FLAGS_CACHE_REPLACE_ME))) {
        stop(Status::unsupported, QStringLiteral("the display sent an image of type %1, flags %2")
                                      .arg(imageType)
                                      .arg(imageFlags));
        return false;
    }
    const auto format = image.read<uint8_t>();
    const auto bitmapFlags = image.read<uint8_t>();
    const auto width = image.read<uint32_t>();
    const auto height = image.read<uint32_t>();
    const auto stride = image.read<uint32_t>();
    image.skip(bitmapFlags & SPICE_BITMAP_FLAGS_PAL_FROM_CACHE ? 8 : 4);  // no palette at 32 bits
    if (!image.ok()) return false;
    if (format != SPICE_BITMAP_FMT_32BIT) {
        stop(Status::unsupported,
             QStringLiteral("the display sent a bitmap of format %1").arg(format));
        return false;
    }
    const char* pixels = image.here();
    // Rows may be longer than their pixels but not shorter: 100 pixels need a stride of at least
    // 400, and 50 such rows need 20000 bytes in the body. The products are 64 bits wide so that
    // they cannot wrap.
    if (uint64_t(width) * 4 > stride || uint64_t(stride) * height > image.left()) return false;
    if (source.left < 0 || source.top < 0 || source.right > width || source.bottom > height ||
        source.isEmpty()) {
        return false;
    }
    // With equal sizes each pixel of the box has exactly one source pixel, which the offsets below
    // rely on.
    if (source.width() != base->box.width() || source.height() != base->box.height()) {
        stop(Status::unsupported, QStringLiteral("the display sent a scaled copy"));
        return false;
    }
    if (!drawsOnScreen(base->surfaceId)) return false;

    const bool topDown = bitmapFlags & SPICE_BITMAP_FLAGS_TOP_DOWN;
    for (const Area& area : drawnAreas(*base, areaOf(m_surface))) {
        // Clipping shifts the source along with the target. With a box at column 100, a source at
        // 10 and an area starting at 120, copying starts at source column 30.
        const int64_t sourceLeft = source.left + (area.left - base->box.left);
        for (int64_t y = area.top; y < area.bottom; ++y) {
            const int64_t sourceRow = source.top + (y - base->box.top);
            // A bitmap that is not top-down has its last row first: with 50 rows, source row 0 is
            // stored as row 49.
            const int64_t row = topDown ? sourceRow : int64_t(height) - 1 - sourceRow;
            std::memcpy(screenLine(y) + area.left * 4, pixels + row * stride + sourceLeft * 4,
                        size_t(area.width()) * 4);
        }
        addDamage(area.toRect());
    }
    return true;
}

bool DisplayChannelStream::drawFill(const char* body, uint32_t size) {
    Fields f(body, size);
    const auto base = readDrawBase(f);
    if (!base) return false;
    const auto brushType = f.read<uint8_t>();
    const bool solid = brushType == SPICE_BRUSH_TYPE_SOLID;
    const uint32_t color = solid ? f.read<uint32_t>() : 0;
    // The pattern is passed over rather than refused here, so the fields after it are read from
    // their proper place and a truncated message is still told apart from an unsupported one.
    if (brushType == SPICE_BRUSH_TYPE_PATTERN) f.skip(12);
    const auto rop = f.read<uint16_t>();
    const bool noMask = readNoMask(f);
    if (!f.ok()) return false;
    if (!solid || rop != SPICE_ROPD_OP_PUT || !noMask) {
        stop(Status::unsupported, QStringLiteral("the display sent a patterned or mixed fill"));
        return false;
    }
    if (!drawsOnScreen(base->surfaceId)) return false;
    // Format_RGB32 expects its top byte to be 0xff, so 0x00336699 is stored as 0xff336699.
    const uint32_t pixel = color | 0xff000000u;
    for (const Area& area : drawnAreas(*base, areaOf(m_surface))) {
        for (int64_t y = area.top; y < area.bottom; ++y) {
            auto* line = reinterpret_cast<uint32_t*>(screenLine(y));
            // The offsets count pixels here, as the line is addressed as 32-bit values; the copies
            // multiply by 4 because they address bytes.
            std::fill(line + area.left, line + area.right, pixel);
        }
        addDamage(area.toRect());
    }
    return true;
}

bool DisplayChannelStream::copyBits(const char* body, uint32_t size) {
    Fields f(body, size);
    const auto base = readDrawBase(f);
    if (!base) return false;
    const int64_t sourceX = f.read<int32_t>();
    const int64_t sourceY = f.read<int32_t>();
    if (!f.ok()) return false;
    if (base->clipped) {
        stop(Status::unsupported, QStringLiteral("the display sent a clipped scroll"));
        return false;
    }
    if (!drawsOnScreen(base->surfaceId)) return false;
    const Area surfaceArea = areaOf(m_surface);
    const Area& box = base->box;
    const Area from{sourceY, sourceX, sourceY + box.height(), sourceX + box.width()};
    // An empty box is a valid scroll that does nothing, so it is accepted before its position is
    // checked.
    if (box.isEmpty()) return true;
    // Unlike copies and fills, a scroll is not cut to the surface: both rectangles must lie wholly
    // inside it, or the message counts as malformed.
    if (!box.isWithin(surfaceArea) || !from.isWithin(surfaceArea)) return false;
    // Rows in the order that reads each before it is overwritten.
    const bool upwards = from.top < box.top;
    for (int64_t i = 0; i < box.height(); ++i) {
        // Moving 100 rows from row 0 to row 10 starts with row 99 going to 109. From the top, row
        // 0 would overwrite row 10 before that was copied to row 20. A purely sideways move
        // overlaps within a row, which memmove allows.
        const int64_t r = upwards ? box.height() - 1 - i : i;
        std::memmove(screenLine(box.top + r) + box.left * 4,
                     screenLine(from.top + r) + from.left * 4, size_t(box.width()) * 4);
    }
    // Only the target has changed; the source's pixels outside it stay as they were.
    addDamage(box.toRect());
    return true;
}
