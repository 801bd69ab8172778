// A host that does nothing but what the emulator does with game files: glsrx_gamefile_resolve and
// glsrx_gamefile_free of the library loaded with dlopen. Its files are mapped from a folder that
// gamefile_bench or gamefile_shapes wrote, and it allocates nothing large of its own, so glibc's
// thresholds stay where they start and the library's own use of the heap shows. One shape per
// process:
//
//   gamefile_host LIBRARY FOLDER SHAPE CALLS
//   gamefile_host LIBRARY FOLDER --sequence FILE
//
// The first prints "key=value" lines: first_ms, warm_ms, warm_faults and warm_max_faults of the
// measured thread (fresh pages: minor faults of that thread, per call), right (calls that linked,
// of all), and for the shape "idle8" the memory eight idle threads leave. The second runs the
// calls, pauses and memory readings a file lists (bench/gamefile_host/sequence.cpp).
//
// A call that was not right is named on standard error with its status; with GAMEFILE_HOST_LOG set
// in the environment the library's error lines (the reason) go there as well.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bench/gamefile_host/host.h"

namespace gamefile_host {

decltype(&::glsrx_gamefile_resolve) g_resolve = nullptr;
decltype(&::glsrx_gamefile_free) g_free = nullptr;
const char* g_folder = nullptr;

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "gamefile_host: %s %s\n", what, detail);
    std::exit(2);
}

File map_file(const char* name) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", g_folder, name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) fail("cannot read", path);
    const auto len = static_cast<std::size_t>(st.st_size);
    void* const data = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) fail("cannot map", path);
    return File{name, static_cast<const std::uint8_t*>(data), len};
}

namespace {

std::uint8_t read_disc(void* context, const char* name, const std::uint8_t** data, std::size_t* len) {
    Disc& disc = *static_cast<Disc*>(context);
    if (disc.gate != nullptr) {
        wait_at_gate(*disc.gate);
        disc.gate = nullptr;
    }
    if (disc.slow_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(disc.slow_ms));
    for (const File& file : disc.files) {
        if (file.name != nullptr && std::strcmp(file.name, name) == 0) {
            *data = file.data;
            *len = file.len;
            return 1;
        }
    }
    return 0;
}

long thread_minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

}  // namespace

// Whether `result` holds what the first call of `game` gave; the first one is right when it linked
// and is longer than the game file.
bool same_as_first(const File& game, const GameFileResult& result) {
    if (std::strncmp(game.name, "bad-", 4) == 0) return result.status == 1 && result.data == nullptr;
    if (result.status != 0 || result.len <= game.len) return false;
    const std::size_t hash = std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(result.data), result.len));
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::size_t, std::size_t>> first;  // name -> length, hash
    const std::lock_guard lock(mutex);
    const auto [it, inserted] = first.try_emplace(game.name, result.len, hash);
    return it->second == std::pair(result.len, hash);
}

Measured resolve_and_free(const File& game, Disc& disc) {
    long faults = thread_minor_faults();
    auto begin = std::chrono::steady_clock::now();
    const GameFileResult result = g_resolve("game.dat", game.data, game.len, &disc, &read_disc);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    faults = thread_minor_faults() - faults;
    // The check reads the result, outside what is measured.
    const bool right = same_as_first(game, result);
    const long before_free = thread_minor_faults();
    begin = std::chrono::steady_clock::now();
    g_free(result);
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    return Measured{ms, faults + thread_minor_faults() - before_free, right, result.status, game.name};
}

double status_mb(const char* key) { return proc_mb("status", key); }

double proc_mb(const char* file, const char* key) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/%s", file);
    FILE* status = std::fopen(path, "r");
    if (status == nullptr) return -1;
    char line[256];
    double mb = -1;
    const std::size_t key_len = std::strlen(key);
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, key, key_len) == 0) mb = std::strtod(line + key_len, nullptr) / 1024;
    std::fclose(status);
    return mb;
}

