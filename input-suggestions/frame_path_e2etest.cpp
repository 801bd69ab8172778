// The per-frame exports of match quality and input suggestions as the emulator's frame path uses
// them, through the loaded library: no heap allocation and no system call once a game has started,
// and two threads (the game thread and the adapter thread) calling at once.

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "testing/fakehost/fake_host.h"
#include "testing/fakehost/logged_library.h"

// The replacement below frees with free() what it took with malloc(); GCC cannot see that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation through operator new in this process, the library's included (its references to
// operator new bind to the program's definition), is counted while the calling thread asks for it.
namespace {
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace fakehost {
namespace {

constexpr int kRemotes = 3;
constexpr std::uint64_t kFrameUs = 16683;

const Library& lib() { return logged_library(); }

// One frame of an online game with three remote players: everything the emulator calls per frame
// (about 16 adapter reports at 1 kHz). Varied enough to take every branch on the way: suggestions
// given, stalls, evaluations with growing debt, the verdict, scored and pruned remote inputs.
struct FrameDriver {
    const Library& l;
    std::int32_t frame = 0;
    std::uint64_t time_us = 0;
    int suggestions = 0;
    std::vector<std::uint32_t>* sequences = nullptr;  // where given suggestions are noted, if anywhere

    void take(const Suggestion& s) {
        suggestions += s.present;
        if (s.present && sequences) sequences->push_back(s.sequence);
    }

    static GameInput input_for(std::int32_t f) {
        GameInput in{};
        in.stick_x = static_cast<std::int8_t>((f / 3) % 2 ? 70 : 0);
        in.buttons_high = static_cast<std::uint8_t>((f / 7) % 2);
        in.l = static_cast<std::uint8_t>((f * 13) % 90);
        return in;
    }

    void one_frame() {
        ++frame;
        time_us += kFrameUs * 2;  // slow windows: the debt grows and the verdict comes
        FrameStats stats{};
        stats.frame = frame;
        stats.time_us = time_us;
        stats.stalled = (frame % 97) < 6 ? 1 : 0;
        stats.latest_remote_frame = frame - 4;
        stats.ping_us = 30000;
        static_cast<void>(l.glsrx_match_quality_on_frame(&stats));

        LocalFrameInfo info{};
        info.frame = frame - 1;
        info.is_poll = 0;
        info.has_poll_time = 1;
        info.poll_time = static_cast<std::uint64_t>(frame) * 100;
        info.origin_present = 1;
        info.origin = ControllerOrigin{128, 128, 128, 128, 0, 0, 3};
        info.input = input_for(frame - 1);
        take(l.glsrx_input_suggestions_on_local_frame(&info));
        info.frame = frame;
        info.is_poll = 1;
        info.input = input_for(frame);
        take(l.glsrx_input_suggestions_on_local_frame(&info));

        std::array<std::uint8_t, 37> report{};
        for (int r = 0; r < 16; ++r) {
            const std::uint64_t t = info.poll_time + static_cast<std::uint64_t>(r % 3);  // equal, then later
            const std::array<std::uint64_t, 4> times{t, t, t, t};
            report[1] = 0x10;
            report[4] = static_cast<std::uint8_t>(128 + ((frame + r) % 5) * 20);
            report[5] = report[6] = report[7] = 128;
            take(l.glsrx_input_suggestions_on_adapter_report(times.data(), report.data(), report.size()));
        }

        const PredictionInput given{input_for(frame), 7};
        std::array<PredictionInput, 7> out{};
        for (std::uint8_t i = 0; i < kRemotes; ++i) {
            for (int k = 1; k <= 3; ++k) {
                const GameInput s = input_for(frame + k + i);
                l.glsrx_input_suggestions_on_remote_suggestion(i, frame + k, static_cast<std::uint32_t>(frame), &s);
            }
            const GameInput real = input_for(frame + 1 + i);  // the suggestions keep disagreeing
            l.glsrx_input_suggestions_on_remote_input(i, frame, &real);
            l.glsrx_input_suggestions_fill_predictions(i, frame, 0, &given, out.data(), sizeof out);
        }
    }
};

void start_games(const Library& l) {
    l.glsrx_match_quality_start_game(MatchQualityConfig{1, 1});
    const InputSuggestionsConfig config{1, 0, kRemotes, 2, 0, 1};
    l.glsrx_input_suggestions_start_game(&config);
}

// Lines that are written allocate inside the logging bridge; switched off, events are dropped before
// anything is formatted, so what is counted is the frame path alone.
void stop_online_lines(const Library& l) { l.glsrx_logging_update_container("GLISSO_EXT_ONLINE", 0, 4); }

void end_games(const Library& l) {
    l.glsrx_match_quality_end_game();
    l.glsrx_input_suggestions_end_game();
}

TEST(FramePath, AllocatesNothingAfterTheStartOfAGame) {
    const Library& l = lib();
    stop_online_lines(l);
    t_counting = true;
    start_games(l);
    t_counting = false;
    EXPECT_GT(g_allocations.exchange(0), 0) << "the start allocates the remote records: the count must see it";
    FrameDriver driver{l};
    t_counting = true;
    for (int i = 0; i < 3000; ++i) driver.one_frame();
    t_counting = false;
    end_games(l);
    l.glsrx_logging_update_container("GLISSO_EXT_ONLINE", 1, 4);
    EXPECT_GT(driver.suggestions, 100);
    EXPECT_EQ(g_allocations.load(), 0);
}

// System calls of this thread while the filter is on: counted by the SIGSYS handler, not executed.
std::atomic<int> g_trapped{0};
std::atomic<long> g_first_trapped{-1};

void on_sigsys(int, siginfo_t* info, void* context) {
    long expected = -1;
    g_first_trapped.compare_exchange_strong(expected, info->si_syscall);
    g_trapped.fetch_add(1);
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// Traps every system call of the calling thread except write, exit_group and rt_sigreturn.
bool trap_system_calls() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(FramePath, MakesNoSystemCallOnceWarm) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's runtime makes system calls of its own";
#endif
    const Library& l = lib();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        stop_online_lines(l);
        start_games(l);
        FrameDriver driver{l};
        for (int i = 0; i < 200; ++i) driver.one_frame();  // lazy binding and first touches
        struct sigaction action {};
        action.sa_sigaction = &on_sigsys;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
        long result[4] = {-1, -1, 0, 0};
        if (trap_system_calls()) {
            for (int i = 0; i < 3000; ++i) driver.one_frame();
            result[0] = g_trapped.load();
            result[1] = g_first_trapped.load();
            result[2] = driver.suggestions;
            syscall(SYS_getppid);  // the filter must see this one
            result[3] = g_trapped.load() - result[0];
        }
        static_cast<void>(write(fds[1], result, sizeof result));
        syscall(SYS_exit_group, 0);
    }
    close(fds[1]);
    long result[4] = {-2, -2, 0, 0};
    const ssize_t got = read(fds[0], result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    ASSERT_NE(result[0], -1) << "the filter could not be installed";
    EXPECT_EQ(result[0], 0) << "system call number " << result[1];
    EXPECT_GT(result[2], 100);
    EXPECT_EQ(result[3], 1) << "a system call made on purpose was not seen";
}

// The game thread and the adapter thread at full speed: every suggestion is numbered once, in the
// order given, whichever thread produced it.
TEST(FramePath, GameAndAdapterThreadsShareOneNumberingOfSuggestions) {
    const Library& l = lib();
    stop_online_lines(l);
    start_games(l);
    std::vector<std::uint32_t> game_sequences;
    std::vector<std::uint32_t> adapter_sequences;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> poll_time{100};
    std::atomic<int> adapter_given{0};

    std::thread adapter([&] {
        std::array<std::uint8_t, 37> report{};
        int r = 0;
        while (!done.load()) {
            const std::uint64_t t = poll_time.load() + static_cast<std::uint64_t>(r % 2);
            const std::array<std::uint64_t, 4> times{t, t, t, t};
            report[1] = 0x10;
            report[4] = static_cast<std::uint8_t>(128 + (r % 4) * 30);
            report[5] = report[6] = report[7] = 128;
            const Suggestion s = l.glsrx_input_suggestions_on_adapter_report(times.data(), report.data(), report.size());
            if (s.present) {
                adapter_sequences.push_back(s.sequence);
                ++adapter_given;
            }
            ++r;
        }
    });
    FrameDriver driver{l};
    driver.sequences = &game_sequences;
    // At least 3000 frames, and on until the adapter thread has had its share however the two are
    // scheduled.
    for (int i = 0; i < 3000 || (adapter_given.load() < 100 && i < 1000000); ++i) {
        driver.one_frame();
        LocalFrameInfo info{};
        info.frame = driver.frame;
        info.is_poll = 1;
        info.has_poll_time = 1;
        info.poll_time = poll_time.fetch_add(1) + 1;
        info.origin_present = 1;
        info.origin = ControllerOrigin{128, 128, 128, 128, 0, 0, 3};
        info.input = FrameDriver::input_for(i * 5);
        const Suggestion s = l.glsrx_input_suggestions_on_local_frame(&info);
        if (s.present) game_sequences.push_back(s.sequence);
    }
    done = true;
    adapter.join();
    end_games(l);
    l.glsrx_logging_update_container("GLISSO_EXT_ONLINE", 1, 4);

    ASSERT_FALSE(game_sequences.empty());
    ASSERT_FALSE(adapter_sequences.empty());
    EXPECT_TRUE(std::is_sorted(game_sequences.begin(), game_sequences.end()));
    EXPECT_TRUE(std::is_sorted(adapter_sequences.begin(), adapter_sequences.end()));
    std::set<std::uint32_t> all(game_sequences.begin(), game_sequences.end());
    all.insert(adapter_sequences.begin(), adapter_sequences.end());
    EXPECT_EQ(all.size(), game_sequences.size() + adapter_sequences.size()) << "a number was given twice";
    EXPECT_EQ(*all.rbegin(), all.size()) << "a number was skipped";
}

// Frames of one ranked game reported from two threads: the verdict still comes exactly once.
TEST(FramePath, TwoThreadsReportingFramesGetOneVerdict) {
    const Library& l = lib();
    stop_online_lines(l);
    l.glsrx_match_quality_start_game(MatchQualityConfig{1, 0});
    std::atomic<std::int32_t> next{0};
    std::atomic<int> verdicts{0};
    auto reporter = [&] {
        for (;;) {
            const std::int32_t f = ++next;
            if (f > 6000) return;
            FrameStats stats{};
            stats.frame = f;
            stats.time_us = static_cast<std::uint64_t>(f) * kFrameUs * 2;
            stats.latest_remote_frame = f - 2;
            verdicts += l.glsrx_match_quality_on_frame(&stats);
        }
    };
    std::thread other(reporter);
    reporter();
    other.join();
    l.glsrx_match_quality_end_game();
    l.glsrx_logging_update_container("GLISSO_EXT_ONLINE", 1, 4);
    EXPECT_EQ(verdicts.load(), 1);
}

}  // namespace
}  // namespace fakehost
