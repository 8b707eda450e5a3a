#pragma once

#include "FirmwareLocator.h"
#include "QemuEmulator.h"
#include "engine/VirtualMachineConfiguration.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstddef>

/// What a command line is built from besides the configuration.
struct QemuLaunch {
    QemuEmulator emulator;
    Firmware firmware;
    bool useKVM = false;
    /// QEMU connects to this socket (ours, listening) for its control channel.
    QString qmpSocketPath;
    /// QEMU listens here for other programs' control connections; none when empty.
    QString monitorSocketPath;
    /// QEMU listens here for SPICE clients.
    QString displaySocketPath;
    /// QEMU listens here for a client of the guest agent's port; no port when empty.
    QString guestAgentSocketPath;
    /// Files passed as descriptors (QemuFileDescriptors): a path here is given to QEMU as the
    /// name of its descriptor, never as itself.
    QHash<QString, QString> passedFiles;
    /// The machine waits for a saved state over the control channel (`migrate-incoming`)
    /// instead of booting.
    bool incoming = false;
};

/// A value inside QEMU's comma-separated option syntax, where a doubled comma is a literal one.
QString optionValue(QString value);

/// The id of the index-th network device's back end, as monitor commands name it.
QString networkDeviceId(int index);
/// A forward in QEMU's hostfwd form, "tcp:127.0.0.1:2222-:22".
QString hostForwardRule(const PortForward& forward);

/// The emulator's arguments (without the program) for a validated generic-platform
/// configuration. An argument vector for a process, never a shell line: every disk path goes
/// into a JSON -blockdev value and a shared folder's path into option syntax with its commas
/// doubled, so no path or name can add or change an option. The machine starts paused (-S),
/// reads no default devices or user configuration, and listens on no TCP port but the
/// forwards, on 127.0.0.1.
QStringList qemuArguments(const VirtualMachineConfiguration& configuration,
                          const QemuLaunch& launch);

/// The QEMU device id and block node name of the storage device at `index` of the
/// configuration, for commands that act on it while the machine runs.
QString storageDeviceId(std::size_t index);
QString storageNodeName(std::size_t index);

/// The port name the guest's agent opens.
inline const QString guestAgentPortName = QStringLiteral("org.qemu.guest_agent.0");
