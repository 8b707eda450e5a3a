#pragma once

#include "library/Error.h"
#include "library/GuestAccess.h"

#include <optional>

/// Ports on this computer's loopback address, where forwards listen.
namespace host_ports {

/// Whether the forward's host port can be bound on 127.0.0.1 now (tried and released).
bool isFree(const PortForward& forward);
/// The sentence for a forward whose host port is taken.
Error busy(const PortForward& forward);
/// busy() when the port is taken; none when it is free.
std::optional<Error> checkFree(const PortForward& forward);

}  // namespace host_ports
