#include "common/process_limits.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/sys.h"

namespace common {

namespace {

// The soft limits the process started with, once raised; RLIM_INFINITY where nothing was raised
// (set before any other thread exists, so the array's zeroes never stand for a limit found).
struct StartedWith {
    std::atomic<rlim_t> soft[resource_count];
    StartedWith() {
        for (auto& value : soft) value.store(RLIM_INFINITY);
    }
};
StartedWith& started_with() {
    static StartedWith values;
    return values;
}

std::atomic<rlim_t> kept_tasks{0};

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
    for (int resource = 0; resource < resource_count; ++resource) {
        if (!raised_at_start(resource)) continue;
        const auto which = static_cast<__rlimit_resource>(resource);
        rlimit limit{};
        if (::getrlimit(which, &limit) != 0) continue;
        const rlim_t found = limit.rlim_cur;
        limit.rlim_cur = raised_limit(resource, limit.rlim_cur, limit.rlim_max);
        if (limit.rlim_cur == found) continue;
        if (::setrlimit(which, &limit) == 0) started_with().soft[resource].store(found);
    }
    // The C library sized every thread's stack by the stack limit it found at start (64 KiB from
    // `ulimit -s 64`, too little for GLib's and fontconfig's threads), whatever the limit is now:
    // threads started from now on get what the raised limit gives, up to the usual 8 MiB, and no
    // less than the 2 MiB the C library gives where the limit is unlimited.
    constexpr rlim_t usual = rlim_t{8} << 20;
    constexpr rlim_t least = rlim_t{2} << 20;
    const rlim_t wanted = std::max(std::min(soft_limit(RLIMIT_STACK).value_or(usual), usual), least);
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size < wanted &&
        pthread_attr_setstacksize(&attr, static_cast<std::size_t>(wanted)) == 0)
        (void)pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

void keep_tasks_from_children(rlim_t tasks) { kept_tasks.store(tasks); }

void give_back_process_limits(pid_t child) {
    for (int resource = 0; resource < resource_count; ++resource) {
        rlim_t found = started_with().soft[resource].load();
        if (resource == RLIMIT_NPROC && kept_tasks.load() > 0)
            if (const auto own = soft_limit(RLIMIT_NPROC))
                found = std::min(found, *own > kept_tasks.load() ? *own - kept_tasks.load() : 0);
        if (found == RLIM_INFINITY) continue;
        const auto which = static_cast<__rlimit_resource>(resource);
        rlimit limit{};
        if (::prlimit(child, which, nullptr, &limit) != 0 || limit.rlim_cur <= found) continue;
        limit.rlim_cur = found;
        (void)::prlimit(child, which, &limit, nullptr);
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
        const int fd = taken.empty() ? sys::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : sys::fcntl_dupfd(taken.front());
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

Result<MemoryInUse> memory_in_use() {
    const Fd file(sys::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::unexpected(Error::last_os_error());
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = sys::read(file.get(), chunk, sizeof chunk);
        if (n < 0) return std::unexpected(Error::last_os_error());
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    const auto size = status_field(text, "\nVmSize:");
    const auto data = status_field(text, "\nVmData:");
    if (!size || !data) return std::unexpected(Error::from_errno(EINVAL));
    return MemoryInUse{.address_space = *size << 10, .data = *data << 10};
}

Result<std::size_t> user_tasks() {
    // An interrupted call is made again: a process skipped for it would be tasks not counted. One
    // descriptor for the listing, one for a status: the look is made when descriptors are short.
    DIR* proc = nullptr;
    do {
        proc = ::opendir("/proc");
    } while (!proc && errno == EINTR);
    if (!proc) return std::unexpected(Error::last_os_error());
    const std::unique_ptr<DIR, int (*)(DIR*)> closed(proc, ::closedir);
    const uid_t user = ::getuid();
    std::size_t tasks = 0;
    char text[4096];
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(proc);
        if (!entry && errno == EINTR) continue;  // the next read goes on where this one stood
        if (!entry && errno != 0) return std::unexpected(Error::last_os_error());
        if (!entry) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/status";
        const Fd file(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) continue;  // ended meanwhile
        const ssize_t n = sys::read(file.get(), text, sizeof text - 1);
        if (n <= 0) continue;
        const std::string_view status(text, static_cast<std::size_t>(n));
        // "Uid:\t<real>\t<effective>...": the real user is the one the kernel counts.
        if (status_field(status, "\nUid:") != user) continue;
        tasks += status_field(status, "\nThreads:").value_or(1);
    }
    return tasks;
}

}  // namespace common
