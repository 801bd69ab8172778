/*
 * Raises the soft open-file limit to the hard limit and keeps the old soft limit in an atomic, so
 * that a child process can be set back to it with prlimit. open_file_limit reads the current soft
 * limit and gives 0 when that fails. free_descriptors counts how many descriptors can still be
 * opened, up to a wanted number, by opening them and then closing them all.
 */
#include "common/open_file_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace common {

namespace {

// The soft limit the process started with, once raised; RLIM_INFINITY while nothing was raised.
std::atomic<rlim_t> started_with{RLIM_INFINITY};

}  // namespace

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t found = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // The old value is stored only after a successful raise, so give_back_open_file_limit does
    // nothing unless something was raised.
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) started_with.store(found);
}

void give_back_open_file_limit(pid_t child) {
    const rlim_t found = started_with.load();
    if (found == RLIM_INFINITY) return;
    rlimit limit{};
    // A child already at or below the old limit is left alone. For example, started at 1024 and
    // raised to 524288: a child that inherited 524288 is set back to 1024.
    if (::prlimit(child, RLIMIT_NOFILE, nullptr, &limit) != 0 || limit.rlim_cur <= found) return;
    limit.rlim_cur = found;
    (void)::prlimit(child, RLIMIT_NOFILE, &limit, nullptr);
}

std::size_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

Result<std::size_t> free_descriptors(std::size_t wanted) {
    std::vector<int> taken;
    taken.reserve(wanted);
    int failed = 0;
    while (taken.size() < wanted) {
        // Only the first descriptor opens "/" as O_PATH; each later one duplicates it.
        const int fd = taken.empty() ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                     : ::fcntl(taken.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            failed = errno;
            break;
        }
        taken.push_back(fd);
    }
    for (const int fd : taken) ::close(fd);
    // EMFILE means the limit was reached, so the count is the answer. For example, wanting 100
    // with 40 free gives 40.
    if (failed != 0 && failed != EMFILE) return std::unexpected(Error::from_errno(failed));
    return taken.size();
}

}  // namespace common
