// A bundle's platform files (MachineIdentifier, HardwareModel, the Mac machine identifier) come
// with it from anywhere: any bytes either give no identity or one that is saved as bytes that
// give it again, with a chip identifier that is never zero and a model that is never empty.
#include "runtime/engine/Platform.h"

#include <cstdint>
#include <cstdlib>

namespace {

template <typename Identity>
void roundTrip(const QByteArray& bytes) {
    const auto identity = Identity::fromDataRepresentation(bytes);
    if (!identity) return;
    const auto again = Identity::fromDataRepresentation(identity->dataRepresentation());
    if (!again || !(*again == *identity)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    roundTrip<GenericMachineIdentifier>(bytes);
    roundTrip<MacHardwareModel>(bytes);
    roundTrip<MacMachineIdentifier>(bytes);
    if (const auto generic = GenericMachineIdentifier::fromDataRepresentation(bytes);
        generic && generic->uuid().isNull())
        std::abort();
    if (const auto model = MacHardwareModel::fromDataRepresentation(bytes);
        model && model->modelIdentifier().isEmpty())
        std::abort();
    if (const auto mac = MacMachineIdentifier::fromDataRepresentation(bytes);
        mac && mac->chipIdentifier() == 0)
        std::abort();
    return 0;
}
