#pragma once

#include "library/DisplayResolution.h"
#include "runtime/MachineFormRules.h"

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

/// What an edited machine has now, which it may keep beyond this host's limits.
struct CurrentValue {
    int64_t value = 0;
    /// The machine's name, ready for the terminal.
    QString machineName;
};
/// The sentences refusing a --cpus or --memory value: the host's range, and the machine's own
/// value when that lies beyond it.
QString cpuCountRefusal(const machine_form::HostChoices& host,
                        const std::optional<CurrentValue>& current = std::nullopt);
QString memoryGBRefusal(const machine_form::HostChoices& host,
                        const std::optional<CurrentValue>& current = std::nullopt);
}  // namespace option_values
