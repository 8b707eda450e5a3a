// Snapshots/Snapshots.json comes with bundles from anywhere: decoding any bytes either fails with
// an Error or gives a manifest that names only Disk.img and layer files of ours, whose every
// layer leads down to Disk.img, and that reads back the same once written.
#include "library/Error.h"
#include "runtime/SnapshotManifest.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool isPlainName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    SnapshotManifest manifest;
    try {
        manifest = SnapshotManifest::decode(bytes);
    } catch (const Error&) {
        return 0;
    }
    try {
        for (const QString& file : manifest.chain(manifest.current)) {
            if (!isPlainName(file)) std::abort();
        }
        for (const SnapshotManifest::Layer& layer : manifest.layers) {
            if (manifest.chain(layer.file).back() != VMBundle::diskFileName) std::abort();
        }
        for (const SnapshotManifest::Entry& entry : manifest.entries) {
            if (!isPlainName(entry.layer) || entry.layer == manifest.current) std::abort();
        }
    } catch (const Error&) {
        std::abort();
    }
    // The manifest is written back after every change: what loaded once must load again.
    SnapshotManifest again;
    try {
        again = SnapshotManifest::decode(manifest.encode());
    } catch (const Error&) {
        std::abort();
    }
    if (!(again == manifest)) std::abort();
    return 0;
}
