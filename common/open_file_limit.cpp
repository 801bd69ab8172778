#include "common/open_file_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>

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
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) started_with.store(found);
}

void give_back_open_file_limit(pid_t child) {
    const rlim_t found = started_with.load();
    if (found == RLIM_INFINITY) return;
    rlimit limit{};
    if (::prlimit(child, RLIMIT_NOFILE, nullptr, &limit) != 0 || limit.rlim_cur <= found) return;
    limit.rlim_cur = found;
    (void)::prlimit(child, RLIMIT_NOFILE, &limit, nullptr);
}

std::size_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

Result<std::size_t> open_file_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::unexpected(Error::last_os_error());
    std::size_t count = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    const int failed = errno;
    ::closedir(dir);
    if (failed != 0) return std::unexpected(Error::from_errno(failed));
    // The folder's own descriptor was counted and is closed again.
    return count - 1;
}

}  // namespace common
