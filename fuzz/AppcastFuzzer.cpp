// The update feed is fetched from the network: parsing any bytes must end, and what it gives
// holds only permitted web addresses, shortened texts and, when it has items, a newest
// item that is the newest.
#include "update/Appcast.h"
#include "update/UpdateURLPolicy.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto appcast =
        parseAppcast(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!appcast) return 0;
    // A feed without items is a feed with nothing newer.
    const AppcastItem* newest = appcast->newestItem();
    if (!newest != appcast->items.empty()) std::abort();
    for (const AppcastItem& item : appcast->items) {
        if (item.version > newest->version) std::abort();
        for (const QUrl& url : {item.releaseNotesURL, item.downloadURL}) {
            if (!url.isEmpty() && !isPermittedUpdateURL(url)) std::abort();
        }
        if (item.title.size() > 80 || item.displayVersion.size() > 80) std::abort();
    }
    return 0;
}
