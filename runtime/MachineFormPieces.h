#pragma once

#include "DisplayResolution.h"
#include "VMListing.h"
#include "engine/VirtualMachineConfiguration.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

/// What the new-machine and edit sheets, the detail pane's Storage row and halvernctl share: the
/// CPU and memory choices, the picker row texts, the name cap and the disk size text. No widgets
/// here, so the command line uses exactly the rules the windows use.
namespace machine_form {

/// The CPU and memory choices a host offers, from the engine's limits (which the engine asks
/// the platform for once).
struct HostChoices {
    /// The engine's CPU maximum, at most the host's active processors.
    int64_t hostCPULimit = 1;
    /// 1, then every even count up to hostCPULimit.
    std::vector<int64_t> cpuCountChoices;
    /// The GB sizes of 1 … 128 that the engine's memory maximum allows.
    std::vector<int64_t> memoryGBChoices;
};
HostChoices hostChoices(const ConfigurationLimits& limits);

/// 1, then every even number from 2 up to and including limit.
std::vector<int64_t> cpuCountChoices(int64_t limit);
/// Those of 1, 2, 4, … 128 GB whose size in bytes is at most maximumMemoryBytes.
std::vector<int64_t> memoryGBChoices(uint64_t maximumMemoryBytes);

/// choices with current added when missing, ascending, without duplicates: a value the
/// machine already has stays selectable.
std::vector<int64_t> choicesIncluding(std::vector<int64_t> choices, int64_t current);
/// The presets, followed by current when it equals none of them.
std::vector<DisplayResolution> resolutionChoices(const DisplayResolution& current);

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

/// Names are capped at this many user-perceived characters.
inline constexpr int nameCharacterLimit = 40;
/// The first nameCharacterLimit grapheme clusters of text (text itself when shorter).
QString cappedName(const QString& text);

/// A name as it is saved: trimmed; fallback when nothing is left.
QString effectiveName(const QString& typed, const QString& fallback);

}  // namespace machine_form
