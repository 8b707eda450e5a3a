#pragma once

#include "Devices.h"
#include "library/SafeFile.h"

#include <QByteArrayView>

#include <cstdint>
#include <optional>

/// Opens the image the way its attachment will use it (read-only or read-write, never
/// creating it), under the attachment's rules for links and special files; a qcow2 image
/// must keep its data in itself. The descriptor is what the engine hands on, so nothing can
/// be swapped in after the check. Throws Error with the system's reason when it cannot.
FileDescriptor openDiskImage(const DiskImageAttachment& attachment);
/// A backing layer, read-only, under the same rules.
FileDescriptor openDiskImageLayer(const DiskImageLayer& layer);

/// openDiskImage for the image and each of its backing layers, closing them again.
void checkDiskImageOpenable(const DiskImageAttachment& attachment);

struct Qcow2Header {
    uint64_t virtualSize = 0;
    /// The image's data lives in another file named inside it.
    bool externalDataFile = false;
    /// The top-level table of the image's clusters: where it is and how many entries it has.
    uint64_t l1TableOffset = 0;
    uint32_t l1Size = 0;

    friend bool operator==(const Qcow2Header&, const Qcow2Header&) = default;
};

/// The header of a qcow2 image (versions 2 and 3), or none when the file is not one.
std::optional<Qcow2Header> readQcow2Header(int fd);
/// The same from the file's first bytes (the header takes at most qcow2HeaderBytes of them).
std::optional<Qcow2Header> parseQcow2Header(QByteArrayView start);
constexpr qsizetype qcow2HeaderBytes = 104;
