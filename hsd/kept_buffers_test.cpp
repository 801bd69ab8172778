// Arrays kept per thread between parses: what is kept and handed back, the bounds, and parses and
// writes over arrays an earlier, different archive left behind giving what fresh ones give.

#include "hsd/kept_buffers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <latch>
#include <numeric>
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

// Each test body runs on a thread of its own, which starts with nothing kept and frees what it
// kept when it ends; the arrays earlier tests left with the test's own thread are freed first, so
// that the body has the process's whole share.
void on_a_new_thread(const std::function<void()>& body) {
    kept::free_kept();
    std::thread(body).join();
}

TEST(KeptBuffers, KeptStorageGoesToTheNextTakeOfItsKindOnItsThread) {
    on_a_new_thread([] {
        LargeVector<std::uint8_t> small(kept::kKeepFrom - 1);
        kept::keep(std::move(small));
        EXPECT_EQ(kept::bytes_kept(), 0U);
        EXPECT_EQ(small.size(), kept::kKeepFrom - 1);  // left to its owner

        LargeVector<std::uint8_t> one(kMiB, 7);
        const std::uint8_t* storage = one.data();
        kept::keep(std::move(one));
        EXPECT_EQ(kept::bytes_kept(), kMiB);
        EXPECT_EQ(kept::take<std::uint8_t>(2 * kMiB).capacity(), 0U);  // too small for that
        EXPECT_EQ(kept::take<std::uint8_t>(kept::kKeepFrom - 1).capacity(), 0U);  // not worth it
        EXPECT_EQ((kept::take<std::uint8_t, 1>(kMiB).capacity()), 0U);           // another kind

        // Kept on this thread only.
        std::thread([] { EXPECT_EQ(kept::take<std::uint8_t>(kMiB).capacity(), 0U); }).join();

        const LargeVector<std::uint8_t> taken = kept::take<std::uint8_t>(kMiB / 2);
        EXPECT_EQ(taken.data(), storage);
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(kept::bytes_kept(), 0U);
        EXPECT_EQ(kept::take<std::uint8_t>(kMiB / 2).capacity(), 0U);  // handed out once

        kept::keep(LargeVector<std::uint8_t>(kMiB));
        kept::keep(LargeVector<std::uint32_t>(kMiB));
        kept::free_kept();
        EXPECT_EQ(kept::bytes_kept(), 0U);
        EXPECT_EQ(kept::bytes_kept_in_process(), 0U);
        EXPECT_EQ(kept::take<std::uint32_t>(kMiB).capacity(), 0U);
    });
}

TEST(KeptBuffers, OnePerKindTheLargerAndNoMoreThanTheLimitInAll) {
    on_a_new_thread([] {
        LargeVector<std::uint8_t> first(kMiB);
        kept::keep(std::move(first));
        LargeVector<std::uint8_t> smaller(kMiB / 2);
        kept::keep(std::move(smaller));
        EXPECT_EQ(smaller.size(), kMiB / 2);
        LargeVector<std::uint8_t> larger(24 * kMiB);
        const std::uint8_t* storage = larger.data();
        kept::keep(std::move(larger));
        EXPECT_EQ(kept::bytes_kept(), 24 * kMiB);

        // 16 MiB more of another kind would pass the limit: left to its owner.
        LargeVector<std::uint64_t> other(2 * kMiB);
        kept::keep(std::move(other));
        EXPECT_EQ(other.size(), 2 * kMiB);
        EXPECT_EQ(kept::bytes_kept(), 24 * kMiB);
        LargeVector<std::uint64_t> fitting(kMiB / 2);
        kept::keep(std::move(fitting));
        EXPECT_EQ(kept::bytes_kept(), 28 * kMiB);

        // Alone larger than the limit: never kept.
        LargeVector<std::uint32_t> huge(kept::kKeepAtMost / sizeof(std::uint32_t) + 1);
        kept::keep(std::move(huge));
        EXPECT_FALSE(huge.empty());
        EXPECT_EQ(kept::bytes_kept(), 28 * kMiB);
        EXPECT_EQ(kept::take<std::uint8_t>(20 * kMiB).data(), storage);
    });
}

// Eight threads that each keep 12 MiB and stay: together they keep no more than the process's
// bound (one thread's share), and exactly as many as fit in what is left of it (the test's own
// thread may keep arrays of earlier tests). Taken back or freed at thread end, the bytes become
// free for others.
TEST(KeptBuffers, AllThreadsTogetherKeepNoMoreThanTheProcessBound) {
    constexpr int kThreads = 8;
    constexpr std::size_t kEach = 12 * kMiB;
    constexpr std::size_t kPart = 8 * kMiB;
    kept::free_kept();
    const std::size_t before = kept::bytes_kept_in_process();
    ASSERT_LE(before, kept::kKeepAtMostInProcess - 2 * kPart);
    std::latch kept_or_refused(kThreads);
    std::latch done(1);
    std::vector<std::size_t> kept_by(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            kept::keep(LargeVector<std::uint8_t>(kEach));
            kept_by[t] = kept::bytes_kept();
            kept_or_refused.count_down();
            done.wait();
        });
    kept_or_refused.wait();
    const std::size_t all = kept::bytes_kept_in_process();
    EXPECT_LE(all, kept::kKeepAtMostInProcess);
    EXPECT_EQ(all - before, std::accumulate(kept_by.begin(), kept_by.end(), std::size_t{0}));
    EXPECT_EQ(static_cast<std::size_t>(std::count(kept_by.begin(), kept_by.end(), kEach)),
              (kept::kKeepAtMostInProcess - before) / kEach);
    done.count_down();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(kept::bytes_kept_in_process(), before) << "freed at thread end";

    on_a_new_thread([&] {
        kept::keep(LargeVector<std::uint8_t>(kPart));
        kept::keep(LargeVector<std::uint32_t>(kPart / sizeof(std::uint32_t)));
        EXPECT_EQ(kept::bytes_kept(), 2 * kPart);
        EXPECT_EQ(kept::bytes_kept_in_process(), before + 2 * kPart);
        EXPECT_EQ(kept::take<std::uint8_t>(kPart).capacity(), kPart);
        EXPECT_EQ(kept::bytes_kept_in_process(), before + kPart) << "given back when taken";
    });
    EXPECT_EQ(kept::bytes_kept_in_process(), before) << "freed at thread end";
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

