/*
 * Turns port forwards and shared folders into text for people, files and guest commands, and reads
 * forwards back from text. Parsing answers nullopt for malformed input instead of throwing, and it
 * goes through protocolFromName() and port(), so a parsed forward has a known protocol and two
 * nonzero ports.
 */
#include "GuestAccess.h"

#include <QStringList>

namespace port_forward {

QString protocolName(PortForward::Protocol protocol) {
    switch (protocol) {
        case PortForward::Protocol::udp:
            return QStringLiteral("udp");
        case PortForward::Protocol::tcp:
            break;
    }
    return QStringLiteral("tcp");
}

std::optional<PortForward::Protocol> protocolFromName(const QString& name) {
    // Case doesn't matter on reading: "UDP" and "udp" are the same, while protocolName() writes
    // lower case.
    const QString lower = name.toLower();
    if (lower == u"tcp") return PortForward::Protocol::tcp;
    if (lower == u"udp") return PortForward::Protocol::udp;
    return std::nullopt;
}

QString description(const PortForward& forward) {
    return QStringLiteral("%1 127.0.0.1:%2 → guest %3")
        .arg(protocolName(forward.protocol).toUpper())
        .arg(forward.hostPort)
        .arg(forward.guestPort);
}

namespace {
std::optional<uint16_t> port(const QString& text) {
    bool ok = false;
    const uint value = text.toUInt(&ok);
    // The range check keeps the cast to uint16_t from wrapping: 65536 would become 0. toUInt()
    // accepts a leading plus, so "+22" is refused separately.
    if (!ok || value < 1 || value > 65535 || text.startsWith(u'+')) return std::nullopt;
    return uint16_t(value);
}
}  // namespace

std::optional<PortForward> parse(const QString& text) {
    QStringList parts = text.split(u':');
    PortForward forward;
    // Taking the protocol off leaves two parts, so both forms share the code below. "udp:5353:53"
    // becomes host 5353 and guest 53; "2222:22" keeps the default TCP; "2222" alone fails the size
    // check.
    if (parts.size() == 3) {
        const auto protocol = protocolFromName(parts.takeFirst());
        if (!protocol) return std::nullopt;
        forward.protocol = *protocol;
    }
    if (parts.size() != 2) return std::nullopt;
    const auto host = port(parts[0]);
    const auto guest = port(parts[1]);
    if (!host || !guest) return std::nullopt;
    forward.hostPort = *host;
    forward.guestPort = *guest;
    return forward;
}

}  // namespace port_forward

namespace shared_folder {

QString mountCommand(const SharedFolder& folder) {
    // A read-only folder adds ",ro" straight after the version option. The host path doesn't
    // appear, as the guest knows the folder only by its tag.
    return QStringLiteral(
               "sudo mkdir -p /mnt/%1 && sudo mount -t 9p -o trans=virtio,version=9p2000.L%2 %1 "
               "/mnt/%1")
        .arg(mountTag, folder.readOnly ? QStringLiteral(",ro") : QString());
}

QString fstabLine(const SharedFolder& folder) {
    // nofail lets the guest boot even when the folder isn't shared; the two zeros turn off dump
    // and the boot-time file system check.
    return QStringLiteral("%1 /mnt/%1 9p trans=virtio,version=9p2000.L,nofail%2 0 0")
        .arg(mountTag, folder.readOnly ? QStringLiteral(",ro") : QString());
}

}  // namespace shared_folder
