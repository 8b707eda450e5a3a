// A guest's disk comes with bundles from anywhere: the boot loader probe must answer for any
// bytes, reading only within the disk, and give the same answer when asked again.
#include "library/BootLoaderProbe.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The input repeats over a disk of this size, so that the far structures of a large FAT (its
// data area lies past a FAT32's megabyte of tables) are reachable from a short input.
constexpr uint64_t diskSize = uint64_t{64} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const boot_loader_probe::Reader read = [&](uint64_t offset, void* into, size_t length) {
        if (offset > diskSize || length > diskSize - offset) std::abort();
        auto* bytes = static_cast<uint8_t*>(into);
        while (length > 0) {
            const size_t at = size_t(offset % size);
            const size_t count = std::min(length, size - at);
            std::memcpy(bytes, data + at, count);
            bytes += count;
            offset += count;
            length -= count;
        }
        return true;
    };
    const auto first = boot_loader_probe::probe(read, diskSize);
    if (boot_loader_probe::probe(read, diskSize) != first) std::abort();
    // The same bytes as a disk of their own size.
    const boot_loader_probe::Reader exact = [&](uint64_t offset, void* into, size_t length) {
        if (offset > size || length > size - offset) std::abort();
        std::memcpy(into, data + offset, length);
        return true;
    };
    boot_loader_probe::probe(exact, size);
    return 0;
}
