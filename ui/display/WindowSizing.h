#pragma once

#include <QSize>
#include <QSizeF>

#include <optional>

/// The arithmetic of a display window's size, kept free of widgets so it can be checked alone.
/// "Content" is the area that shows the guest; "chrome" is what the window adds around it
/// (title bar on platforms that draw it inside, toolbar), so frame = content + chrome.
namespace window_sizing {

/// The share of the screen's available area that a new display window takes.
inline constexpr double screenFraction = 0.8;
/// The available area assumed when there is no screen to measure.
inline constexpr QSizeF fallbackAvailableSize{1536, 864};
/// The narrowest content a display window allows once configured.
inline constexpr double minimumContentWidth = 560;

/// Nearest integer, halves away from zero.
int roundedLength(double length);

/// The first content size of a window showing a display of the given proportions: as large as
/// fits in screenFraction of the screen's available area (visibleArea; none means no screen,
/// and fallbackAvailableSize is used as the available area itself), then widened to at least
/// minimumWidth without recomputing the height. None when a proportion is not positive.
std::optional<QSize> initialContentSize(QSizeF aspectRatio, double minimumWidth,
                                        std::optional<QSizeF> visibleArea);

/// The frame size a live resize settles on for a proposed frame size: the proposed content
/// width, at least minimumWidth, with the height that keeps the proportions.
QSize aspectLockedFrameSize(QSize proposedFrameSize, QSize chrome, QSizeF aspectRatio,
                            double minimumWidth);

}  // namespace window_sizing
