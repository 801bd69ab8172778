#include "launcher/src/app/headroom.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/error.h"
#include "common/process_limits.h"

namespace launcher {

// Seen on the real window under Xvfb: the launcher and its web engine's processes ran 76 to 89
// processes and threads while the page showed, rising and falling by a dozen or so as the engine's
// workers came and went; a file dialog took 4 descriptors more and 35 MB of address space and 50
// MB of data; Play starts 3 threads of the launcher's own (its programs are held apart, see the
// header). About three times the tasks and more than ten times the rest.
const Reserve web_engine_reserve{
    .tasks = 64,
    .descriptors = 64,
    .address_space = std::size_t{1} << 30,
    .data = std::size_t{1} << 30,
};

namespace {

std::string mebibytes(std::size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// A byte limit that leaves less than `reserve` beyond `in_use`, worded.
std::optional<Shortage> short_of_bytes(int resource, std::size_t in_use, std::size_t reserve, std::string_view what) {
    const auto limit = common::soft_limit(resource);
    if (!limit || in_use + reserve <= *limit) return std::nullopt;
    return Shortage{common::os_error_text(ENOMEM),
                    fmt::format("the launcher may use only {} of {}, {} of it in use, and keeps {} for its window",
                                mebibytes(*limit), what, mebibytes(in_use), mebibytes(reserve))};
}

}  // namespace

std::optional<Shortage> short_of_room(const Reserve& reserve) {
    // The kernel does not hold the superuser to the process limit.
    if (const auto tasks = common::soft_limit(RLIMIT_NPROC); tasks && ::getuid() != 0) {
        const auto running = common::user_tasks();
        if (running && *running + reserve.tasks > *tasks)
            return Shortage{common::os_error_text(EAGAIN),
                            fmt::format("the launcher's user may run only {} processes and threads, {} of them "
                                        "running, and the launcher keeps {} for its window",
                                        *tasks, *running, reserve.tasks)};
    }
    const auto free = common::free_descriptors(reserve.descriptors);
    if (!free) return Shortage{free.error().text(), "the launcher cannot open the files its window keeps"};
    if (*free < reserve.descriptors)
        return Shortage{common::os_error_text(EMFILE),
                        fmt::format("the launcher may keep only {} files open at a time, {} of them open, and keeps "
                                    "{} for its window",
                                    common::open_file_limit(), common::open_file_limit() - *free, reserve.descriptors)};
    const auto memory = common::memory_in_use();
    if (!memory) return std::nullopt;
    if (auto space = short_of_bytes(RLIMIT_AS, memory->address_space, reserve.address_space, "address space"))
        return space;
    return short_of_bytes(RLIMIT_DATA, memory->data, reserve.data, "data memory");
}

}  // namespace launcher
