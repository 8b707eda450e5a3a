#pragma once

#include "library/DisplayResolution.h"
#include "library/VMListing.h"

#include <QString>

#include <cstdint>
#include <optional>

/// The texts and symbols of the machine forms, the detail pane's rows and the runner's
/// summary: picker rows, sizes, the resolution mode.
namespace machine_form {

QString cpuCountLabel(int64_t count);
QString memoryLabel(int64_t gb);
/// "1920 × 1080 — Full HD (1080p)".
QString resolutionLabel(const DisplayResolution& resolution);

/// "Match Resolution to Window" and its caption.
QString dynamicResolutionTitle();
QString dynamicResolutionCaption();
inline const QString dynamicResolutionSymbol = QStringLiteral("arrow.up.left.and.arrow.down.right");

/// The symbol that stands for a guest system: "apple.logo" or "shippingbox".
QString guestSymbol(GuestOS guestOS);
/// Memory in whole GB: "8 GB".
QString memorySizeText(uint64_t bytes);
/// The display size in pixels: "1920 × 1080".
QString displaySizeText(const VMMetadata& metadata);
/// Whether the guest's resolution follows the window: "Matches window" or "Fixed".
QString resolutionModeText(bool dynamicResolution);

/// The disk image's logical size: "—" when unknown, whole GB below 1024 GB, whole TB above.
QString diskSizeText(std::optional<uint64_t> bytes);
QString diskSizeText(const VMListing& listing);

}  // namespace machine_form
