#pragma once

// The server's side of a display channel, for driving DisplayChannelStream without QEMU: the
// link reply with a key of its own, and messages and drawings as the server writes them.

#include "ui/display/module/DisplayChannelStream.h"

#include <spice/enums.h>
#include <spice/protocol.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QRect>

#include <cstdint>
#include <memory>
#include <vector>

namespace display_stream_server {

template <typename T>
void put(QByteArray& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

inline void putRect(QByteArray& bytes, QRect r) {
    put<int32_t>(bytes, r.top());
    put<int32_t>(bytes, r.left());
    put<int32_t>(bytes, r.top() + r.height());
    put<int32_t>(bytes, r.left() + r.width());
}

/// A message as the server frames it once both sides have the mini header.
inline QByteArray message(uint16_t type, const QByteArray& body) {
    QByteArray bytes;
    put(bytes, SpiceMiniDataHeader{type, uint32_t(body.size())});
    return bytes + body;
}

struct Server {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(1024), EVP_PKEY_free};

    /// The link reply offering these common capabilities.
    QByteArray linkReply(uint32_t commonCaps, uint32_t error = SPICE_LINK_ERR_OK) const {
        SpiceLinkReply reply{};
        reply.error = error;
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key.get(), &der);
        if (length == SPICE_TICKET_PUBKEY_BYTES) std::memcpy(reply.pub_key, der, size_t(length));
        OPENSSL_free(der);
        reply.num_common_caps = 1;
        reply.num_channel_caps = 0;
        reply.caps_offset = sizeof(SpiceLinkReply);
        SpiceLinkHeader header{SPICE_MAGIC, SPICE_VERSION_MAJOR, SPICE_VERSION_MINOR,
                               uint32_t(sizeof reply + 4)};
        QByteArray bytes;
        put(bytes, header);
        put(bytes, reply);
        put(bytes, commonCaps);
        return bytes;
    }

    /// The password a ticket carries, or nothing when it does not decrypt.
    QByteArray decrypt(const QByteArray& ticket) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        QByteArray out(256, '\0');
        size_t length = size_t(out.size());
        if (EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
            EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                             reinterpret_cast<const unsigned char*>(ticket.constData()),
                             size_t(ticket.size())) <= 0) {
            return {};
        }
        out.truncate(qsizetype(length));
        return out;
    }

    /// Links the stream with mini headers and no choice of authentication.
    void link(DisplayChannelStream& stream) const {
        stream.takeOutgoing();
        const QByteArray reply = linkReply(1u << SPICE_COMMON_CAP_MINI_HEADER);
        stream.receive(reply.constData(), reply.size());
        const QByteArray ok(4, '\0');
        stream.receive(ok.constData(), ok.size());
        stream.takeOutgoing();
    }
};

inline QByteArray surfaceCreate(uint32_t id, uint32_t width, uint32_t height,
                                uint32_t flags = SPICE_SURFACE_FLAGS_PRIMARY,
                                uint32_t format = SPICE_SURFACE_FMT_32_xRGB) {
    QByteArray body;
    put(body, id);
    put(body, width);
    put(body, height);
    put(body, format);
    put(body, flags);
    return message(SPICE_MSG_DISPLAY_SURFACE_CREATE, body);
}

/// The start of a drawing: surface 0, its box, and clip rectangles when there are any.
inline QByteArray drawBase(QRect box, const std::vector<QRect>& clip = {}) {
    QByteArray body;
    put<uint32_t>(body, 0);
    putRect(body, box);
    put<uint8_t>(body, clip.empty() ? SPICE_CLIP_TYPE_NONE : SPICE_CLIP_TYPE_RECTS);
    if (!clip.empty()) {
        put<uint32_t>(body, uint32_t(clip.size()));
        for (QRect r : clip) putRect(body, r);
    }
    return body;
}

/// What a copy carries besides its box: its bitmap and how it is laid out.
struct Copy {
    QRect box;
    std::vector<uint32_t> pixels;  // rows of `width`, top row first
    uint32_t width = 0;
    uint32_t height = 0;
    QRect source;  // within the bitmap
    std::vector<QRect> clip;
    bool topDown = true;
    uint32_t stridePadding = 0;
    uint16_t rop = SPICE_ROPD_OP_PUT;
    uint8_t imageType = SPICE_IMAGE_TYPE_BITMAP;
    uint8_t imageFlags = 0;
    uint8_t format = SPICE_BITMAP_FMT_32BIT;
    int64_t imageOffsetShift = 0;  // moves the image's offset away from where it is
    int64_t dataCut = 0;           // bytes of pixels left off the end
};

inline QByteArray drawCopy(const Copy& c) {
    QByteArray body = drawBase(c.box, c.clip);
    const uint32_t imageAt = uint32_t(body.size() + 4 + 16 + 2 + 1 + 1 + 8 + 4);
    put<uint32_t>(body, uint32_t(int64_t(imageAt) + c.imageOffsetShift));
    putRect(body, c.source);
    put<uint16_t>(body, c.rop);
    put<uint8_t>(body, 0);    // scale mode
    put<uint8_t>(body, 0);    // mask flags
    put<int64_t>(body, 0);    // mask position
    put<uint32_t>(body, 0);   // mask bitmap
    put<uint64_t>(body, 42);  // image id
    put<uint8_t>(body, c.imageType);
    put<uint8_t>(body, c.imageFlags);
    put<uint32_t>(body, c.width);
    put<uint32_t>(body, c.height);
    put<uint8_t>(body, c.format);
    put<uint8_t>(body, c.topDown ? uint8_t(SPICE_BITMAP_FLAGS_TOP_DOWN) : uint8_t(0));
    put<uint32_t>(body, c.width);
    put<uint32_t>(body, c.height);
    const uint32_t stride = c.width * 4 + c.stridePadding;
    put<uint32_t>(body, stride);
    put<uint32_t>(body, 0);  // no palette
    QByteArray data;
    for (uint32_t row = 0; row < c.height; ++row) {
        const uint32_t from = c.topDown ? row : c.height - 1 - row;
        for (uint32_t x = 0; x < c.width; ++x) put<uint32_t>(data, c.pixels[from * c.width + x]);
        data.append(QByteArray(int(c.stridePadding), '\0'));
    }
    data.chop(qsizetype(c.dataCut));
    return message(SPICE_MSG_DISPLAY_DRAW_COPY, body + data);
}

inline QByteArray drawFill(QRect box, uint32_t color, uint8_t brush = SPICE_BRUSH_TYPE_SOLID) {
    QByteArray body = drawBase(box);
    put<uint8_t>(body, brush);
    if (brush == SPICE_BRUSH_TYPE_SOLID) put<uint32_t>(body, color);
    if (brush == SPICE_BRUSH_TYPE_PATTERN) {
        put<uint32_t>(body, 0);  // the pattern's image
        put<int64_t>(body, 0);   // its position
    }
    put<uint16_t>(body, SPICE_ROPD_OP_PUT);
    put<uint8_t>(body, 0);
    put<int64_t>(body, 0);
    put<uint32_t>(body, 0);
    return message(SPICE_MSG_DISPLAY_DRAW_FILL, body);
}

inline QByteArray copyBits(QRect box, QPoint from) {
    QByteArray body = drawBase(box);
    put<int32_t>(body, from.x());
    put<int32_t>(body, from.y());
    return message(SPICE_MSG_DISPLAY_COPY_BITS, body);
}

}  // namespace display_stream_server
