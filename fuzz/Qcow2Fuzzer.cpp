// A bundle's disk layers are qcow2 images from anywhere, and their header decides whether QEMU
// would open another file named inside it: reading any bytes gives a header only for the
// format's mark and versions, reads no more than the header's bytes, and reads the same from
// the file as from its bytes.
#include "runtime/engine/DiskImageFile.h"

#include <QtEndian>

#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto header = parseQcow2Header(bytes);
    if (header != parseQcow2Header(bytes.first(std::min(bytes.size(), qcow2HeaderBytes))))
        std::abort();
    if (header) {
        const quint32 version = qFromBigEndian<quint32>(data + 4);
        if (qFromBigEndian<quint32>(data) != 0x514649fbu || (version != 2 && version != 3))
            std::abort();
        if (header->externalDataFile && version != 3) std::abort();
    }

    static const int file = ::memfd_create("qcow2-fuzz", MFD_CLOEXEC);
    if (file < 0 || ::ftruncate(file, 0) != 0 || ::pwrite(file, data, size, 0) != ssize_t(size))
        std::abort();
    if (readQcow2Header(file) != header) std::abort();
    return 0;
}
