/*
 * Measures the host's CPUs and memory, with fallbacks where the system gives no answer.
 */
#include "HostResources.h"

#include <sched.h>
#include <unistd.h>

HostResources HostResources::current() {
    HostResources resources;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        resources.usableCPUCount = CPU_COUNT(&set);
    } else {
        // Reached, for example, when the kernel's CPU mask is larger than cpu_set_t.
        resources.usableCPUCount = sysconf(_SC_NPROCESSORS_ONLN);
    }
    if (resources.usableCPUCount < 1) resources.usableCPUCount = 1;

    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 on failure; the size then stays 0, meaning unknown.
    if (pages > 0 && pageSize > 0) {
        resources.physicalMemorySize = uint64_t(pages) * uint64_t(pageSize);
    }
    return resources;
}
