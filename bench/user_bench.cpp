// The signed-in user through the exported interface of the loaded library, with a user loaded from
// user.json and 20 codes in each connect-code list, and one list of 1,000 codes read back:
//   - `glsrx_user_get_info` with its free, the chat messages with their free, the code-list length
//     and one code with its free (target: median under 2 us per call), against the reference of
//     copying the five texts with strdup and freeing them;
//   - the read-back of a list of 1,000 codes added in turn (length, then every index with its free);
//   - the processor time while the user-file watcher waits for a user.json that does not come, over
//     10 s (target: well under 0.1% of one core): the whole process as `cpu_percent`, the watcher
//     thread alone as `watcher_cpu_percent`, against a bare thread that wakes as often and opens a
//     missing file (set USER_BENCH_IDLE_SECONDS for another length).

#include <fcntl.h>
#include <pthread.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "testing/fakehost/fake_host.h"

namespace {

using Clock = std::chrono::steady_clock;

void no_op_host(std::int32_t, std::int32_t, const char* line) { benchmark::DoNotOptimize(line); }
void no_op_osd(const char* text, std::uint32_t, std::uint32_t) { benchmark::DoNotOptimize(text); }

const fakehost::Library& library() {
    const auto& lib = fakehost::Library::load();
    static const bool logging = [&] {
        fakehost::start_logging(lib, &no_op_host);
        return true;
    }();
    (void)logging;
    return lib;
}

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A device whose user is loaded (the watcher has read user.json) and whose lists hold 20 codes.
struct LoadedUser {
    const fakehost::Library& lib = library();
    bench::TempDir dir{"glisso-user-bench"};
    std::string folder = dir.path().string();
    GlsrxExiDevice* device = nullptr;

    LoadedUser() {
        write(dir / "user.json", nlohmann::json{{"uid", "bench-uid"},
                                                {"playKey", "bench-play-key-0123456789"},
                                                {"displayName", "Bench Player"},
                                                {"connectCode", "BNCH#123"},
                                                {"latestVersion", "3.4.0"}}
                                     .dump());
        nlohmann::json codes = nlohmann::json::array();
        for (int i = 0; i < 20; ++i) codes.push_back({{"connectCode", "CODE#" + std::to_string(i)}, {"lastPlayed", 1700000000 + i}});
        write(dir / "direct-codes.json", codes.dump());
        write(dir / "teams-codes.json", codes.dump());
        const ExiDeviceConfig config{"/nonexistent/melee.iso", folder.c_str(), "3.1.0", &no_op_osd};
        device = lib.glsrx_exi_device_create(&config);
        while (lib.glsrx_user_get_is_logged_in(device) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LoadedUser() { lib.glsrx_exi_device_destroy(device); }
};

LoadedUser& loaded_user() {
    static LoadedUser user;
    return user;
}

// Times `calls` calls of `body` per iteration and reports microseconds per call (median and tail).
template <class Body>
void per_call(benchmark::State& state, Body body) {
    constexpr int kCalls = 1000;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) body();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls);
    }
    state.counters["us_per_call"] = bench::quantile(samples, 0.5);
    bench::report_tail(state, "us", samples);
}

void BM_UserGetInfoAndFree(benchmark::State& state) {
    auto& u = loaded_user();
    per_call(state, [&] {
        ExportedUserInfo* info = u.lib.glsrx_user_get_info(u.device);
        benchmark::DoNotOptimize(info->uid);
        u.lib.glsrx_user_free_info(info);
    });
}
BENCHMARK(BM_UserGetInfoAndFree)->Iterations(bench::iterations(200))->UseRealTime();

void BM_UserGetMessagesAndFree(benchmark::State& state) {
    auto& u = loaded_user();
    per_call(state, [&] {
        ExportedChatMessages* messages = u.lib.glsrx_user_get_messages(u.device);
        benchmark::DoNotOptimize(messages->data);
        u.lib.glsrx_user_free_messages(messages);
    });
}
BENCHMARK(BM_UserGetMessagesAndFree)->Iterations(bench::iterations(200))->UseRealTime();

void BM_DirectCodesLength(benchmark::State& state) {
    auto& u = loaded_user();
    per_call(state, [&] { benchmark::DoNotOptimize(u.lib.glsrx_user_direct_codes_get_length(u.device, 1)); });
}
BENCHMARK(BM_DirectCodesLength)->Iterations(bench::iterations(200))->UseRealTime();

void BM_DirectCodeAtIndexAndFree(benchmark::State& state) {
    auto& u = loaded_user();
    std::uint64_t index = 0;
    per_call(state, [&] {
        char* code = u.lib.glsrx_user_direct_codes_get_code_at_index(u.device, 1, index++ % 20);
        benchmark::DoNotOptimize(code);
        u.lib.glsrx_user_direct_codes_free_code(code);
    });
}
BENCHMARK(BM_DirectCodeAtIndexAndFree)->Iterations(bench::iterations(200))->UseRealTime();

