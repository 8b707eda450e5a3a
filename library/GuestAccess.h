#pragma once

#include <QString>

#include <cstdint>
#include <optional>

/// One host folder a machine shares with its guest.
struct SharedFolder {
    /// Absolute path on the host.
    QString path;
    bool readOnly = false;

    friend bool operator==(const SharedFolder&, const SharedFolder&) = default;
};

/// A port on this computer's loopback address that leads to a port of the guest.
struct PortForward {
    enum class Protocol { tcp, udp };
    Protocol protocol = Protocol::tcp;
    uint16_t hostPort = 0;
    uint16_t guestPort = 0;

    friend bool operator==(const PortForward&, const PortForward&) = default;
};

namespace port_forward {
/// Stored in files: do not rename. "tcp" / "udp".
QString protocolName(PortForward::Protocol protocol);
std::optional<PortForward::Protocol> protocolFromName(const QString& name);
/// "TCP 127.0.0.1:2222 → guest 22", as lists show it.
QString description(const PortForward& forward);
/// "tcp:2222:22" (the protocol may be left out: TCP), as halvernctl takes it; none when malformed.
std::optional<PortForward> parse(const QString& text);
}  // namespace port_forward

namespace shared_folder {
/// The 9p mount tag the guest sees the folder under. Stored nowhere: one folder per machine.
inline const QString mountTag = QStringLiteral("halvern");
/// The command that mounts the folder in a Linux guest.
QString mountCommand(const SharedFolder& folder);
/// The /etc/fstab line that mounts it at every boot.
QString fstabLine(const SharedFolder& folder);
}  // namespace shared_folder
