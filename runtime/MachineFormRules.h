#pragma once

#include "engine/VirtualMachineConfiguration.h"
#include "library/DisplayResolution.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

/// The rules the new-machine and edit sheets and halvernctl share: the CPU and memory choices a
/// host offers and the name cap. No texts or widgets here (those are in
/// ui/common/MachineFormText.h), so the command line uses exactly the rules the windows use.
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
    /// The most whole GB the engine's memory maximum allows.
    int64_t hostMemoryGBLimit = 0;
};
HostChoices hostChoices(const ConfigurationLimits& limits);

/// 1, then every even number from 2 up to and including limit.
std::vector<int64_t> cpuCountChoices(int64_t limit);
/// Those of 1, 2, 4, … 128 GB whose size in bytes is at most maximumMemoryBytes.
std::vector<int64_t> memoryGBChoices(uint64_t maximumMemoryBytes);

/// Whether a machine may be given count CPUs: from 1 to the host's limit, or as many as it has
/// now, which a machine made on a bigger host keeps. A new machine has no current count.
bool allowsCPUCount(const HostChoices& host, int64_t count,
                    std::optional<int64_t> current = std::nullopt);
/// The same for memory in whole GB.
bool allowsMemoryGB(const HostChoices& host, int64_t gb,
                    std::optional<int64_t> currentGB = std::nullopt);
/// The whole GB a machine's memory is shown and edited as, at least 1.
int64_t memoryGB(uint64_t memorySizeInBytes);

/// choices with current added when missing, ascending, without duplicates: a value the
/// machine already has stays selectable.
std::vector<int64_t> choicesIncluding(std::vector<int64_t> choices, int64_t current);
/// The presets, followed by current when it equals none of them.
std::vector<DisplayResolution> resolutionChoices(const DisplayResolution& current);

/// Names are capped at this many user-perceived characters.
inline constexpr int nameCharacterLimit = 40;
/// The first nameCharacterLimit grapheme clusters of text (text itself when shorter).
QString cappedName(const QString& text);

/// A name as it is saved: trimmed; fallback when nothing is left.
QString effectiveName(const QString& typed, const QString& fallback);

}  // namespace machine_form
