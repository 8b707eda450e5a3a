// The display's link reply comes from QEMU before anything is drawn: its key, capabilities and
// result are read from any bytes without touching memory outside them, a link that failed
// stays failed and sends nothing more, and a stream is running only once the server has
// accepted the ticket.
#include "ui/display/module/DisplayChannelStream.h"

#include <spice/protocol.h>

#include <cstdint>
#include <cstdlib>

namespace {

bool stopped(DisplayChannelStream::Status status) {
    return status == DisplayChannelStream::Status::failed ||
           status == DisplayChannelStream::Status::unsupported;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DisplayChannelStream stream(1);
    stream.takeOutgoing();
    // Byte by byte first, where a reply's fields are most often cut, then the rest at once.
    const auto* bytes = reinterpret_cast<const char*>(data);
    const size_t split = std::min<size_t>(size, sizeof(SpiceLinkHeader) + 8);
    for (size_t i = 0; i < split; ++i) stream.receive(bytes + i, 1);
    stream.receive(bytes + split, qsizetype(size - split));
    const QByteArray sent = stream.takeOutgoing();

    const auto status = stream.status();
    if (stopped(status) && stream.problem().isEmpty()) std::abort();
    // Running means a link reply, a ticket and the server's yes: more than a link's header.
    if (status == DisplayChannelStream::Status::running &&
        (size < sizeof(SpiceLinkHeader) + sizeof(SpiceLinkReply) + 4 ||
         sent.size() < SPICE_TICKET_KEY_PAIR_LENGTH / 8))
        std::abort();
    if (stopped(status)) {
        const QString problem = stream.problem();
        stream.receive(bytes, qsizetype(size));
        if (stream.status() != status || stream.problem() != problem ||
            !stream.takeOutgoing().isEmpty())
            std::abort();
    }
    for (const QRect& area : stream.takeDamage()) {
        if (area.isEmpty() ||
            (!stream.surface().isNull() && !stream.surface().rect().contains(area)))
            std::abort();
    }
    return 0;
}
