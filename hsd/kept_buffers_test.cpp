// Arrays kept by the process between calls: what is kept and handed back, the cap and the idle
// time, the pages of arrays that are not kept, and parses and writes over arrays an earlier,
// different archive left behind giving what fresh ones give.

#include "hsd/kept_buffers.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <latch>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "hsd/archive.h"
#include "hsd/resolve.h"
#include "hsd/testing/archive_builder.h"

namespace hsd {
namespace {

using testing::ArchiveBuilder;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Each test starts with nothing kept; its body runs on a thread of its own where the test is about
// threads.
void on_a_new_thread(const std::function<void()>& body) {
    kept::free_kept();
    std::thread(body).join();
}

// Limits of a test's own while it lives: a cap of `most_kept` bytes, and an idle time far longer
// than the test unless it says otherwise.
class TestLimits {
public:
    explicit TestLimits(std::size_t most_kept, std::chrono::nanoseconds idle_time = std::chrono::hours(1)) {
        kept::free_kept();
        kept::set_limits({idle_time, most_kept});
    }
    TestLimits(const TestLimits&) = delete;
    TestLimits& operator=(const TestLimits&) = delete;
    ~TestLimits() {
        kept::set_limits(kept::default_limits());
        kept::free_kept();
    }
};

// Arrays of `bytes_each` mapped at once (held together, as by one call's tables), so that keeping
// them one after another makes none give way to the next (see take).
std::list<LargeVector<std::uint8_t>> held_at_once(const std::vector<std::size_t>& bytes_each) {
    std::list<LargeVector<std::uint8_t>> arrays;
    for (const std::size_t bytes : bytes_each) arrays.emplace_back(bytes);
    return arrays;
}

// The MiB of every array of kind 0 kept, by takes of the smallest that fits, until none is left.
std::vector<std::size_t> take_all_mib() {
    std::vector<std::size_t> left;
    for (;;) {
        const LargeVector<std::uint8_t> taken = kept::take<std::uint8_t>(kept::kKeepFrom);
        if (taken.capacity() == 0) return left;
        left.push_back(taken.capacity() / kMiB);
    }
}

TEST(KeptBuffers, KeptStorageGoesToTheSmallestTakeThatFitsOfItsKind) {
    kept::free_kept();
    LargeVector<std::uint8_t> small(kept::kKeepFrom - 1);
    kept::keep(std::move(small));
    EXPECT_EQ(kept::bytes_kept(), 0U);
    EXPECT_EQ(small.size(), kept::kKeepFrom - 1);  // left to its owner

    LargeVector<std::uint8_t> one(kMiB, 7);
    const std::uint8_t* storage = one.data();
    LargeVector<std::uint8_t> two(2 * kMiB);
    const std::uint8_t* larger_storage = two.data();
    kept::keep(std::move(one));
    kept::keep(std::move(two));
    EXPECT_EQ(kept::bytes_kept(), 3 * kMiB);
    EXPECT_EQ(kept::take<std::uint8_t>(kept::kKeepFrom - 1).capacity(), 0U);  // not worth it
    EXPECT_EQ(kept::bytes_kept(), 3 * kMiB);

    // Kept by the process: another thread's take finds it, the smallest that holds what it asks for.
    std::thread([&] {
        const LargeVector<std::uint8_t> taken = kept::take<std::uint8_t>(kMiB / 2);
        EXPECT_EQ(taken.data(), storage);
        EXPECT_TRUE(taken.empty());
    }).join();
    EXPECT_EQ(kept::bytes_kept(), 2 * kMiB);
    EXPECT_EQ(kept::take<std::uint8_t>(kMiB / 2).data(), larger_storage);
    EXPECT_EQ(kept::take<std::uint8_t>(kMiB / 2).capacity(), 0U);  // each handed out once
    EXPECT_EQ(kept::bytes_kept(), 0U);

    kept::keep(LargeVector<std::uint8_t>(kMiB));
    EXPECT_EQ((kept::take<std::uint8_t, 1>(kMiB / 2).capacity()), 0U);  // another kind
    kept::keep(LargeVector<std::uint32_t>(kMiB));
    kept::free_kept();
    EXPECT_EQ(kept::bytes_kept(), 0U);
    EXPECT_EQ(kept::take<std::uint32_t>(kMiB).capacity(), 0U);
}

// Rows: arrays held at once (kind 0 or 1, MiB each) and kept, each row's groups one after
// another; then a take (kind 0) that none of them holds: the caller maps its storage afresh, and
// the arrays kept longest ago, of any kind, give way for it as far as what is kept and in use
// would exceed the most held at once. What stays.
TEST(KeptBuffers, ATakeThatNoArrayHoldsHasTheOldestGiveWayForIt) {
    using Held = std::vector<std::pair<int, std::size_t>>;  // kind, MiB
    struct Row {
        const char* label;
        std::vector<Held> groups;
        std::size_t take_mib;
        std::vector<std::size_t> left_mib;  // of kind 0, by takes of the smallest that fits
        std::size_t kept_mib;
    };
    const Row rows[] = {
        {"as many bytes as it takes, the oldest first", {{{0, 1}, {0, 1}, {0, 1}, {0, 1}}}, 3, {1}, 1},
        {"whole arrays, though the last was needed only in part", {{{0, 2}, {0, 2}, {0, 1}}}, 3, {1}, 1},
        {"of any kind", {{{1, 2}, {0, 1}, {0, 2}}}, 3, {2}, 2},
        {"all there is, for a take larger than all held at once", {{{0, 1}, {1, 1}}}, 8, {}, 0},
        {"arrays never held at once: all, for a take larger than each", {{{0, 2}}, {{1, 2}}}, 3, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const TestLimits limits(kept::default_limits().most_kept);
        for (const Held& group : row.groups) {
            std::vector<std::pair<int, LargeVector<std::uint8_t>>> held;
            for (const auto& [kind, mib] : group) {
                // Taken as a call takes it: none is kept that holds it, so it is mapped afresh.
                LargeVector<std::uint8_t> array =
                    kind == 0 ? kept::take<std::uint8_t>(mib * kMiB) : kept::take<std::uint8_t, 1>(mib * kMiB);
                ASSERT_EQ(array.capacity(), 0U);
                array.reserve(mib * kMiB);
                held.emplace_back(kind, std::move(array));
            }
            for (auto& [kind, array] : held) {
                if (kind == 0)
                    kept::keep(std::move(array));
                else
                    kept::keep<std::uint8_t, 1>(std::move(array));
            }
        }
        const std::size_t kept_before = kept::bytes_kept();
        LargeVector<std::uint8_t> fresh = kept::take<std::uint8_t>(row.take_mib * kMiB);
        EXPECT_EQ(fresh.capacity(), 0U);
        EXPECT_EQ(kept::bytes_kept(), kept_before) << "gave way before its storage was mapped";
        fresh.reserve(row.take_mib * kMiB);
        EXPECT_EQ(kept::bytes_kept(), row.kept_mib * kMiB);
        EXPECT_EQ(take_all_mib(), row.left_mib);
    }
}

// Rows: arrays kept (KiB each) with calls beginning between them; which one a take of `take_kib`
// gets. The arrays the call before this one and this one gave back are still in the caches.
TEST(KeptBuffers, ATakePrefersTheArraysKeptSinceTheCallBeforeBegan) {
    constexpr std::size_t kBegin = 0;  // a call begins
    struct Row {
        const char* label;
        std::vector<std::size_t> events;  // KiB kept, or kBegin
        std::size_t take_kib;
        std::size_t taken_kib;
    };
    const Row rows[] = {
        {"no call begun since: the smallest that holds it", {4096, 1024}, 512, 1024},
        {"kept since the call before began: before a smaller one kept earlier", {1024, kBegin, 4096, kBegin}, 512, 4096},
        {"kept during this call", {1024, kBegin, kBegin, 4096}, 512, 4096},
        {"kept before the call before began: the smallest of all", {1024, 4096, kBegin, kBegin}, 512, 1024},
        {"of the warm ones, the smallest", {1024, kBegin, 8192, 4096, kBegin}, 512, 4096},
        {"the warm ones too small: the smallest of all that holds it", {2048, kBegin, 512, kBegin}, 1024, 2048},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const TestLimits limits(kept::default_limits().most_kept);
        std::vector<std::size_t> sizes;
        for (const std::size_t event : row.events)
            if (event != kBegin) sizes.push_back(event << 10);
        auto arrays = held_at_once(sizes);
        std::list<kept::Call> calls;  // running till the row ends
        for (const std::size_t event : row.events) {
            if (event == kBegin) {
                calls.emplace_back();
            } else {
                kept::keep(std::move(arrays.front()));
                arrays.pop_front();
            }
        }
        EXPECT_EQ(kept::take<std::uint8_t>(row.take_kib << 10).capacity(), row.taken_kib << 10);
    }
}

// Waits (a minute at most) until at most `bytes` are kept resident.
bool kept_resident_at_most(std::size_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kept::bytes_kept() > bytes && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return kept::bytes_kept() <= bytes;
}

// A running call holds what it may still take, whatever other threads' calls do: the arrays kept
// before it began, and those it gave back itself. Rows: which array (1 MiB) the slow call holds;
// beside it, another thread's call begins and ends, and a 2 MiB array no call holds is kept at
// the same time: once that one was given back for being idle, the held one is still resident, and
// it goes too once the slow call has ended.
TEST(KeptBuffers, ARunningCallHoldsTheArraysKeptBeforeItBeganAndItsOwn) {
    constexpr auto kIdle = std::chrono::milliseconds(100);
    enum class Held { KeptBeforeItBegan, GivenBackByItself };
    for (const Held held : {Held::KeptBeforeItBegan, Held::GivenBackByItself}) {
        SCOPED_TRACE(held == Held::KeptBeforeItBegan ? "kept before it began" : "given back by itself");
        const TestLimits limits(kept::default_limits().most_kept, kIdle);
        auto arrays = held_at_once({kMiB, 2 * kMiB});
        std::optional<kept::Call> slow;
        if (held == Held::KeptBeforeItBegan) {
            kept::keep(std::move(arrays.front()));
            slow.emplace();
        } else {
            slow.emplace();
            kept::keep(std::move(arrays.front()));
        }
        std::thread([&] {
            { const kept::Call passing; }
            kept::keep(std::move(arrays.back()));
        }).join();
        ASSERT_TRUE(kept_resident_at_most(kMiB)) << "the array no call holds is still resident";
        EXPECT_EQ(kept::bytes_kept(), kMiB) << "given back while the call that may take it ran";
        slow.reset();
        EXPECT_TRUE(kept_resident_at_most(0)) << "the call ended, and the idle array is still resident";
    }
}

// An idle array is given to the OS lazily: it stays kept, its pages counted as lazily freed by
// the kernel (LazyFree), and the next take finds it in place; one idle for the long idle time is
// unmapped.
TEST(KeptBuffers, AnIdleArrayIsFreedLazilyAndStillTakenThenUnmappedMuchLater) {
    constexpr std::size_t kBytes = 8 * kMiB;
    const auto lazy_free = [] {
        std::ifstream rollup("/proc/self/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("LazyFree:", 0) == 0) return std::stoull(line.substr(9)) * 1024;
        return 0ULL;
    };
    {
        const TestLimits limits(kept::default_limits().most_kept, std::chrono::milliseconds(100));
        LargeVector<std::uint8_t> array(kBytes, 1);  // every page touched
        const std::uint8_t* storage = array.data();
        const auto lazy_before = lazy_free();
        kept::keep(std::move(array));
        ASSERT_TRUE(kept_resident_at_most(0)) << "the idle array is still resident";
        EXPECT_EQ(kept::bytes_kept_lazily(), kBytes);
        EXPECT_GE(lazy_free(), lazy_before + kBytes / 2) << "the kernel does not count the pages as lazily freed";
        const LargeVector<std::uint8_t> taken = kept::take<std::uint8_t>(kBytes);
        EXPECT_EQ(taken.data(), storage) << "the lazily freed array was not taken again";
        EXPECT_EQ(kept::bytes_kept_lazily(), 0U);
    }
    {
        kept::free_kept();
        kept::set_limits({std::chrono::milliseconds(10), kept::default_limits().most_kept, std::chrono::milliseconds(200)});
        kept::keep(LargeVector<std::uint8_t>(kBytes));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((kept::bytes_kept() != 0 || kept::bytes_kept_lazily() != 0) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(kept::bytes_kept() + kept::bytes_kept_lazily(), 0U) << "the lazily freed array was never unmapped";
        EXPECT_EQ(kept::take<std::uint8_t>(kBytes).capacity(), 0U);
        kept::set_limits(kept::default_limits());
    }
}

// An idle array under kLazyFreeFrom is not lazily freed with a larger one kept after it: it stays
// resident for the next small call, and is unmapped at the long idle time.
TEST(KeptBuffers, ASmallIdleArrayStaysResidentUntilTheLongIdleTime) {
    constexpr std::size_t kSmall = kept::kLazyFreeFrom / 2;
    constexpr std::size_t kLarge = kept::kLazyFreeFrom;
    const TestLimits limits(kept::default_limits().most_kept);
    kept::set_limits({std::chrono::milliseconds(100), kept::default_limits().most_kept, std::chrono::hours(1)});
    auto arrays = held_at_once({kSmall, kLarge});
    const std::uint8_t* const small = arrays.front().data();
    kept::keep(std::move(arrays.front()));
    kept::keep(std::move(arrays.back()));  // due after the small one
    ASSERT_TRUE(kept_resident_at_most(kSmall)) << "the large idle array is still resident";
    EXPECT_EQ(kept::bytes_kept_lazily(), kLarge);
    EXPECT_EQ(kept::bytes_kept(), kSmall) << "the small array was lazily freed with the large one";
    kept::set_limits({std::chrono::milliseconds(100), kept::default_limits().most_kept, std::chrono::milliseconds(200)});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kept::bytes_kept() + kept::bytes_kept_lazily() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(kept::bytes_kept() + kept::bytes_kept_lazily(), 0U) << "the small array was never unmapped";
    EXPECT_NE(kept::take<std::uint8_t>(kSmall).data(), small);
}

// Whether the task is off its processor's run queue, blocked: the kernel names where it waits
// only then. Its state reads "S" already while it is on its way to sleep, before the switch that
// counts as a sleep, and stays so wherever it is preempted on that way.
bool blocked(const std::filesystem::path& task) {
    std::string wchan;
    std::getline(std::ifstream(task / "wchan"), wchan);
    return !wchan.empty() && wchan != "0";
}

// The times the thread that frees idle arrays went to sleep, from its /proc entry, read while it
// sleeps (no thread of the test holds the library's lock meanwhile, so it sleeps in its wait for
// an array): each wake of it adds one. Empty where the process has no such thread within a minute.
std::optional<long> idle_thread_sleeps() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            if (name != "GlissoKeptFree") continue;
            // Blocked before and after the count is read: it read no switch still to come.
            if (!blocked(task.path())) continue;
            std::optional<long> sleeps;
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("voluntary_ctxt_switches:")) sleeps = std::stol(line.substr(line.find(':') + 1));
            if (sleeps && blocked(task.path())) return sleeps;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

// Calls that bring no array's time sooner leave the thread that frees idle arrays asleep: a wake
// on every call would cost each call a wake of another processor, slow after a pause in the calls.
TEST(KeptBuffers, CallsThatBringNoArrayDueSoonerLeaveTheIdleThreadAsleep) {
    const TestLimits limits(kept::default_limits().most_kept, std::chrono::hours(1));
    kept::keep(LargeVector<std::uint8_t>(kMiB));
    const std::optional<long> before = idle_thread_sleeps();
    ASSERT_TRUE(before.has_value()) << "no thread frees idle arrays";
    for (int call = 0; call < 20; ++call) {
        const kept::Call running;
        kept::keep(kept::take<std::uint8_t>(kMiB));
    }
    EXPECT_EQ(idle_thread_sleeps(), before) << "calls that made nothing due sooner woke the thread";
}

// A child forked while another thread's call runs has none of its parent's calls: what it keeps
// goes back once idle, though the parent's call had been holding it. ThreadSanitizer ends a child
// of a process with threads at the child's first thread (the one that frees idle arrays).
TEST(KeptBuffers, AForkedChildCountsNoneOfItsParentsCalls) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child at its first thread";
#else
    const TestLimits limits(kept::default_limits().most_kept, std::chrono::milliseconds(100));
    kept::keep(LargeVector<std::uint8_t>(kMiB));
    std::latch began(1);
    std::latch fork_done(1);
    std::thread in_flight([&] {
        const kept::Call call;  // holds the array kept before it began
        began.count_down();
        fork_done.wait();
    });
    began.wait();
    const pid_t child = ::fork();
    if (child == 0) {
        { const kept::Call call; }  // the child's own call, which makes its thread that frees idle arrays
        ::_exit(kept_resident_at_most(0) ? 0 : 1);
    }
    fork_done.count_down();
    in_flight.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept its array for its parent's call";
#endif
}

// Rows: arrays kept one after another (kind 0 or 1, MiB each) under a cap of 32 MiB; what stays.
TEST(KeptBuffers, PastTheCapTheArraysKeptLongestAgoGiveWay) {
    constexpr std::size_t kCap = 32 * kMiB;
    struct Row {
        const char* label;
        std::vector<std::pair<int, std::size_t>> kept;  // kind, MiB
        std::size_t kept_mib;
        std::vector<std::size_t> left_mib;  // of kind 0, by takes of the smallest that fits
    };
    const Row rows[] = {
        {"any number of one kind", std::vector<std::pair<int, std::size_t>>(24, {0, 1}), 24,
         std::vector<std::size_t>(24, 1)},
        {"past the cap, those kept longest ago give way, of any kind", {{1, 4}, {0, 6}, {0, 24}}, 30, {6, 24}},
        {"past the cap, a larger one kept longer ago gives way too", {{0, 20}, {1, 12}, {0, 4}}, 16, {4}},
        {"past the cap, only as many as it takes", {{0, 4}, {0, 24}, {0, 4}, {0, 4}}, 32, {4, 4, 24}},
        {"alone past the cap: never kept", {{0, 2}, {0, 33}}, 2, {2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const TestLimits limits(kCap);
        std::vector<std::size_t> sizes;
        for (const auto& [kind, mib] : row.kept) sizes.push_back(mib * kMiB);
        auto arrays = held_at_once(sizes);
        for (const auto& [kind, mib] : row.kept) {
            if (kind == 0)
                kept::keep(std::move(arrays.front()));
            else
                kept::keep<std::uint8_t, 1>(std::move(arrays.front()));
            arrays.pop_front();
        }
        EXPECT_EQ(kept::bytes_kept(), row.kept_mib * kMiB);
        EXPECT_LE(kept::bytes_kept(), kCap);
        EXPECT_EQ(take_all_mib(), row.left_mib);
    }
}

// An array that a call takes again and again stays kept, whatever its size; one that no call takes
// goes back to the OS once it has been idle for the idle time, though no call comes to look, and
// so does the first once calls stop taking it.
TEST(KeptBuffers, AnArrayStaysWhileCallsTakeItAndGoesBackOnceIdle) {
    constexpr auto kIdle = std::chrono::milliseconds(2000);
    const TestLimits limits(kept::default_limits().most_kept, kIdle);
    using Clock = std::chrono::steady_clock;
    // An attempt in which this thread itself stalled for half the idle time between a keep and the
    // next take (a loaded machine) proves nothing about the array in use, and is made again.
    bool stalled = true;
    for (int attempt = 0; attempt < 5 && stalled; ++attempt) {
        kept::free_kept();
        stalled = false;
        auto arrays = held_at_once({kMiB, 4 * kMiB});
        kept::keep(std::move(arrays.front()));
        kept::keep(std::move(arrays.back()));
        const auto kept_at = Clock::now();
        auto last_kept = kept_at;
        const std::uint8_t* used = nullptr;
        bool same_storage = true;
        while (kept::bytes_kept() > kMiB && Clock::now() - kept_at < std::chrono::seconds(60)) {
            LargeVector<std::uint8_t> taken = kept::take<std::uint8_t>(kMiB);
            stalled = Clock::now() - last_kept > kIdle / 2;
            if (stalled) break;
            ASSERT_EQ(taken.capacity(), kMiB) << "the array in use went back";
            same_storage = same_storage && (used == nullptr || taken.data() == used);
            used = taken.data();
            kept::keep(std::move(taken));
            last_kept = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (stalled) continue;
        EXPECT_EQ(kept::bytes_kept(), kMiB) << "the idle array is still kept";
        EXPECT_GE(Clock::now() - kept_at, kIdle) << "the idle array went back before its time";
        EXPECT_TRUE(same_storage);
        while (kept::bytes_kept() != 0 && Clock::now() - last_kept < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(kept::bytes_kept(), 0U) << "the array no longer taken is still kept";
    }
    EXPECT_FALSE(stalled) << "this thread stalled in every attempt";
}

// Eight threads that each give back 12 MiB and stay: together they keep no more than the cap, and
// a thread that idles holds nothing of it: what it gave back goes to the next call on another
// thread.
TEST(KeptBuffers, AllThreadsTogetherKeepNoMoreThanTheCapAndIdleThreadsHoldNone) {
    constexpr int kThreads = 8;
    constexpr std::size_t kEach = 12 * kMiB;
    constexpr std::size_t kCap = 32 * kMiB;
    const TestLimits limits(kCap);
    std::latch mapped(kThreads);
    std::latch given_back(kThreads);
    std::latch done(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            LargeVector<std::uint8_t> array(kEach);
            mapped.arrive_and_wait();  // all held at once
            kept::keep(std::move(array));
            given_back.count_down();
            done.wait();
        });
    given_back.wait();
    EXPECT_EQ(kept::bytes_kept(), kCap / kEach * kEach);
    on_a_new_thread([] {});  // clears what is kept, while the eight still idle
    EXPECT_EQ(kept::bytes_kept(), 0U);
    std::thread([] { kept::keep(LargeVector<std::uint8_t>(kEach)); }).join();
    EXPECT_EQ(kept::take<std::uint8_t>(kEach).capacity(), kEach) << "kept past its thread's end";
    done.count_down();
    for (auto& thread : threads) thread.join();
}

// `structs` structs of 32 bytes: field 0 points at the next struct, field 8 at one picked at
// random (seeded), the other bytes random; roots at the first and the middle struct; the
// relocation table shuffled, so that the parse sorts it in tables of its own.
std::vector<std::uint8_t> shuffled_file(std::size_t structs, std::uint32_t seed) {
    std::mt19937 random(seed);
    ArchiveBuilder b;
    b.data.resize(32 * structs);
    for (auto& byte : b.data) byte = static_cast<std::uint8_t>(random());
    for (std::size_t i = 0; i < structs; ++i) {
        const auto at = static_cast<std::uint32_t>(32 * i);
        b.pointer(at, static_cast<std::uint32_t>(32 * ((i + 1) % structs)));
        b.pointer(at + 8, static_cast<std::uint32_t>(32 * (random() % structs)));
    }
    std::shuffle(b.relocations.begin(), b.relocations.end(), random);
    b.root(0, "first");
    b.root(static_cast<std::uint32_t>(32 * (structs / 2)), "middle");
    return b.build();
}

struct Parsed {
    LargeVector<ArchiveStruct> structs;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pointers;  // in each struct's list order
    LargeVector<std::uint8_t> bytes;
    std::vector<std::uint8_t> written;
};

Parsed parse_and_write(const std::vector<std::uint8_t>& file) {
    const auto archive = Archive::parse(file);
    EXPECT_TRUE(archive) << archive.error().display();
    if (!archive) return {};
    Parsed out{archive->structs, {}, archive->bytes, {}};
    for (std::size_t i = 0; i < archive->structs.size(); ++i)
        for (const StructPointer& p : archive->pointers_of(i)) out.pointers.emplace_back(p.target, p.field);
    const auto written = archive->write();
    EXPECT_TRUE(written) << written.error().display();
    if (written) out.written = *written;
    return out;
}

// 80,000 structs and 160,000 pointers: every array of the parse and the write is large enough to
// be kept. The second file, smaller and different, is parsed over what the first left behind
// (its data lands where the first's did) and must come out as on a thread that kept nothing.
TEST(KeptBuffers, AParseOverAnEarlierArchivesArraysGivesWhatAFreshOneGives) {
    const auto earlier = shuffled_file(80'000, 1);
    const auto later = shuffled_file(70'000, 2);
    Parsed fresh;
    on_a_new_thread([&] { fresh = parse_and_write(later); });
    ASSERT_EQ(fresh.written.size(), later.size());

    on_a_new_thread([&] {
        const std::uint8_t* earlier_bytes = nullptr;
        {
            const auto archive = Archive::parse(earlier);
            ASSERT_TRUE(archive);
            earlier_bytes = archive->bytes.data();
            ASSERT_TRUE(archive->write());
        }
        EXPECT_GT(kept::bytes_kept(), 8 * kMiB);
        std::optional<Archive> archive = *Archive::parse(later);
        EXPECT_EQ(archive->bytes.data(), earlier_bytes);
        archive.reset();
        const Parsed over = parse_and_write(later);
        ASSERT_EQ(over.structs.size(), fresh.structs.size());
        for (std::size_t i = 0; i < fresh.structs.size(); ++i) {
            const ArchiveStruct& a = over.structs[i];
            const ArchiveStruct& b = fresh.structs[i];
            ASSERT_EQ(std::tie(a.bytes_at, a.size, a.align, a.offset, a.pointer_count),
                      std::tie(b.bytes_at, b.size, b.align, b.offset, b.pointer_count))
                << "struct " << i;
        }
        EXPECT_EQ(over.pointers, fresh.pointers);
        EXPECT_EQ(over.bytes, fresh.bytes);
        EXPECT_EQ(over.written, fresh.written);
    });
}

// A file whose data section alone is larger than the cap leaves its data behind with nobody: only
// tables within the cap stay.
TEST(KeptBuffers, AFileLargerThanTheCapLeavesItsDataToTheHeap) {
    constexpr std::size_t kCap = 32 * kMiB;
    const TestLimits limits(kCap);
    on_a_new_thread([&] {
        ArchiveBuilder b;
        b.add_zeros(kCap + kMiB);
        b.root(0, "all");
        {
            const auto archive = Archive::parse(b.build());
            ASSERT_TRUE(archive);
        }
        EXPECT_LE(kept::bytes_kept(), kCap);
        EXPECT_LT(kept::bytes_kept(), kCap / 2);
        EXPECT_EQ(kept::take<std::uint8_t>(kCap / 2).capacity(), 0U);
    });
}

// Pages of [begin, begin + bytes) that are resident; a range no longer mapped has none.
std::size_t resident_pages(const void* begin, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(begin) + bytes + page - 1) & ~(page - 1);
    std::vector<unsigned char> pages((to - from) / page);
    if (::mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) {
        EXPECT_EQ(errno, ENOMEM) << "mincore";
        return 0;
    }
    return static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; }));
}

// What the emulator does with a linked game file of `size` bytes once it has read it, as the
// library handed it out before its files were mapped. Through a volatile, so that the pair is not
// optimized away.
void free_a_game_file_of(std::size_t size) {
    void* volatile file = ::operator new(size);
    ::operator delete(file);
}

// `count` structs of 32 bytes, each pointing at the next, and a root at the first: a parse fills a
// bytes, a struct and a pointer array of megabytes.
std::vector<std::uint8_t> chain_file(std::size_t count) {
    ArchiveBuilder b;
    b.data.resize(32 * count);
    for (std::size_t i = 0; i + 1 < count; ++i)
        b.pointer(static_cast<std::uint32_t>(32 * i), static_cast<std::uint32_t>(32 * (i + 1)));
    b.root(0, "first");
    return b.build();
}

// Where an archive's three large arrays lay, and how many of their pages are resident now.
struct ArrayPlace {
    const void* begin;
    std::size_t bytes;
};
std::size_t resident_pages(const std::vector<ArrayPlace>& places) {
    std::size_t resident = 0;
    for (const auto& [begin, bytes] : places) resident += resident_pages(begin, bytes);
    return resident;
}

// Eight threads parse a file of megabytes in turn and destroy the archive; right after, the pages
// where its arrays lay are looked at (mincore). With a cap below the arrays' sizes, nothing of
// theirs can be kept, and an array that is not kept goes back to the OS when it is freed, whatever
// the heap would do with a block of its size (once glibc has seen a block of 12 MB freed, it
// serves smaller ones from each thread's own arena and leaves them resident there after they are
// freed, malloc_trim or not; a sanitizer's heap holds freed blocks in quarantine). The control:
// under the usual cap, the first parse's arrays are kept and seen resident. Only the arrays' own
// pages are looked at, never the process's total, which the sanitizers' per-thread memory moves.
TEST(KeptBuffers, ArraysThatAreNotKeptLeaveNoResidentMemoryBehind) {
    constexpr int kThreads = 8;
    const std::vector<std::uint8_t> file = chain_file(100'000);
    free_a_game_file_of(12 * kMiB);

    const auto parse_and_look = [&] {
        std::vector<ArrayPlace> places;
        {
            const auto archive = Archive::parse(file);
            EXPECT_TRUE(archive);
            if (!archive) return std::pair<std::size_t, std::size_t>{0, 0};
            places = {{archive->bytes.data(), archive->bytes.capacity()},
                      {archive->structs.data(), archive->structs.capacity() * sizeof(ArchiveStruct)},
                      {archive->pointers.data(), archive->pointers.capacity() * sizeof(StructPointer)}};
        }
        std::size_t bytes = 0;
        for (const auto& place : places) bytes += place.bytes;
        return std::pair<std::size_t, std::size_t>{resident_pages(places), bytes};
    };

    kept::free_kept();
    const auto [kept_resident, kept_bytes] = parse_and_look();
    EXPECT_GT(kept_bytes, 6 * kMiB);
    EXPECT_GT(kept_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), kept_bytes / 2)
        << "control: kept arrays stay resident";

    const TestLimits limits(kMiB);
    std::mutex turn;
    std::vector<std::size_t> resident_after(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::lock_guard one_at_a_time(turn);  // no other parse maps where these arrays lay
            resident_after[t] = parse_and_look().first;
        });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(resident_after, std::vector<std::size_t>(kThreads, 0)) << "resident pages where each parse's arrays lay";
}

// A disc file read again, once the first call's linked archive is gone, is copied into storage
// the first call used (its copy, or its linked archive's bytes, which grew into that copy), and
// links resolve as they did the first time. Through either form of the call.
TEST(KeptBuffers, ADiscFileReadAgainReusesTheEarlierCallsStorage) {
    const std::vector<std::uint8_t> disc = chain_file(50'000);
    ArchiveBuilder game;
    game.add_zeros(8);
    game.reference("gls:chain.dat:first/", {4});
    const auto archive = Archive::parse(game.build());
    ASSERT_TRUE(archive);
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "archive moved in" : "archive copied");
        kept::free_kept();
        std::vector<const std::uint8_t*> copies;
        const DiscReader reader = [&](const std::string&) -> std::expected<DiscFile, std::string> {
            DiscFile copy = copy_disc_file(disc);
            copies.push_back(copy.data());
            return copy;
        };
        const auto resolve = [&] { return moved ? resolve_links(Archive(*archive), reader) : resolve_links(*archive, reader); };
        std::vector<std::uint8_t> first_written;
        std::vector<const std::uint8_t*> first_storage;
        {
            const auto first = resolve();
            ASSERT_TRUE(first);
            first_written = *first->archive.write();
            first_storage = {copies.at(0), first->archive.bytes.data()};
        }
        const auto again = resolve();
        ASSERT_TRUE(again);
        ASSERT_EQ(copies.size(), 2U);
        EXPECT_NE(std::find(first_storage.begin(), first_storage.end(), copies[1]), first_storage.end());
        EXPECT_EQ(*again->archive.write(), first_written);
    }
}

}  // namespace
}  // namespace hsd
