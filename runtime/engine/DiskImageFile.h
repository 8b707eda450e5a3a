#pragma once

#include "Devices.h"
#include "SafeFile.h"

/// Opens the image the way its attachment will use it (read-only or read-write, never
/// creating it), under the attachment's rules for links and special files. The descriptor is
/// what the engine hands on, so nothing can be swapped in after the check. Throws Error with
/// the system's reason when it cannot.
FileDescriptor openDiskImage(const DiskImageAttachment& attachment);

/// openDiskImage, closing the file again.
void checkDiskImageOpenable(const DiskImageAttachment& attachment);
