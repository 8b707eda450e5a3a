/*
 * Tests a forward's host port by binding it briefly on the loopback address, and words the error
 * when that fails. The answer holds only for that moment: another program can take the port before
 * QEMU binds it, so QEMU's own failure must still be handled.
 */
#include "HostPorts.h"

#include "QemuErrors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host_ports {

bool isFree(const PortForward& forward) {
    const bool tcp = forward.protocol == PortForward::Protocol::tcp;
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // nothing learnt: QEMU will say
    // As QEMU's user network binds: a port left in TIME_WAIT is free for it too.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(forward.hostPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // TCP has to listen as well: on Linux, SO_REUSEADDR lets two sockets bind the same port as
    // long as neither is listening.
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        (!tcp || ::listen(fd, 1) == 0);
    ::close(fd);
    return bound;
}

Error busy(const PortForward& forward) {
    return qemu_errors::make(
        3, QStringLiteral("Port %1 (%2) on this computer is already in use by another program. "
                          "Choose another host port for the forward to the guest's port %3.")
               .arg(forward.hostPort)
               .arg(port_forward::protocolName(forward.protocol).toUpper())
               .arg(forward.guestPort));
}

std::optional<Error> checkFree(const PortForward& forward) {
    if (isFree(forward)) return std::nullopt;
    return busy(forward);
}

}  // namespace host_ports
