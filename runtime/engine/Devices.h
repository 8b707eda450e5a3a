#pragma once

#include "library/GuestAccess.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

enum class DiskImageFormat { raw, qcow2 };

/// A read-only image under an overlay, named here rather than by the overlay's own header: a
/// name written inside an image file from elsewhere could point anywhere on the host.
struct DiskImageLayer {
    QUrl url;
    DiskImageFormat format = DiskImageFormat::raw;

    friend bool operator==(const DiskImageLayer&, const DiskImageLayer&) = default;
};

/// A disk image file attached to a storage device. Made by Engine::attachDiskImage, which
/// fails when the file cannot be opened the way the flags ask.
struct DiskImageAttachment {
    QUrl url;
    bool readOnly = false;
    /// Media the user chose outside any bundle (an installer image): reached through links,
    /// and a disk drive will do. A bundle's own images are used only as regular files that
    /// are not links.
    bool userMedia = false;
    DiskImageFormat format = DiskImageFormat::raw;
    /// For a qcow2 overlay: the images it reads through, nearest first, the last one raw.
    std::vector<DiskImageLayer> backing = {};

    friend bool operator==(const DiskImageAttachment&, const DiskImageAttachment&) = default;
};

struct StorageDevice {
    enum class Bus { virtioBlock, usbMassStorage };
    Bus bus = Bus::virtioBlock;
    DiskImageAttachment attachment;

    friend bool operator==(const StorageDevice&, const StorageDevice&) = default;
};

/// Virtio network card; its only attachment kind is NAT to the host's network. The forwards
/// listen on this computer's loopback address only.
struct NetworkDevice {
    enum class Attachment { nat };
    Attachment attachment = Attachment::nat;
    std::vector<PortForward> portForwards;

    friend bool operator==(const NetworkDevice&, const NetworkDevice&) = default;
};

struct GraphicsScanout {
    int64_t widthInPixels = 0;
    int64_t heightInPixels = 0;

    friend bool operator==(const GraphicsScanout&, const GraphicsScanout&) = default;
};

struct VirtioGraphicsDevice {
    std::vector<GraphicsScanout> scanouts;

    friend bool operator==(const VirtioGraphicsDevice&, const VirtioGraphicsDevice&) = default;
};

struct MacGraphicsDisplay {
    int64_t widthInPixels = 0;
    int64_t heightInPixels = 0;
    int64_t pixelsPerInch = 0;

    friend bool operator==(const MacGraphicsDisplay&, const MacGraphicsDisplay&) = default;
};

struct MacGraphicsDevice {
    std::vector<MacGraphicsDisplay> displays;

    friend bool operator==(const MacGraphicsDevice&, const MacGraphicsDevice&) = default;
};

using GraphicsDevice = std::variant<VirtioGraphicsDevice, MacGraphicsDevice>;

struct KeyboardDevice {
    enum class Kind { usb };
    Kind kind = Kind::usb;

    friend bool operator==(const KeyboardDevice&, const KeyboardDevice&) = default;
};

/// A pointer that reports absolute screen coordinates (a USB tablet).
struct PointingDevice {
    enum class Kind { usbScreenCoordinate };
    Kind kind = Kind::usbScreenCoordinate;

    friend bool operator==(const PointingDevice&, const PointingDevice&) = default;
};

/// One sound stream: output played on the host.
struct SoundStream {
    enum class Direction { output };
    enum class Sink { hostAudio };
    Direction direction = Direction::output;
    Sink sink = Sink::hostAudio;

    friend bool operator==(const SoundStream&, const SoundStream&) = default;
};

struct SoundDevice {
    std::vector<SoundStream> streams;

    friend bool operator==(const SoundDevice&, const SoundDevice&) = default;
};

/// The guest agent channel of the display: clipboard and display-size requests.
struct SpiceAgentAttachment {
    bool sharesClipboard = false;

    friend bool operator==(const SpiceAgentAttachment&, const SpiceAgentAttachment&) = default;
};

/// The port name guest agents look for.
inline const QString spiceAgentPortName = QStringLiteral("com.redhat.spice.0");

struct ConsolePort {
    QString name;
    std::optional<SpiceAgentAttachment> attachment;

    friend bool operator==(const ConsolePort&, const ConsolePort&) = default;
};

/// A virtio console with its ports.
struct ConsoleDevice {
    std::vector<ConsolePort> ports;

    friend bool operator==(const ConsoleDevice&, const ConsoleDevice&) = default;
};

/// A channel to a helper program the guest may run, through which the host sets the guest's
/// clock after the machine resumes and holds its file systems still while its disk is
/// snapshotted. A guest without the helper simply never answers on it.
struct GuestAgentDevice {
    friend bool operator==(const GuestAgentDevice&, const GuestAgentDevice&) = default;
};

/// A host folder the guest mounts by its tag (virtio 9p).
struct SharedDirectoryDevice {
    QString path;
    QString tag;
    bool readOnly = false;

    friend bool operator==(const SharedDirectoryDevice&, const SharedDirectoryDevice&) = default;
};
