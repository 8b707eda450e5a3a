// The display channel's messages come from QEMU, and their pictures from the guest: reading any
// bytes once the channel is linked must end without touching memory outside the message and
// the screen, and a stream that stopped stays stopped.
#include "DisplayStreamServer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const display_stream_server::Server server;
    DisplayChannelStream stream(1);
    server.link(stream);
    const QByteArray screen = display_stream_server::surfaceCreate(0, 64, 48);
    stream.receive(screen.constData(), screen.size());
    // In two pieces, so that messages also arrive split.
    const qsizetype half = qsizetype(size / 2);
    stream.receive(reinterpret_cast<const char*>(data), half);
    stream.receive(reinterpret_cast<const char*>(data) + half, qsizetype(size) - half);
    const auto damage = stream.takeDamage();
    if (damage.size() > DisplayChannelStream::maximumDamageRects) std::abort();
    for (const QRect& area : damage) {
        if (area.isEmpty() ||
            (!stream.surface().isNull() && !stream.surface().rect().contains(area)))
            std::abort();
    }
    stream.takeOutgoing();
    return 0;
}
