/*
 * Bounds requests to an engine's limits: with 1 to 8 CPUs, 0 becomes 1 and 12 becomes 8.
 */
#include "VirtualMachineConfiguration.h"

#include <algorithm>

int64_t ConfigurationLimits::clampCPUCount(int64_t requested) const {
    // Should the limits ever cross, the maximum wins because it is applied last.
    return std::min(std::max(requested, minimumCPUCount), maximumCPUCount);
}

uint64_t ConfigurationLimits::clampMemorySize(uint64_t requested) const {
    return std::min(std::max(requested, minimumMemorySize), maximumMemorySize);
}