// The emulator's autocompletion reading a list back: the length, then every index, newest first,
// each code with its free, on a list of 1,000 codes added one after another (so the list in memory
// is oldest first). Before each read-back the oldest code is played again (not timed), as between
// two matches: the list has changed since the last read-back. Reports `ms_per_read_back` and
// `us_per_call` (medians). The 20 codes of the benchmarks above, already newest first in the file,
// cannot show what a read-back costs on a long list.
void BM_DirectCodesReadBackOf1000(benchmark::State& state) {
    constexpr int kCodes = 1000;
    const auto& lib = library();
    // Memory-backed when the machine has it: the 1,000 additions each rewrite the file.
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr;
    std::string pattern = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                          "glisso-codes-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no folder");
        return;
    }
    const std::string folder = pattern;
    const ExiDeviceConfig config{"/nonexistent/melee.iso", folder.c_str(), "3.1.0", &no_op_osd};
    GlsrxExiDevice* device = lib.glsrx_exi_device_create(&config);
    for (int i = 0; i < kCodes; ++i)
        lib.glsrx_user_direct_codes_add_or_update(device, 1, ("CODE#" + std::to_string(i)).c_str());
    if (lib.glsrx_user_direct_codes_get_length(device, 1) != kCodes) state.SkipWithError("the codes were not added");

    std::vector<double> read_backs;
    int played_again = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lib.glsrx_user_direct_codes_add_or_update(device, 1, ("CODE#" + std::to_string(played_again++ % kCodes)).c_str());
        state.ResumeTiming();
        const auto start = Clock::now();
        const std::uint64_t length = lib.glsrx_user_direct_codes_get_length(device, 1);
        for (std::uint64_t i = 0; i < length; ++i) {
            char* code = lib.glsrx_user_direct_codes_get_code_at_index(device, 1, i);
            benchmark::DoNotOptimize(code);
            lib.glsrx_user_direct_codes_free_code(code);
        }
        read_backs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    lib.glsrx_exi_device_destroy(device);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    state.counters["ms_per_read_back"] = bench::quantile(read_backs, 0.5);
    state.counters["us_per_call"] = bench::quantile(read_backs, 0.5) * 1000.0 / (kCodes + 1);
    bench::report_tail(state, "ms", read_backs);
}
BENCHMARK(BM_DirectCodesReadBackOf1000)->Iterations(bench::iterations(30))->Unit(benchmark::kMillisecond)->UseRealTime();

// The least any copy of the user costs: five strdup and five free.
void BM_Reference_StrdupFiveTexts(benchmark::State& state) {
    const char* texts[] = {"bench-uid", "bench-play-key-0123456789", "Bench Player", "BNCH#123", "3.4.0"};
    per_call(state, [&] {
        char* copies[5];
        for (int i = 0; i < 5; ++i) copies[i] = ::strdup(texts[i]);
        benchmark::DoNotOptimize(copies);
        for (char* c : copies) std::free(c);
    });
}
BENCHMARK(BM_Reference_StrdupFiveTexts)->Iterations(bench::iterations(200))->UseRealTime();

// Nanoseconds the thread named `name` has run so far (the scheduler's own count), or -1.
double thread_run_ns(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string found;
        std::getline(comm, found);
        if (found != name) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = -1;
        schedstat >> ns;
        return ns;
    }
    return -1;
}

double watcher_run_ns() { return thread_run_ns("GlissoUserJSONW"); }

int idle_seconds() {
    const char* env = std::getenv("USER_BENCH_IDLE_SECONDS");
    return env ? std::atoi(env) : bench::input(10, 1);
}

// The least a watcher can cost: a thread that opens a missing file every 500 ms and waits on a
// condition variable in between, measured the same way (`thread_cpu_percent`).
void BM_Reference_BareWakeEvery500ms(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    std::thread thread([&] {
        ::pthread_setname_np(::pthread_self(), "BareWatcher");
        std::unique_lock lock(mutex);
        while (!stop) {
            lock.unlock();
            const int fd = ::open("/nonexistent/user.json", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            lock.lock();
            changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop; });
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double percent = 0;
    for (auto _ : state) {
        const double before = thread_run_ns("BareWatcher");
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        percent = 100.0 * (thread_run_ns("BareWatcher") - before) / 1e9 / wall;
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    thread.join();
    state.counters["thread_cpu_percent"] = percent;
}
BENCHMARK(BM_Reference_BareWakeEvery500ms)->Iterations(bench::iterations(1))->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleWatcherCpu(benchmark::State& state) {
    const auto& lib = library();
    const bench::TempDir dir("glisso-user-idle");
    const std::string folder = dir.path().string();
    const ExiDeviceConfig config{"/nonexistent/melee.iso", folder.c_str(), "3.1.0", &no_op_osd};
    GlsrxExiDevice* device = lib.glsrx_exi_device_create(&config);
    const int seconds = idle_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the device's start-up work is over
    double percent = 0;
    double watcher_percent = 0;
    for (auto _ : state) {
        const double before = bench::process_cpu_seconds();
        const double watcher_before = watcher_run_ns();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        percent = 100.0 * (bench::process_cpu_seconds() - before) / wall;
        watcher_percent = 100.0 * (watcher_run_ns() - watcher_before) / 1e9 / wall;
    }
    if (lib.glsrx_user_get_is_logged_in(device) != 0) state.SkipWithError("a user appeared");
    if (watcher_run_ns() < 0) state.SkipWithError("no watcher thread");
    lib.glsrx_exi_device_destroy(device);
    state.counters["cpu_percent"] = percent;
    state.counters["watcher_cpu_percent"] = watcher_percent;
}
BENCHMARK(BM_IdleWatcherCpu)->Iterations(bench::iterations(1))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
