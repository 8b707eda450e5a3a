#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

/// The display channel of a SPICE connection, read without the client library: the link
/// (with the session's connection id), acknowledgements and pings, and the drawing that QEMU's
/// own display sends, a primary surface that bitmaps are copied into, filled and scrolled.
/// The library reads every message with system calls of its own and hands each change to the
/// main loop in an idle of its own; this reads whatever the socket holds at once and reports
/// its changed areas once it is all drawn.
///
/// It does no I/O: bytes read from the socket go to receive(), bytes to send come from
/// takeOutgoing(). Everything the server sends is checked against the message it came in and
/// the surface it draws on. Anything it does not draw (surfaces besides the primary one,
/// compressed or cached images, streams, raster operations other than a plain copy) makes it
/// stop with status() unsupported, for the library to show the display instead.
class DisplayChannelStream {
public:
    enum class Status {
        linking,      ///< the link is under way
        running,      ///< linked; messages are being drawn
        unsupported,  ///< the server sent something this does not draw: problem() says what
        failed,       ///< the server refused the link or broke the protocol: problem() says how
    };

    /// connectionId is the session's, as the main channel's link received it.
    explicit DisplayChannelStream(uint32_t connectionId);

    /// Takes bytes read from the socket and handles every message they complete.
    void receive(const char* data, qsizetype size);
    /// Room for up to `size` bytes to be read into from the socket, so that they need no copy;
    /// received() then says how many came and handles them as receive() does.
    char* receiveBuffer(qsizetype size);
    void received(qsizetype size);
    /// The bytes to send to the server now; empty when there are none.
    QByteArray takeOutgoing();

    Status status() const { return m_status; }
    QString problem() const { return m_problem; }

    /// The primary surface: null before the server made one. Its pixels change in place (the
    /// image is not detached), so an image shown from it sees each change.
    const QImage& surface() const { return m_surface; }
    /// Whether the surface was made, replaced or dropped since the last call.
    bool takeSurfaceChanged();
    /// The parts of the surface drawn since the last call, in the order drawn; empty when
    /// nothing was. Strips side by side (how QEMU sends a changed band) come as one; past
    /// maximumDamageRects, all of it comes as their bounding rectangle.
    std::vector<QRect> takeDamage();
    static constexpr std::size_t maximumDamageRects = 256;

    /// Messages larger than this end the stream as failed: no display message of QEMU's comes
    /// near it (a 4K picture is 32 MiB).
    static constexpr uint32_t maximumMessageBytes = 128u << 20;
    /// The largest surface made: one edge, and its bytes.
    static constexpr int32_t maximumSurfaceEdge = 16384;
    static constexpr int64_t maximumSurfaceBytes = int64_t(512) << 20;

private:
    void handleReceived();
    void handleLinkReply(const char* body, uint32_t size);
    void handleMessage(uint16_t type, const char* body, uint32_t size);
    void queueMessage(uint16_t type, const QByteArray& body);
    void stop(Status status, const QString& problem);

    bool drawCopy(const char* body, uint32_t size);
    bool drawFill(const char* body, uint32_t size);
    bool copyBits(const char* body, uint32_t size);
    bool createSurface(const char* body, uint32_t size);
    /// Whether a drawing on this surface lands on the screen (the only surface made here).
    bool drawsOnScreen(uint32_t surfaceId) const;
    /// Row y of the surface, to draw on.
    uchar* screenLine(int64_t y);
    void addDamage(const QRect& area);

    enum class Phase { linkReply, linkResult, messages };

    uint32_t m_connectionId;
    Status m_status = Status::linking;
    QString m_problem;
    Phase m_phase = Phase::linkReply;
    bool m_miniHeader = false;
    uint64_t m_serial = 0;
    /// Bytes received, handled up to m_inStart; receiveBuffer() lends the room past
    /// m_inFilled.
    QByteArray m_in;
    qsizetype m_inStart = 0;
    qsizetype m_inFilled = 0;
    QByteArray m_out;
    uint32_t m_ackWindow = 0;
    uint32_t m_untilAck = 0;

    QImage m_surface;
    uint32_t m_surfaceId = 0;
    bool m_surfaceChanged = false;
    std::vector<QRect> m_damage;
};
