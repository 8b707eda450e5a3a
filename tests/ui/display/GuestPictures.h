#pragma once

// What tests look for in a guest's picture, without knowing its exact pixels.

#include <QImage>

#include <optional>

namespace guest_pictures {

/// Some pixel is brighter than near-black.
inline bool showsSomething(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            if (qGray(line[x]) > 16) return true;
    }
    return false;
}

/// The top of GRUB's menu highlight: the first band of at least `minimumHeight` rows that are
/// mostly light across the picture (the menu's frame lines are too thin to count). None before
/// the menu is on screen, so a firmware or placeholder picture is never taken for it.
inline std::optional<int> menuHighlightTop(const QImage& image, int minimumHeight = 5) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int bandStart = -1;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        int light = 0;
        for (int x = 0; x < rgb.width(); ++x)
            if (qGray(line[x]) >= 120) ++light;
        if (light * 10 >= rgb.width() * 6) {
            if (bandStart < 0) bandStart = y;
            if (y - bandStart + 1 >= minimumHeight) return bandStart;
        } else {
            bandStart = -1;
        }
    }
    return std::nullopt;
}

}  // namespace guest_pictures