namespace {

constexpr int kMostCalls = 64;

double median(std::array<double, kMostCalls>& values, int count) {
    std::sort(values.begin(), values.begin() + count);
    return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

// How the other thread calls while the measured one does.
enum class Other { None, InTurns, OnceBefore };

struct Shape {
    const char* name;
    const char* game;
    Other other;
    const char* other_game;
};

// The game files gamefile_bench writes: g<MB>.dat links the root "all" of small.dat (10 structs);
// link.dat links the root "all" of big.dat (100,000 structs of 100 bytes), the whole file.
constexpr Shape kShapes[] = {
    {"0.3MB", "g0.3.dat", Other::None, nullptr},
    {"2MB_other_30MB_in_turns", "g2.dat", Other::InTurns, "g30.dat"},
    {"4.2MB_other_12.5MB_in_turns", "g4.2.dat", Other::InTurns, "g12.5.dat"},
    {"0.3MB_other_30MB_in_turns", "g0.3.dat", Other::InTurns, "g30.dat"},
    {"10MB_disc_link_after_12.5MB_on_another_thread", "link.dat", Other::OnceBefore, "g12.5.dat"},
    {"10MB_disc_link", "link.dat", Other::None, nullptr},
    {"10MB", "g10.dat", Other::None, nullptr},
    {"30MB", "g30.dat", Other::None, nullptr},
};

void run_shape(const Shape& shape, int calls) {
    Disc disc{{map_file("small.dat"), map_file("big.dat")}};
    const File game = map_file(shape.game);
    const File other_game = shape.other_game != nullptr ? map_file(shape.other_game) : File{};
    Disc other_disc = disc;

    std::mutex mutex;
    std::condition_variable turn_changed;
    bool measured_turn = true;
    bool finished = false;
    std::atomic<int> right{0};
    std::thread other;
    if (shape.other == Other::OnceBefore) {
        std::thread([&] { right += resolve_and_free(other_game, other_disc).right ? 1 : 0; }).join();
    } else if (shape.other == Other::InTurns) {
        other = std::thread([&] {
            for (;;) {
                std::unique_lock lock(mutex);
                turn_changed.wait(lock, [&] { return !measured_turn || finished; });
                if (finished) return;
                lock.unlock();
                right += resolve_and_free(other_game, other_disc).right ? 1 : 0;
                lock.lock();
                measured_turn = true;
                turn_changed.notify_all();
            }
        });
    }
    std::array<double, kMostCalls> ms{};
    std::array<double, kMostCalls> faults{};
    for (int i = 0; i < calls; ++i) {
        {
            std::unique_lock lock(mutex);
            turn_changed.wait(lock, [&] { return measured_turn; });
        }
        const Measured m = resolve_and_free(game, disc);
        ms[static_cast<std::size_t>(i)] = m.ms;
        faults[static_cast<std::size_t>(i)] = static_cast<double>(m.faults);
        right += m.right ? 1 : 0;
        if (shape.other == Other::InTurns) {
            const std::lock_guard lock(mutex);
            measured_turn = false;
            turn_changed.notify_all();
        }
    }
    if (other.joinable()) {
        {
            std::unique_lock lock(mutex);
            turn_changed.wait(lock, [&] { return measured_turn; });
            finished = true;
            turn_changed.notify_all();
        }
        other.join();
    }
    const int other_calls = shape.other == Other::InTurns ? calls : shape.other == Other::OnceBefore ? 1 : 0;
    std::printf("first_ms=%.3f\nfirst_faults=%.0f\n", ms[0], faults[0]);
    std::array<double, kMostCalls> warm_ms{};
    std::array<double, kMostCalls> warm_faults{};
    std::copy(ms.begin() + 1, ms.begin() + calls, warm_ms.begin());
    std::copy(faults.begin() + 1, faults.begin() + calls, warm_faults.begin());
    const double most = *std::max_element(warm_faults.begin(), warm_faults.begin() + calls - 1);
    std::printf("warm_ms=%.3f\nwarm_faults=%.0f\nwarm_max_faults=%.0f\n", median(warm_ms, calls - 1),
                median(warm_faults, calls - 1), most);
    std::printf("right=%d\ncalls=%d\n", right.load(), calls + other_calls);
}

// Eight threads each resolve and free a 12.5 MB and then a 4.2 MB game file, and idle.
void run_idle_threads() {
    constexpr int kThreads = 8;
    Disc disc{{map_file("small.dat"), map_file("big.dat")}};
    const File large = map_file("g12.5.dat");
    const File small = map_file("g4.2.dat");
    const double before = status_mb("VmRSS:");
    std::mutex mutex;
    std::condition_variable changed;
    int resolved = 0;
    bool release = false;
    std::atomic<int> right{0};
    std::array<std::thread, kThreads> threads;
    for (auto& thread : threads)
        thread = std::thread([&] {
            Disc mine = disc;
            right += resolve_and_free(large, mine).right ? 1 : 0;
            right += resolve_and_free(small, mine).right ? 1 : 0;
            std::unique_lock lock(mutex);
            ++resolved;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return resolved == kThreads; });
    }
    const double idle = status_mb("VmRSS:");
    const double peak = status_mb("VmHWM:");
    {
        const std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    for (auto& thread : threads) thread.join();
    std::printf("rss_before_MB=%.1f\nrss_idle_MB=%.1f\npeak_MB=%.1f\nright=%d\ncalls=%d\n", before, idle, peak,
                right.load(), 2 * kThreads);
}

}  // namespace
}  // namespace gamefile_host

