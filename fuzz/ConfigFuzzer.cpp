// Config.json comes with bundles from anywhere: decoding any bytes either fails with an Error
// or gives settings that survive being written and read back unchanged.
#include "library/Error.h"
#include "library/VMMetadata.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    VMMetadata metadata;
    try {
        metadata = VMMetadata::decodeJSON(bytes);
    } catch (const Error&) {
        return 0;
    }
    VMMetadata again;
    try {
        again = VMMetadata::decodeJSON(metadata.encodeJSON());
    } catch (const Error&) {
        std::abort();
    }
    if (!(again == metadata)) std::abort();
    return 0;
}
