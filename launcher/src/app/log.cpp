#include "launcher/src/app/log.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "common/cores.h"
#include "common/fd.h"
#include "common/make_folders.h"
#include "common/poison_mutex.h"
#include "common/text.h"

namespace launcher {
namespace {

constexpr std::uint64_t kRunLimit = 2097152;  // bytes of lines per run
constexpr std::string_view kFullNotice = "(log full; nothing more is written this run)\n";
constexpr std::uint64_t kRotationLimit = 20971520;  // a longer log keeps only its tail
constexpr int kOlderCopies = 5;
constexpr std::int64_t kUnixEpochFiletime = 116444736000000000;
constexpr std::int64_t kFiletimeTicksPerSecond = 10000000;

constexpr std::size_t kTimestampSize = 20;  // "YYYY-MM-DD HH:MM:SSZ" up to the year 9999

struct LogFile {
    int fd = -1;
    std::uint64_t bytes_written = 0;
    // The timestamp of the last line's second: lines come many to a second, and the date need
    // not be worked out again for each.
    std::uint64_t stamped_second = UINT64_MAX;
    std::string stamp;
    // Lines are written in batches: the one thread writing (`writing`, outside the lock) takes
    // every line that arrived meanwhile (`waiting`, in arrival order) into its next write, so
    // that many threads logging at once cost one system call per batch instead of one each and
    // a queue at the lock. Lines are numbered in arrival order; `accepted` is the last number.
    std::string waiting;
    std::uint64_t accepted = 0;
    bool writing = false;
    // Batches are numbered too; the lines in `waiting` go into the one after `batch`.
    std::uint64_t batch = 0;
};

// Every line numbered up to this one has been written. A caller whose line another thread
// writes waits for it here, so that a line is in the file when its call returns.
std::atomic<std::uint64_t> g_written{0};

// Callers waiting in wait_until_written.
std::atomic<std::size_t> g_waiting{0};

// The last batch written, for even and odd batch numbers. A caller sleeps on the slot of its own
// batch: the end of a write wakes only those whose lines it wrote, not those of the next batch,
// which are already waiting while it is written.
std::array<std::atomic<std::uint64_t>, 2> g_batch_written{};

// Whether a line can be written now (a file is open and the run's limit not reached). A hint read
// before the lock, so that a call that will write nothing builds no line; the lock decides.
std::atomic<bool> g_writable{false};

common::PoisonMutex<LogFile>& log_file() {
    // Leaked on purpose: threads may still log while static destructors run.
    static auto* file = new common::PoisonMutex<LogFile>;
    return *file;
}

// Set while this thread writes a line. A fatal error raised inside the write reaches the panic
// hook on the same thread; its report must not wait for the lock this thread already holds.
thread_local bool t_writing = false;

void put2(char* out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

namespace fs = std::filesystem;

common::Result<void> rename_ignoring_missing(int dir, const std::string& from, const std::string& to) {
    if (common::sys::renameat(dir, from.c_str(), dir, to.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(common::Error::last_os_error());
    return {};
}

std::string file_name(const fs::path& path) { return path.filename().native(); }

bool is_link(const fs::path& path) {
    struct stat st {};
    return common::sys::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

enum class MissingFolder { Create, Leave };

// The folder of a log, opened without following a link, so that every later step happens in
// this one folder. A link in its place is replaced by a folder of our own (what it leads to is
// not touched); anything else in its place (a file, a FIFO) is an error. A missing folder is
// created, or left missing (none).
common::Result<std::optional<common::Fd>> open_log_folder(const fs::path& folder, MissingFolder missing) {
    const fs::path name = folder.empty() ? fs::path(".") : folder;
    for (int attempt = 0;; ++attempt) {
        auto opened = common::Fd::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        if (opened) return std::optional(std::move(*opened));
        const int code = opened.error().os_code();
        if (attempt == 2 || (code != ENOENT && code != ELOOP && code != ENOTDIR)) return std::unexpected(opened.error());
        if (code == ENOENT) {
            if (missing == MissingFolder::Leave) return std::optional<common::Fd>();
            std::error_code ec;
            common::make_folders(name.parent_path(), ec);
        } else if (!is_link(name)) {
            return std::unexpected(opened.error());
        } else if (common::sys::unlink(name.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(common::Error::last_os_error());
        }
        if (common::sys::mkdir(name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(common::Error::last_os_error());
    }
}

// A log of ours is a regular file of one name. Anything else at a log's name (a link, a FIFO, a
// device, a second name of another file) is no log: it is neither rotated nor read, and never
// written through; creating the log anew takes its name from it.
bool is_own_log(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Copies the last kRotationLimit bytes of the log `name` (as `seen` when it was looked at) into
// the new file `copy`. The log itself is left as it is.
common::Result<void> copy_tail(int dir, const std::string& name, const struct stat& seen, const std::string& copy) {
    common::Fd in = TRY(common::Fd::open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (common::sys::fstat(in.get(), &st) != 0) return std::unexpected(common::Error::last_os_error());
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !is_own_log(st))
        return std::unexpected(common::Error(name + " was replaced while it was rotated"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (::lseek(in.get(), static_cast<off_t>(size > kRotationLimit ? size - kRotationLimit : 0), SEEK_SET) < 0)
        return std::unexpected(common::Error::last_os_error());
    common::Fd out = TRY(common::Fd::open_at(dir, copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    std::array<char, 1 << 16> buffer;
    for (;;) {
        const ssize_t n = common::sys::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(common::Error::last_os_error());
        if (n == 0) break;
        TRY_VOID(common::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    TRY_VOID(in.close());
    return out.close();
}

// The tail of an over-long log is made beside the copies under this name, and becomes copy 1
// only once it is whole: a copy that failed half-way (a full disk) never pushes the older ones
// down. One that a stopped rotation left is removed by the next.
std::string tail_name(const std::string& copy1) { return copy1 + ".tmp"; }

// Waits until the line numbered `number` has been written by the thread writing. Its batch
// takes one write, a few microseconds: spinning on the counter costs less than sleeping and being
// woken, and only a write held up by the system (a slow disk) sends the caller to sleep. But a
// spinning caller holds a core, and the thread writing needs one: only while fewer callers wait
// than there are usable cores does a caller spin; the others go to wait at once, so that callers
// never take the cores from the write they wait for. (The wait yields the processor a few times
// before it sleeps; with more callers than cores that measured faster than a plain sleep, whose
// two context switches per line cost more than the line's write.)
void wait_until_written(std::uint64_t number, std::uint64_t batch) {
    static const std::size_t cores = common::usable_cores();
    const std::size_t waiting = g_waiting.fetch_add(1, std::memory_order_relaxed) + 1;
    struct Leave {
        ~Leave() { g_waiting.fetch_sub(1, std::memory_order_relaxed); }
    } leave;
    if (waiting < cores) {
        using Clock = std::chrono::steady_clock;
        const auto spin_until = Clock::now() + std::chrono::microseconds(50);
        for (unsigned i = 1;; ++i) {
            if (g_written.load(std::memory_order_acquire) >= number) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (i % 64 == 0 && Clock::now() >= spin_until) break;
        }
    }
    auto& slot = g_batch_written[batch & 1];
    for (;;) {
        const std::uint64_t seen = slot.load(std::memory_order_acquire);
        if (g_written.load(std::memory_order_acquire) >= number) return;
        slot.wait(seen, std::memory_order_acquire);
    }
}

// The lock, taken once no thread is writing a batch outside it, so that the file can be closed
// without a write going to a reused descriptor; none when the lock is poisoned.
std::optional<common::PoisonMutex<LogFile>::Guard> lock_when_idle() {
    for (;;) {
        auto guard = log_file().try_lock_unpoisoned();
        if (!guard || !(*guard)->writing) return guard;
        guard.reset();
        std::this_thread::yield();
    }
}

}  // namespace

std::string utc_timestamp(std::uint64_t filetime) {
    const auto signed_time = static_cast<std::int64_t>(filetime);
    const std::uint64_t seconds =
        signed_time < kUnixEpochFiletime
            ? 0
            : static_cast<std::uint64_t>(signed_time - kUnixEpochFiletime) / kFiletimeTicksPerSecond;
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t s = seconds % 86400;
    const auto hour = static_cast<unsigned>(s / 3600);
    const auto minute = static_cast<unsigned>((s / 60) % 60);
    const auto second = static_cast<unsigned>(s % 60);

    // Civil date from a day count (400-year eras of 146097 days, counted from 0000-03-01).
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

    std::string out;
    if (year < 10000) {
        out.resize(4);
        auto y = static_cast<unsigned>(year);
        for (int i = 3; i >= 0; --i, y /= 10) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + y % 10);
    } else {
        out = std::to_string(year);
    }
    char rest[16];  // -MM-DD HH:MM:SSZ
    rest[0] = '-';
    put2(rest + 1, month);
    rest[3] = '-';
    put2(rest + 4, day);
    rest[6] = ' ';
    put2(rest + 7, hour);
    rest[9] = ':';
    put2(rest + 10, minute);
    rest[12] = ':';
    put2(rest + 13, second);
    rest[15] = 'Z';
    out.append(rest, sizeof rest);
    return out;
}

std::uint64_t filetime_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t ticks = static_cast<std::int64_t>(now.tv_sec) * kFiletimeTicksPerSecond + now.tv_nsec / 100 +
                               kUnixEpochFiletime;
    return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

void log_line(LogLevel level, std::string_view message) {
    if (t_writing || !g_writable.load(std::memory_order_relaxed)) return;

    // The line is built before the lock is taken, with room for its timestamp and the closing
    // notice: under the lock only the clock is read, the timestamp put in and the line counted
    // and queued, so that writers on many threads hold each other up as little as possible.
    const std::string_view level_word = level == LogLevel::Info ? "INFO" : "ERROR";
    std::string line;
    line.reserve(kTimestampSize + level_word.size() + message.size() + 3 + kFullNotice.size());
    line.append(kTimestampSize, ' ');
    line += ' ';
    line += level_word;
    line += ' ';
    line += message;
    line += '\n';

    auto guard = log_file().try_lock_unpoisoned();
    if (!guard) return;
    LogFile& log = **guard;
    if (log.fd < 0 || log.bytes_written >= kRunLimit) return;
    t_writing = true;
    struct Reset {
        ~Reset() { t_writing = false; }
    } reset;

    const std::uint64_t now = filetime_now();
    const std::uint64_t second = now / kFiletimeTicksPerSecond;
    if (second != log.stamped_second) {
        log.stamp = utc_timestamp(now);
        log.stamped_second = second;
    }
    line.replace(0, kTimestampSize, log.stamp);  // longer only for a year past 9999
    log.bytes_written += line.size();
    if (log.bytes_written >= kRunLimit) {
        line += kFullNotice;
        g_writable.store(false, std::memory_order_relaxed);
    }
    const std::uint64_t number = ++log.accepted;
    if (log.writing) {
        log.waiting += line;
        const std::uint64_t batch = log.batch + 1;
        guard.reset();
        wait_until_written(number, batch);
        return;
    }

    // This thread writes: its own line, then whatever arrived while it wrote, until none waits.
    log.writing = true;
    std::uint64_t batch_number = ++log.batch;
    const int fd = log.fd;
    guard.reset();
    // Should a fatal error end this thread inside the write, the callers waiting for their lines
    // are let go; nothing more is written this run.
    struct Release {
        bool done = false;
        ~Release() {
            if (done) return;
            g_written.store(UINT64_MAX, std::memory_order_release);
            for (auto& slot : g_batch_written) {
                slot.store(UINT64_MAX, std::memory_order_release);
                slot.notify_all();
            }
        }
    } release;
    std::string batch = std::move(line);
    std::uint64_t last = number;
    for (;;) {
        // Write errors are ignored: the bytes still count toward the limit.
        (void)common::write_all(fd, batch);
        g_written.store(last, std::memory_order_release);
        g_batch_written[batch_number & 1].store(batch_number, std::memory_order_release);
        g_batch_written[batch_number & 1].notify_all();
        auto next = log_file().try_lock_unpoisoned();
        if (!next) return;  // poisoned: nothing more is written, and no caller may wait
        LogFile& again = **next;
        if (again.waiting.empty()) {
            again.writing = false;
            release.done = true;
            return;
        }
        batch.clear();
        batch.swap(again.waiting);
        last = again.accepted;
        batch_number = ++again.batch;
    }
}

void log_info(std::string_view message) { log_line(LogLevel::Info, message); }

bool install_log(const std::filesystem::path& logs_dir) {
    const std::filesystem::path path = logs_dir / "launcher.log";
    // A rotation that failed (a full disk) has left the log and its copies as they were: this
    // run's lines follow the last run's in the same file rather than going nowhere.
    auto created = rotate_log(path) ? create_log_file(path) : continue_log_file(path);
    if (!created) return false;
    const int fd = created->release();
    auto guard = lock_when_idle();
    if (!guard) {
        ::close(fd);
        return false;
    }
    if ((*guard)->fd >= 0) ::close((*guard)->fd);
    (*guard)->fd = fd;
    (*guard)->bytes_written = 0;
    g_writable.store(true, std::memory_order_relaxed);
    return true;
}

void reset_log_for_testing() {
    auto guard = lock_when_idle();
    if (!guard) return;
    if ((*guard)->fd >= 0) ::close((*guard)->fd);
    (*guard)->fd = -1;
    (*guard)->bytes_written = 0;
    g_writable.store(false, std::memory_order_relaxed);
}

std::filesystem::path numbered_log_path(const std::filesystem::path& path, int n) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    std::string numbered;
    if (dot == std::string::npos || dot == 0) {
        numbered = common::lossy_utf8(name) + "." + std::to_string(n);
    } else {
        numbered = common::lossy_utf8(std::string_view(name).substr(0, dot)) + "." + std::to_string(n) + "." +
                   common::lossy_utf8(std::string_view(name).substr(dot + 1));
    }
    return path.parent_path() / numbered;
}

common::Result<void> rotate_log(const std::filesystem::path& path) {
    auto folder = TRY(open_log_folder(path.parent_path(), MissingFolder::Leave));
    if (!folder) return {};
    const int dir = folder->get();
    const std::string name = file_name(path);
    const std::string copy1 = file_name(numbered_log_path(path, 1));
    const std::string tail = tail_name(copy1);
    if (common::sys::unlinkat(dir, tail.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(common::Error::last_os_error());
    struct stat st {};
    if (common::sys::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(common::Error::last_os_error());
    }
    if (!is_own_log(st)) return {};
    const bool over_long = static_cast<std::uint64_t>(st.st_size) > kRotationLimit;
    // Everything that can fail for want of room happens before a copy is moved.
    auto drop_tail = [&](common::Error error) -> common::Result<void> {
        if (over_long) (void)common::sys::unlinkat(dir, tail.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    if (over_long)
        if (auto copied = copy_tail(dir, name, st, tail); !copied) return drop_tail(std::move(copied).error());
    const std::string last = file_name(numbered_log_path(path, kOlderCopies));
    if (common::sys::unlinkat(dir, last.c_str(), 0) != 0 && errno != ENOENT) return drop_tail(common::Error::last_os_error());
    for (int n = kOlderCopies; n >= 2; --n)
        if (auto moved = rename_ignoring_missing(dir, file_name(numbered_log_path(path, n - 1)),
                                                 file_name(numbered_log_path(path, n)));
            !moved)
            return drop_tail(std::move(moved).error());
    if (!over_long) {
        if (common::sys::renameat(dir, name.c_str(), dir, copy1.c_str()) != 0)
            return std::unexpected(common::Error::last_os_error());
        return {};
    }
    if (common::sys::renameat(dir, tail.c_str(), dir, copy1.c_str()) != 0) return drop_tail(common::Error::last_os_error());
    if (common::sys::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(common::Error::last_os_error());
    return {};
}

common::Result<common::Fd> continue_log_file(const std::filesystem::path& path) {
    auto folder = TRY(open_log_folder(path.parent_path(), MissingFolder::Create));
    auto opened = common::Fd::open_at(folder->get(), file_name(path), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (opened) {
        struct stat st {};
        if (common::sys::fstat(opened->get(), &st) == 0 && is_own_log(st)) return opened;
    }
    return create_log_file(path);
}

common::Result<common::Fd> create_log_file(const std::filesystem::path& path) {
    auto folder = TRY(open_log_folder(path.parent_path(), MissingFolder::Create));
    const std::string name = file_name(path);
    // Whatever the rotation left at the name is no log of ours: it loses the name (a folder
    // there is not removed, and stops the creation).
    if (common::sys::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(common::Error::last_os_error());
    return common::Fd::open_at(folder->get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND, 0644);
}

}  // namespace launcher
