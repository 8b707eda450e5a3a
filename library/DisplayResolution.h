#pragma once

#include <QString>

#include <cstdint>
#include <vector>

/// The size of a guest's display, as offered in the sheets' resolution pickers.
struct DisplayResolution {
    int64_t widthInPixels = 0;
    int64_t heightInPixels = 0;
    int64_t pixelsPerInch = 0;
    QString label;

    /// Identity in lists and pickers: "1920x1080".
    QString id() const;

    /// The seven resolutions the sheets offer, in order.
    static const std::vector<DisplayResolution>& presets();
    /// The first preset of that width and height (its own density and label), else "Custom".
    static DisplayResolution matching(int64_t widthInPixels, int64_t heightInPixels,
                                      int64_t pixelsPerInch);

    friend bool operator==(const DisplayResolution&, const DisplayResolution&) = default;
};
