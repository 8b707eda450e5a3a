#pragma once

#include "library/DisplayResolution.h"

#include <QString>

#include <cstdint>
#include <optional>

/// Parsing of option values shared by `create` and `edit`.
namespace option_values {
/// A whole number ≥ 1, or none.
std::optional<int64_t> positiveCount(const QString& text);
/// "1920x1080" (or with ×): the preset of that size, else a custom size at `pixelsPerInch`.
std::optional<DisplayResolution> resolution(const QString& text, int64_t pixelsPerInch);
/// "on"/"off" (also true/false, yes/no, 1/0).
std::optional<bool> onOff(const QString& text);
}  // namespace option_values
