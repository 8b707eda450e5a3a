#include "QemuCommandLine.h"

#include <QJsonDocument>
#include <QJsonObject>

QString optionValue(QString value) { return value.replace(',', ",,"); }

namespace {

QString json(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

/// A raw image on a file: a file node and a format node on top, named `name`.
void addRawBlockdev(QStringList& args, const QString& name, const QString& path, bool readOnly) {
    // Image locking stays on: a second QEMU on the same writable image fails to start.
    QJsonObject file{{"driver", "file"},
                     {"filename", path},
                     {"node-name", name + "-file"},
                     {"read-only", readOnly},
                     {"locking", "on"}};
    QJsonObject format{
        {"driver", "raw"}, {"node-name", name}, {"file", name + "-file"}, {"read-only", readOnly}};
    if (!readOnly) {
        // Space the guest frees goes back to the host: the disk image stays sparse.
        file.insert("discard", "unmap");
        format.insert("discard", "unmap");
    }
    args << "-blockdev" << json(file) << "-blockdev" << json(format);
}

/// An image on a file in any format: its file node and a format node named `name`. A qcow2
/// node always states its backing node (or null): QEMU never opens a name from the image.
void addBlockdev(QStringList& args, const QString& name, const QString& path,
                 DiskImageFormat format, bool readOnly, const QJsonValue& backing) {
    if (format == DiskImageFormat::raw) {
        addRawBlockdev(args, name, path, readOnly);
        return;
    }
    QJsonObject file{{"driver", "file"},
                     {"filename", path},
                     {"node-name", name + "-file"},
                     {"read-only", readOnly},
                     {"locking", "on"}};
    QJsonObject image{{"driver", "qcow2"},
                      {"node-name", name},
                      {"file", name + "-file"},
                      {"read-only", readOnly},
                      {"backing", backing}};
    if (!readOnly) {
        file.insert("discard", "unmap");
        image.insert("discard", "unmap");
    }
    args << "-blockdev" << json(file) << "-blockdev" << json(image);
}

class Builder {
public:
    Builder(const VirtualMachineConfiguration& configuration, const QemuLaunch& launch)
        : m_configuration(configuration), m_launch(launch) {}

    QStringList build() {
        addMachine();
        addControl();
        addFirmware();
        addStorage();
        addNetwork();
        addGraphicsAndDisplay();
        addInput();
        addSound();
        addConsoles();
        addSharedDirectories();
        addGuestAgent();
        return m_args;
    }

private:
    QString passed(const QUrl& url) const {
        const QString path = url.toLocalFile();
        return m_launch.passedFiles.value(path, path);
    }

    void add(std::initializer_list<QString> args) {
        for (const QString& arg : args) m_args << arg;
    }

    QString xhci() {
        if (!m_hasXHCI) {
            add({"-device", "qemu-xhci,id=xhci"});
            m_hasXHCI = true;
        }
        return QStringLiteral("xhci.0");
    }

    void addMachine() {
        add({"-nodefaults", "-no-user-config", "-S", "-msg", "timestamp=off"});
        // The key spelled out, so no name is taken for another key or "help".
        if (!m_configuration.name.isEmpty())
            add({"-name", QStringLiteral("guest=") + optionValue(m_configuration.name)});
        if (m_launch.incoming) add({"-incoming", "defer"});
        add({"-machine", QStringLiteral("%1,accel=%2,pflash0=firmware,pflash1=nvram")
                             .arg(m_launch.emulator.machineType, m_launch.useKVM ? "kvm" : "tcg")});
        add({"-cpu", m_launch.useKVM ? "host" : "max"});
        add({"-smp", QString::number(m_configuration.cpuCount)});
        // Whole MiB: QEMU rounds memory to pages anyway.
        add({"-m", QStringLiteral("%1M").arg(m_configuration.memorySize >> 20)});
        if (m_configuration.platform) {
            const auto& platform = std::get<GenericPlatform>(*m_configuration.platform);
            add({"-uuid", platform.machineIdentifier.uuid().toString(QUuid::WithoutBraces)});
        }
        add({"-display", "none", "-rtc", "base=utc"});
    }

    void addControl() {
        add({"-chardev",
             QStringLiteral("socket,id=qmp,path=%1").arg(optionValue(m_launch.qmpSocketPath)),
             "-mon", "chardev=qmp,mode=control"});
        // A second monitor, QEMU listening, for any other program of ours that needs to stop
        // this machine; the runtime folder it lives in is the user's alone.
        if (!m_launch.monitorSocketPath.isEmpty()) {
            add({"-chardev",
                 QStringLiteral("socket,id=monitor,path=%1,server=on,wait=off")
                     .arg(optionValue(m_launch.monitorSocketPath)),
                 "-mon", "chardev=monitor,mode=control"});
        }
    }

    void addFirmware() {
        addRawBlockdev(m_args, "firmware", m_launch.firmware.executablePath, true);
        const auto& loader = std::get<EFIBootLoader>(*m_configuration.bootLoader);
        addRawBlockdev(m_args, "nvram", passed(loader.variableStore.url), false);
    }

    void addStorage() {
        int index = 0;
        for (const StorageDevice& device : m_configuration.storageDevices) {
            const QString name = storageNodeName(index);
            addImage(name, device.attachment);
            switch (device.bus) {
                case StorageDevice::Bus::usbMassStorage:
                    add({"-device", QStringLiteral("usb-storage,id=%2,bus=%1,drive=%3,"
                                                   "removable=on,bootindex=%4")
                                        .arg(xhci(), storageDeviceId(index), name)
                                        .arg(index)});
                    break;
                case StorageDevice::Bus::virtioBlock:
                    add({"-device", QStringLiteral("virtio-blk-pci,id=%1,drive=%2,bootindex=%3")
                                        .arg(storageDeviceId(index), name)
                                        .arg(index)});
                    break;
            }
            ++index;
        }
    }

    /// The base first, each overlay naming the node below it.
    void addImage(const QString& name, const DiskImageAttachment& attachment) {
        QJsonValue below = QJsonValue::Null;
        for (size_t i = attachment.backing.size(); i-- > 0;) {
            const DiskImageLayer& layer = attachment.backing[i];
            const QString layerName = QStringLiteral("%1-layer%2").arg(name).arg(i);
            addBlockdev(m_args, layerName, passed(layer.url), layer.format, true, below);
            below = layerName;
        }
        addBlockdev(m_args, name, passed(attachment.url), attachment.format, attachment.readOnly,
                    below);
    }

    void addNetwork() {
        int index = 0;
        for (const NetworkDevice& device : m_configuration.networkDevices) {
            switch (device.attachment) {
                case NetworkDevice::Attachment::nat: {
                    QString netdev = QStringLiteral("user,id=%1").arg(networkDeviceId(index));
                    for (const PortForward& forward : device.portForwards)
                        netdev += QStringLiteral(",hostfwd=") + hostForwardRule(forward);
                    add({"-netdev", netdev, "-device",
                         QStringLiteral("virtio-net-pci,netdev=%1").arg(networkDeviceId(index))});
                    break;
                }
            }
            ++index;
        }
    }

    void addGraphicsAndDisplay() {
        for (const GraphicsDevice& device : m_configuration.graphicsDevices) {
            const auto& virtio = std::get<VirtioGraphicsDevice>(device);
            QString options = m_launch.emulator.graphicsDevice;
            options += QStringLiteral(",max_outputs=%1").arg(virtio.scanouts.size());
            if (!virtio.scanouts.empty()) {
                options += QStringLiteral(",xres=%1,yres=%2")
                               .arg(virtio.scanouts.front().widthInPixels)
                               .arg(virtio.scanouts.front().heightInPixels);
            }
            add({"-device", options});
        }
        add({"-spice", QStringLiteral("unix=on,addr=%1,disable-ticketing=on,"
                                      "image-compression=off,gl=off,agent-mouse=off")
                           .arg(optionValue(m_launch.displaySocketPath))});
    }

    void addInput() {
        for (const KeyboardDevice& keyboard : m_configuration.keyboards) {
            switch (keyboard.kind) {
                case KeyboardDevice::Kind::usb:
                    add({"-device", QStringLiteral("usb-kbd,bus=%1").arg(xhci())});
                    break;
            }
        }
        for (const PointingDevice& pointer : m_configuration.pointingDevices) {
            switch (pointer.kind) {
                case PointingDevice::Kind::usbScreenCoordinate:
                    add({"-device", QStringLiteral("usb-tablet,bus=%1").arg(xhci())});
                    break;
            }
        }
    }

    void addSound() {
        int index = 0;
        for (const SoundDevice& device : m_configuration.audioDevices) {
            // Output streams only, carried to the SPICE client that plays them on the host.
            const QString audiodev = QStringLiteral("audio%1").arg(index);
            const QString codec = QStringLiteral("sound%1").arg(index);
            add({"-audiodev", QStringLiteral("spice,id=%1").arg(audiodev), "-device",
                 QStringLiteral("ich9-intel-hda,id=%1").arg(codec)});
            for (size_t stream = 0; stream < device.streams.size(); ++stream) {
                add({"-device",
                     QStringLiteral("hda-output,bus=%1.0,audiodev=%2").arg(codec, audiodev)});
            }
            ++index;
        }
    }

    void addConsoles() {
        int index = 0;
        for (const ConsoleDevice& device : m_configuration.consoleDevices) {
            const QString bus = QStringLiteral("console%1").arg(index);
            add({"-device", QStringLiteral("virtio-serial-pci,id=%1").arg(bus)});
            int portIndex = 0;
            for (const ConsolePort& port : device.ports) {
                // Validation admits only agent ports with plain names.
                const QString chardev = QStringLiteral("%1port%2").arg(bus).arg(portIndex);
                add({"-chardev", QStringLiteral("spicevmc,id=%1,name=vdagent").arg(chardev),
                     "-device",
                     QStringLiteral("virtserialport,bus=%1.0,chardev=%2,name=%3")
                         .arg(bus, chardev, port.name)});
                ++portIndex;
            }
            ++index;
        }
    }

    void addSharedDirectories() {
        int index = 0;
        for (const SharedDirectoryDevice& directory : m_configuration.sharedDirectories) {
            // The path is a value of QEMU's option syntax, where ",," is a literal comma: a
            // comma in a folder's name stays part of the path and never starts an option.
            // Mapped ownership keeps the guest's owners and modes in extended attributes, so
            // QEMU runs as the user and every file it creates belongs to the user.
            const QString id = QStringLiteral("share%1").arg(index);
            QString fsdev = QStringLiteral("local,id=%1,path=%2,security_model=mapped-xattr")
                                .arg(id, optionValue(directory.path));
            if (directory.readOnly) fsdev += QStringLiteral(",readonly=on");
            add({"-fsdev", fsdev, "-device",
                 QStringLiteral("virtio-9p-pci,fsdev=%1,mount_tag=%2").arg(id, directory.tag)});
            ++index;
        }
    }

    /// On a serial bus of its own, the machine's last device: a state saved by a machine that
    /// had no agent port still loads, as QEMU refuses a bus whose ports differ from the saved
    /// one's but takes a device the state does not mention, and no other device's address
    /// moves for it.
    void addGuestAgent() {
        if (!m_configuration.guestAgent || m_launch.guestAgentSocketPath.isEmpty()) return;
        add({"-chardev",
             QStringLiteral("socket,id=guestagent,path=%1,server=on,wait=off")
                 .arg(optionValue(m_launch.guestAgentSocketPath)),
             "-device", "virtio-serial-pci,id=guestagent-bus", "-device",
             QStringLiteral("virtserialport,bus=guestagent-bus.0,chardev=guestagent,name=%1")
                 .arg(guestAgentPortName)});
    }

    const VirtualMachineConfiguration& m_configuration;
    const QemuLaunch& m_launch;
    QStringList m_args;
    bool m_hasXHCI = false;
};

}  // namespace

QString networkDeviceId(int index) { return QStringLiteral("net%1").arg(index); }

QString hostForwardRule(const PortForward& forward) {
    // Only the loopback address: nothing else on the network reaches the guest through it.
    return QStringLiteral("%1:127.0.0.1:%2-:%3")
        .arg(port_forward::protocolName(forward.protocol))
        .arg(forward.hostPort)
        .arg(forward.guestPort);
}

QString storageDeviceId(std::size_t index) { return QStringLiteral("storage%1-device").arg(index); }

QString storageNodeName(std::size_t index) { return QStringLiteral("storage%1").arg(index); }

QStringList qemuArguments(const VirtualMachineConfiguration& configuration,
                          const QemuLaunch& launch) {
    return Builder(configuration, launch).build();
}
