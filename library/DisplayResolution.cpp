/*
 * Names display sizes and finds the preset for a given width and height.
 */
#include "DisplayResolution.h"

QString DisplayResolution::id() const {
    // Leaves out density and label, so two resolutions of equal size share an id.
    return QString::number(widthInPixels) + QLatin1Char('x') + QString::number(heightInPixels);
}

const std::vector<DisplayResolution>& DisplayResolution::presets() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<DisplayResolution> list{
        {1280, 720, 80, QStringLiteral("HD (720p)")},
        {1366, 768, 80, QStringLiteral("WXGA")},
        {1600, 900, 80, QStringLiteral("HD+")},
        {1920, 1080, 80, QStringLiteral("Full HD (1080p)")},
        {2560, 1440, 80, QStringLiteral("QHD (1440p)")},
        {3840, 2160, 80, QStringLiteral("4K UHD")},
        {5120, 2880, 218, QStringLiteral("5K Retina")},
    };
    return list;
}

DisplayResolution DisplayResolution::matching(int64_t widthInPixels, int64_t heightInPixels,
                                              int64_t pixelsPerInch) {
    for (const DisplayResolution& preset : presets()) {
        // Density isn't compared: 1920 by 1080 at 218 returns the Full HD preset with its 80. A
        // size without a preset, such as 1000 by 700, keeps the density passed in.
        if (preset.widthInPixels == widthInPixels && preset.heightInPixels == heightInPixels)
            return preset;
    }
    return {widthInPixels, heightInPixels, pixelsPerInch, QStringLiteral("Custom")};
}