namespace {
constexpr std::int32_t kOnlineLogType = 41;  // any number: the host's own name for the library's log
constexpr std::int32_t kErrorLevel = 2;
}  // namespace

int main(int argc, char** argv) {
    using namespace gamefile_host;
    if (argc != 5) fail("usage:", "gamefile_host LIBRARY FOLDER SHAPE CALLS, or LIBRARY FOLDER --sequence FILE");
    void* const library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) fail("cannot load", ::dlerror());
    g_resolve = reinterpret_cast<decltype(g_resolve)>(::dlsym(library, "glsrx_gamefile_resolve"));
    g_free = reinterpret_cast<decltype(g_free)>(::dlsym(library, "glsrx_gamefile_free"));
    if (g_resolve == nullptr || g_free == nullptr) fail("no game-file exports in", argv[1]);
    g_folder = argv[2];
    // The library's error lines (why a call was refused), only when asked for: a log function
    // called on every call would be measured with it.
    if (std::getenv("GAMEFILE_HOST_LOG") != nullptr) {
        const auto init = reinterpret_cast<decltype(&::glsrx_logging_init)>(::dlsym(library, "glsrx_logging_init"));
        const auto add = reinterpret_cast<decltype(&::glsrx_logging_register_container)>(
            ::dlsym(library, "glsrx_logging_register_container"));
        if (init == nullptr || add == nullptr) fail("no logging exports in", argv[1]);
        init(+[](std::int32_t level, std::int32_t, const char* line) {
            if (level <= kErrorLevel) std::fprintf(stderr, "gamefile_host: the library: %s", line);
        });
        add("GLISSO_EXT_ONLINE", kOnlineLogType, 1, kErrorLevel);
    }
    const std::string_view wanted = argv[3];
    if (wanted == "--sequence") {
        run_sequence(argv[4]);
        return 0;
    }
    const int calls = std::clamp(std::atoi(argv[4]), 2, kMostCalls);
    if (wanted == "idle8") {
        run_idle_threads();
        return 0;
    }
    for (const Shape& shape : kShapes) {
        if (wanted == shape.name) {
            run_shape(shape, calls);
            return 0;
        }
    }
    fail("no shape", argv[3]);
}