// A file whose data section alone is larger than what a thread keeps leaves its data behind with
// nobody: only tables within the limit stay.
TEST(KeptBuffers, AFileLargerThanTheLimitLeavesItsDataToTheHeap) {
    on_a_new_thread([] {
        ArchiveBuilder b;
        b.add_zeros(kept::kKeepAtMost + kMiB);
        b.root(0, "all");
        {
            const auto archive = Archive::parse(b.build());
            ASSERT_TRUE(archive);
        }
        EXPECT_LE(kept::bytes_kept(), kept::kKeepAtMost);
        EXPECT_LT(kept::bytes_kept(), kept::kKeepAtMost / 2);
        EXPECT_EQ(kept::take<std::uint8_t>(kept::kKeepAtMost / 2).capacity(), 0U);
    });
}

// The process's resident memory, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What the emulator does with a linked game file of `size` bytes once it has read it (the library
// hands it out from ::operator new). Through a volatile, so that the pair is not optimized away.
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

// An array that is not kept goes back to the OS when it is freed, whatever the heap would do with
// a block of its size. Once glibc has seen a block of 12 MB freed, it serves smaller ones from each
// thread's own arena and leaves up to twice that resident there after they are freed, malloc_trim
// or not. Eight threads that then parse a file of megabytes and destroy it, while another thread
// holds all the process may keep, leave less than one parse's arrays resident while they idle.
TEST(KeptBuffers, ArraysThatAreNotKeptLeaveNoResidentMemoryBehind) {
    constexpr int kThreads = 8;
    constexpr std::size_t kStructs = 100'000;
    constexpr std::size_t kArraysOfOneParse = kStructs * (32 + sizeof(ArchiveStruct) + sizeof(StructPointer));
    const std::vector<std::uint8_t> file = chain_file(kStructs);
    free_a_game_file_of(12 * kMiB);

    std::latch held(1);
    std::latch parsed(kThreads);
    std::latch done(1);
    std::thread holder([&] {
        LargeVector<std::uint8_t> share;  // reserved, never touched: not resident
        share.reserve(kept::kKeepAtMostInProcess - kept::bytes_kept_in_process());
        kept::keep(std::move(share));
        held.count_down();
        done.wait();
    });
    held.wait();
    ASSERT_LT(kept::kKeepAtMostInProcess - kept::bytes_kept_in_process(), kept::kKeepFrom);

    const std::size_t before = resident_bytes();
    std::vector<std::size_t> kept_by(kThreads, 0);
    std::vector<char> parsed_by(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            parsed_by[t] = Archive::parse(file).has_value();
            kept_by[t] = kept::bytes_kept();
            parsed.count_down();
            done.wait();
        });
    parsed.wait();
    const std::size_t idle = resident_bytes();
    done.count_down();
    for (auto& thread : threads) thread.join();
    holder.join();

    EXPECT_EQ(std::count(parsed_by.begin(), parsed_by.end(), 1), kThreads);
    EXPECT_EQ(std::accumulate(kept_by.begin(), kept_by.end(), std::size_t{0}), 0U);
    EXPECT_LT(idle - std::min(idle, before), kArraysOfOneParse)
        << "resident before " << before << ", while idle " << idle << "; each parse freed " << kArraysOfOneParse;
}

// A disc file read again on the same thread is copied into the storage of the earlier copy, and
// links resolve as they did the first time.
TEST(KeptBuffers, ADiscFileReadAgainReusesTheEarlierCopysStorage) {
    const std::vector<std::uint8_t> disc = chain_file(50'000);
    ArchiveBuilder game;
    game.add_zeros(8);
    game.reference("gls:chain.dat:first/", {4});
    const auto archive = Archive::parse(game.build());
    ASSERT_TRUE(archive);
    on_a_new_thread([&] {
        std::vector<const std::uint8_t*> copies;
        const DiscReader reader = [&](const std::string&) -> std::expected<DiscFile, std::string> {
            DiscFile copy = copy_disc_file(disc);
            copies.push_back(copy.data());
            return copy;
        };
        const auto first = resolve_links(*archive, reader);
        const auto again = resolve_links(*archive, reader);
        ASSERT_TRUE(first && again);
        ASSERT_EQ(copies.size(), 2U);
        EXPECT_EQ(copies[1], copies[0]);
        EXPECT_EQ(*again->archive.write(), *first->archive.write());
    });
}

}  // namespace
}  // namespace hsd
