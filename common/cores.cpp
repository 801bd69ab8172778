/*
 * Counts the CPUs in the process's affinity mask, else hardware_concurrency when that query fails;
 * both floor at 1.
 */
#include "common/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace common {

std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace common
