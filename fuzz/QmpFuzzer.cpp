// QEMU's control channel: any line it writes is either no message (a protocol error) or one
// whose parts are read without undefined conversions, and an id it gives names a command only
// when it is the number that command was sent with.
#include "runtime/qemu/QmpClient.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // Split into lines as the client does.
    for (const QByteArray& raw : bytes.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) continue;
        const auto message = parseQmpMessage(line);
        if (!message) continue;
        if (message->id) {
            const QJsonValue id = QJsonDocument::fromJson(line).object().value("id");
            if (!id.isDouble() || double(*message->id) != id.toDouble()) std::abort();
        }
    }
    return 0;
}
