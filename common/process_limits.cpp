#include "common/process_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/fd.h"

namespace common {

namespace {

constexpr std::size_t limit_count = std::size(raised_limits);

// The soft limits the process started with, once raised; RLIM_INFINITY where nothing was raised.
std::atomic<rlim_t> started_with[limit_count] = {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY};

// The number after `key` in a /proc status text, or none.
std::optional<std::size_t> status_field(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + key.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    return value;
}

}  // namespace

void raise_process_limits() {
    for (std::size_t i = 0; i < limit_count; ++i) {
        rlimit limit{};
        if (::getrlimit(raised_limits[i], &limit) != 0 || limit.rlim_cur >= limit.rlim_max) continue;
        const rlim_t found = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(raised_limits[i], &limit) == 0) started_with[i].store(found);
    }
}

void give_back_process_limits(pid_t child) {
    for (std::size_t i = 0; i < limit_count; ++i) {
        const rlim_t found = started_with[i].load();
        if (found == RLIM_INFINITY) continue;
        rlimit limit{};
        if (::prlimit(child, static_cast<__rlimit_resource>(raised_limits[i]), nullptr, &limit) != 0 ||
            limit.rlim_cur <= found)
            continue;
        limit.rlim_cur = found;
        (void)::prlimit(child, static_cast<__rlimit_resource>(raised_limits[i]), &limit, nullptr);
    }
}

std::optional<rlim_t> soft_limit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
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
        const int fd = taken.empty() ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                     : ::fcntl(taken.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            failed = errno;
            break;
        }
        taken.push_back(fd);
    }
    for (const int fd : taken) ::close(fd);
    if (failed != 0 && failed != EMFILE) return std::unexpected(Error::from_errno(failed));
    return taken.size();
}

Result<std::size_t> user_tasks() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::unexpected(Error::last_os_error());
    const uid_t user = ::getuid();
    std::size_t tasks = 0;
    char text[4096];
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/status";
        const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) continue;  // ended meanwhile
        const ssize_t n = ::read(file.get(), text, sizeof text - 1);
        if (n <= 0) continue;
        const std::string_view status(text, static_cast<std::size_t>(n));
        // "Uid:\t<real>\t<effective>...": the real user is the one the kernel counts.
        if (status_field(status, "\nUid:") != user) continue;
        tasks += status_field(status, "\nThreads:").value_or(1);
    }
    ::closedir(proc);
    return tasks;
}

}  // namespace common
