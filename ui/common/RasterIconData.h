#pragma once

#include <cstddef>
#include <span>

/// The icons rendered into pixels at build time (tools/rasterize-icons): each picture is a
/// square of `size` pixels, premultiplied ARGB32, compressed with qCompress.
namespace raster_icon_data {

struct Picture {
    const char* name;
    int size;
    std::size_t offset;  ///< into bytes()
    std::size_t length;
};

const unsigned char* bytes();
/// Grouped by name, each name's pictures from the smallest up.
std::span<const Picture> pictures();

}  // namespace raster_icon_data
