// The records of running machines are written by other processes: any bytes either give no
// record or one that names an absolute bundle path and a process, and that is written as bytes
// that give it again.
#include "runtime/MachineRecords.h"

#include <QDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto record = MachineRecord::decode(bytes);
    if (!record) return 0;
    if (!QDir::isAbsolutePath(record->bundlePath) || record->owner.processId <= 0) std::abort();
    const auto again = MachineRecord::decode(record->encode());
    if (!again || !(*again == *record)) std::abort();
    return 0;
}
