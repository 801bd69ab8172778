#pragma once
// How much parallel work pays: the processors this process may run on (its affinity mask, which
// taskset and cgroup cpusets narrow), at least 1.

#include <cstddef>

namespace common {

[[nodiscard]] std::size_t usable_cores();

}  // namespace common
