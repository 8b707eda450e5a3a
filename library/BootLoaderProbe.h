#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class VMBundle;

/// Whether a guest's disk holds an installed system, told by what an installer leaves behind
/// on a UEFI machine: a boot loader (any `*.efi` file below `/EFI/`) on an EFI system
/// partition of a GUID partition table. The disk is read as untrusted input: every offset is
/// checked against the disk's size before it is read, every count and walk is capped, and
/// nothing is allocated from a value found on the disk.
namespace boot_loader_probe {

enum class Finding {
    /// An EFI system partition holds a boot loader.
    bootLoader,
    /// Every EFI system partition was read and holds none (yet).
    none,
    /// The disk says nothing either way: no GUID partition table (a BIOS install, an empty or
    /// not yet partitioned disk), no EFI system partition, or structures out of bounds.
    unknown,
};

/// Reads exactly `length` bytes at `offset` of the disk; false when they cannot all be read.
using Reader = std::function<bool(uint64_t offset, void* into, std::size_t length)>;

/// Looks at a disk of `diskSize` bytes, 512-byte sectors, through `read`.
Finding probe(const Reader& read, uint64_t diskSize);

/// The same for a raw disk image open at `fd`, read with pread.
Finding probeRawImage(int fd);

/// The bundle's Disk.img, opened without following links. With snapshots the guest writes to
/// an overlay above it, so Disk.img can tell of a boot loader but not of its absence.
Finding probeBundleDisk(const VMBundle& bundle);

}  // namespace boot_loader_probe
