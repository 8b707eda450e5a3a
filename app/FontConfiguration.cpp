#include "FontConfiguration.h"

#include <fontconfig/fontconfig.h>

void readFontConfiguration() {
    FcConfig* config = FcConfigCreate();
    if (!config) return;
    // No configuration file, or none naming a cache folder: fontconfig's own first reading
    // has a fallback for each.
    bool usual = FcConfigParseAndLoad(config, nullptr, FcTrue);
    if (usual) {
        FcStrList* cacheFolders = FcConfigGetCacheDirs(config);
        usual = cacheFolders && FcStrListNext(cacheFolders);
        if (cacheFolders) FcStrListDone(cacheFolders);
    }
    // Made current, it reads the font list from the caches and holds a reference of its own.
    if (usual) FcConfigSetCurrent(config);
    FcConfigDestroy(config);
}
