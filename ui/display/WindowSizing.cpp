/*
 * Fits content to given proportions in floating point and rounds only the finished lengths, both
 * for a window's first size and for each size proposed during a live resize.
 */
#include "WindowSizing.h"

#include <algorithm>
#include <cmath>

namespace window_sizing {

int roundedLength(double length) { return static_cast<int>(std::lround(length)); }

std::optional<QSize> initialContentSize(QSizeF aspectRatio, double minimumWidth,
                                        std::optional<QSizeF> visibleArea) {
    if (aspectRatio.width() <= 0 || aspectRatio.height() <= 0) return std::nullopt;
    const double ratio = aspectRatio.width() / aspectRatio.height();
    const QSizeF available = visibleArea ? *visibleArea * screenFraction : fallbackAvailableSize;

    double width = available.width();
    double height = available.height();
    // With 1536x864 available, 4:3 would need a height of 1152, so height limits: 1152x864. At 2:1
    // width limits: 1536x768.
    if (available.height() < available.width() / ratio) {
        width = ratio * available.height();
    } else {
        height = available.width() / ratio;
    }
    width = std::max(width, minimumWidth);
    return QSize(roundedLength(width), roundedLength(height));
}

QSize aspectLockedFrameSize(QSize proposedFrameSize, QSize chrome, QSizeF aspectRatio,
                            double minimumWidth) {
    if (aspectRatio.width() <= 0 || aspectRatio.height() <= 0) return proposedFrameSize;
    // At 16:9 with a minimum of 560, a 500x400 frame with 0x40 chrome becomes 560x315 content, a
    // 560x355 frame.
    const double width = std::max<double>(proposedFrameSize.width() - chrome.width(), minimumWidth);
    const double height = width * aspectRatio.height() / aspectRatio.width();
    return QSize(roundedLength(width), roundedLength(height)) + chrome;
}

}  // namespace window_sizing
