#pragma once

#include <cstdint>

/// What this host offers a machine: the one place the engine's limits come from.
struct HostResources {
    /// Logical CPUs this process may run on (its affinity mask), at least 1.
    int64_t usableCPUCount = 1;
    /// Physical memory in bytes.
    uint64_t physicalMemorySize = 0;

    static HostResources current();
};
