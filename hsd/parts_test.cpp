// A parse and a write cut into parts give what one pass gives, whatever the count and the
// relocation table's order, and report the failure that comes first in the table whichever part
// finds it.

#include "hsd/parts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hsd/testing/archive_builder.h"
#include "testing/fakehost/child_process.h"

namespace hsd {
namespace {

using testing::ArchiveBuilder;

enum class TableOrder { Data, Shuffled, Reversed };

// 300 structs of 8 to 52 bytes, some at multiples of 32, each pointed at by the one before it; the
// rest of their fields point at random structs, the first struct and the data's end (an empty
// last struct), one field twice in the table. Field 0 of every tenth struct is left to a reference
// chain, and two roots name structs.
struct Fixture {
    ArchiveBuilder builder;
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> ends;
};

Fixture random_fixture(std::uint32_t seed) {
    std::mt19937 random(seed);
    Fixture f;
    constexpr std::size_t kStructs = 300;
    for (std::size_t i = 0; i < kStructs; ++i) {
        std::vector<std::uint8_t> bytes(8 + 4 * (random() % 12));
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        f.starts.push_back(f.builder.add(bytes, random() % 4 == 0 ? 32 : 4));
        f.ends.push_back(f.starts.back() + static_cast<std::uint32_t>(bytes.size()));
    }
    const auto data_end = static_cast<std::uint32_t>(f.builder.data.size());
    std::vector<std::uint32_t> chain;
    for (std::size_t i = 0; i < kStructs; ++i) {
        const std::uint32_t fields = (f.ends[i] - f.starts[i]) / 4;
        for (std::uint32_t j = 1; j < fields; ++j) {
            std::uint32_t target = f.starts[random() % kStructs];
            if (random() % 7 == 0) target = f.starts[0];
            if (random() % 97 == 0) target = data_end;
            if (j == 1) target = f.starts[(i + 1) % kStructs];
            if (j == 1 || random() % 3 != 0) f.builder.pointer(f.starts[i] + 4 * j, target);
        }
        if (i % 10 == 0) chain.push_back(f.starts[i]);
    }
    f.builder.relocations.push_back(f.builder.relocations[f.builder.relocations.size() / 2]);
    std::sort(f.builder.relocations.begin(), f.builder.relocations.end());
    f.builder.reference("chain", chain);
    f.builder.root(0, "first");
    f.builder.root(f.starts[150], "middle");
    return f;
}

void put_in_order(std::vector<std::uint32_t>& table, TableOrder order, std::uint32_t seed) {
    if (order == TableOrder::Shuffled) std::shuffle(table.begin(), table.end(), std::mt19937(seed));
    if (order == TableOrder::Reversed) std::reverse(table.begin(), table.end());
}

void expect_same(const Archive& parts, const Archive& one) {
    ASSERT_EQ(parts.structs.size(), one.structs.size());
    for (std::size_t i = 0; i < one.structs.size(); ++i) {
        const ArchiveStruct& a = parts.structs[i];
        const ArchiveStruct& b = one.structs[i];
        ASSERT_EQ(std::tie(a.bytes_at, a.size, a.align, a.offset, a.pointer_count, a.pointer_room, a.pointers_at),
                  std::tie(b.bytes_at, b.size, b.align, b.offset, b.pointer_count, b.pointer_room, b.pointers_at))
            << "struct " << i;
    }
    EXPECT_EQ(parts.bytes, one.bytes);
    ASSERT_EQ(parts.pointers.size(), one.pointers.size());
    for (std::size_t k = 0; k < one.pointers.size(); ++k) {
        ASSERT_EQ(parts.pointers[k].target, one.pointers[k].target) << "pointer " << k;
        ASSERT_EQ(parts.pointers[k].field, one.pointers[k].field) << "pointer " << k;
    }
    ASSERT_EQ(parts.roots.size(), one.roots.size());
    for (std::size_t i = 0; i < one.roots.size(); ++i) EXPECT_EQ(parts.roots[i].target, one.roots[i].target);
    ASSERT_EQ(parts.references.size(), one.references.size());
    for (std::size_t i = 0; i < one.references.size(); ++i) {
        ASSERT_EQ(parts.references[i].locations.size(), one.references[i].locations.size());
        for (std::size_t k = 0; k < one.references[i].locations.size(); ++k) {
            EXPECT_EQ(parts.references[i].locations[k].struct_index, one.references[i].locations[k].struct_index);
            EXPECT_EQ(parts.references[i].locations[k].field, one.references[i].locations[k].field);
        }
    }
}

std::vector<std::uint8_t> written_in(const Archive& archive, std::size_t parts) {
    std::vector<std::uint8_t> out;
    const auto written = write_in_parts(
        archive,
        [&](std::size_t size) {
            // Not cleared, as the emulator's memory is not: every byte must be written.
            out.assign(size, 0xEE);
            return out.data();
        },
        Archive::kMaxFileSize, parts);
    EXPECT_TRUE(written) << written.error().display();
    return out;
}

// A file handed over to the parse becomes the archive's bytes: the same archive as a parse of a
// copy, the field listed twice read twice, every pointer and chain field cleared. Its failure text,
// or "" after checking it against `one`.
std::string parse_handed_over(std::span<const std::uint8_t> file, std::size_t parts, const Archive* one = nullptr) {
    LargeVector<std::uint8_t> handed = large_copy(file);
    const std::uint8_t* const storage = handed.data();
    const auto parsed = parse_in_parts(std::move(handed), parts);
    if (!parsed) return parsed.error().display();
    EXPECT_EQ(parsed->bytes.data(), storage) << "the file's own storage";
    if (one != nullptr) {
        expect_same(*parsed, *one);
        EXPECT_EQ(written_in(*parsed, parts), written_in(*one, 1));
    }
    return "";
}

TEST(ArchiveParts, AnyCountParsesAndWritesAsOnePass) {
    for (const TableOrder order : {TableOrder::Data, TableOrder::Shuffled, TableOrder::Reversed}) {
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            Fixture f = random_fixture(seed);
            put_in_order(f.builder.relocations, order, seed);
            const auto file = f.builder.build();
            const auto one = parse_in_parts(file, 1);
            ASSERT_TRUE(one) << one.error().display();
            const auto written_once = written_in(*one, 1);
            for (const std::size_t parts : {1u, 2u, 3u, 5u, 8u, 13u}) {
                SCOPED_TRACE(fmt::format("order {}, seed {}, {} parts", static_cast<int>(order), seed, parts));
                const auto cut = parse_in_parts(file, parts);
                ASSERT_TRUE(cut) << cut.error().display();
                expect_same(*cut, *one);
                EXPECT_EQ(written_in(*one, parts), written_once);
                EXPECT_EQ(parse_handed_over(file, parts, &*one), "");
            }
        }
    }
}

// More parts than structs or table entries: the empty parts do nothing.
TEST(ArchiveParts, MorePartsThanEntries) {
    ArchiveBuilder b;
    const auto first = b.add_zeros(8);
    const auto second = b.add_zeros(8);
    b.pointer(first, second);
    b.root(first, "first");
    const auto file = b.build();
    const auto one = parse_in_parts(file, 1);
    ASSERT_TRUE(one) << one.error().display();
    for (const std::size_t parts : {2u, 8u}) {
        const auto cut = parse_in_parts(file, parts);
        ASSERT_TRUE(cut) << cut.error().display();
        expect_same(*cut, *one);
        EXPECT_EQ(written_in(*cut, parts), written_in(*one, 1));
    }
    ArchiveBuilder empty;
    const auto none = parse_in_parts(empty.build(), 8);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(none->structs.size(), 1U);
    EXPECT_EQ(written_in(*none, 8), written_in(*parse_in_parts(empty.build(), 1), 1));
}

enum class Fault { FieldPastTheData, TargetPastTheData, Straddle };

// Two faulty entries of one kind, the first at about a fifth of the table and the second at about
// four fifths, so that with two or more parts different parts find them: the failure reported is
// the first entry's in table order, as one pass reports it.
TEST(ArchiveParts, TheFirstFailureInTableOrderWinsWhicheverPartFindsIt) {
    for (const Fault fault : {Fault::FieldPastTheData, Fault::TargetPastTheData, Fault::Straddle}) {
        for (const TableOrder order : {TableOrder::Data, TableOrder::Shuffled, TableOrder::Reversed}) {
            SCOPED_TRACE(fmt::format("fault {}, order {}", static_cast<int>(fault), static_cast<int>(order)));
            Fixture f = random_fixture(7);
            auto& table = f.builder.relocations;
            const auto data_end = static_cast<std::uint32_t>(f.builder.data.size());
            // Entries about struct 60 and struct 240, put at a fifth and at four fifths of the table.
            std::vector<std::uint32_t> bad;
            for (const std::size_t s : {60u, 240u}) {
                const std::uint32_t last_field = f.ends[s] - 4;
                switch (fault) {
                    case Fault::FieldPastTheData: bad.push_back(data_end - (s == 60 ? 2 : 1)); break;
                    case Fault::TargetPastTheData:
                        testing::set_be32(f.builder.data, last_field, data_end + 4);
                        std::erase(table, last_field);
                        bad.push_back(last_field);
                        break;
                    // Two bytes before the next struct (a root makes sure it starts there), holding
                    // a target in range: 0 (every target is below 64 KiB, so the field it may
                    // share bytes with still points in range too).
                    case Fault::Straddle:
                        bad.push_back(f.starts[s + 1] - 2);
                        testing::set_be32(f.builder.data, bad.back(), 0);
                        f.builder.root(f.starts[s + 1], "edge");
                        break;
                }
            }
            put_in_order(table, order, 7);
            table.insert(table.begin() + static_cast<std::ptrdiff_t>(table.size() / 5), bad[0]);
            table.insert(table.begin() + static_cast<std::ptrdiff_t>(table.size() * 4 / 5), bad[1]);
            if (order == TableOrder::Data && fault != Fault::FieldPastTheData) std::sort(table.begin(), table.end());
            const auto file = f.builder.build();

            const auto one = parse_in_parts(file, 1);
            ASSERT_FALSE(one);
            std::string expected;
            switch (fault) {
                case Fault::FieldPastTheData:
                    expected = fmt::format("pointer at data offset 0x{:x} targets 0x0, outside the data section", bad[0]);
                    break;
                case Fault::TargetPastTheData:
                    expected = fmt::format("pointer at data offset 0x{:x} targets 0x{:x}, outside the data section", bad[0],
                                           data_end + 4);
                    break;
                case Fault::Straddle:
                    expected = fmt::format("field at data offset 0x{:x} straddles a struct boundary", bad[0]);
                    break;
            }
            ASSERT_EQ(one.error().display(), expected);
            for (const std::size_t parts : {2u, 3u, 5u, 8u}) {
                const auto cut = parse_in_parts(file, parts);
                ASSERT_FALSE(cut) << parts << " parts";
                EXPECT_EQ(cut.error().display(), expected) << parts << " parts";
            }
            for (const std::size_t parts : {1u, 5u})
                EXPECT_EQ(parse_handed_over(file, parts), expected) << parts << " parts, handed over";
        }
    }
}

TEST(RunParts, EveryPartRunsOnceAndTheLowestFailureIsRethrownAfterAll) {
    for (const bool spread : {false, true}) {
        std::vector<std::atomic<int>> runs(9);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        EXPECT_THROW(
            {
                try {
                    run_parts(runs.size(), spread, [&](std::size_t part) {
                        {
                            const std::lock_guard lock(mutex);
                            threads.insert(std::this_thread::get_id());
                        }
                        runs[part].fetch_add(1);
                        if (part == 3 || part == 6) throw std::runtime_error(std::to_string(part));
                    });
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "3");
                    throw;
                }
            },
            std::runtime_error);
        for (std::size_t part = 0; part < runs.size(); ++part) EXPECT_EQ(runs[part].load(), 1) << part;
        EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
        if (!spread) EXPECT_EQ(threads.size(), 1U);
    }
}

// A child forked while another thread's parts run on the pool, and more wait there for a thread,
// runs its own parts on threads of its own: the parent's are not its to run (their caller does not
// exist in the child), and the pool's threads did not come along. Forked as soon as the first part
// runs, while the pool's other threads are still being made: one caught starting at the fork would
// leave the sanitizer's allocator locked in the child. ThreadSanitizer ends a child of a process
// with threads at the child's first thread, so its build cannot run this.
TEST(RunParts, AChildForkedWhilePartsRunRunsItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child at its first thread";
#else
    constexpr std::size_t kParts = 16;  // more than the pool has threads: some wait in its queue
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t entered = 0;
    bool released = false;
    std::thread in_flight([&] {
        run_parts(kParts, true, [&](std::size_t part) {
            if (part == 0) return;
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered != 0; });
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Each part of a run in the child: runs once, and may wait for the others, as a pass
        // whose parts share a table would.
        std::vector<std::atomic<int>> runs(archive_parts() + 3);
        std::atomic<std::size_t> done{0};
        run_parts(runs.size(), true, [&](std::size_t part) {
            runs[part].fetch_add(1);
            done.fetch_add(1);
        });
        bool right = done.load() == runs.size();
        for (const auto& run : runs) right = right && run.load() == 1;
        ::_exit(right ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    in_flight.join();
    const std::optional<bool> exited_well = fakehost::child_exited_well(child, std::chrono::minutes(2));
    ASSERT_TRUE(exited_well.has_value()) << "the child's parts never ran";
    EXPECT_TRUE(*exited_well) << "the child's parts ran wrong";
#endif
}

TEST(RunParts, PartRangesCoverEveryIndexOnce) {
    for (const std::size_t count : {0u, 1u, 7u, 8u, 9u, 1000u}) {
        for (const std::size_t parts : {1u, 3u, 8u}) {
            std::size_t next = 0;
            for (std::size_t k = 0; k < parts; ++k) {
                const auto [first, last] = part_range(count, parts, k);
                EXPECT_EQ(first, next);
                EXPECT_LE(last - first, count / parts + 1);
                next = last;
            }
            EXPECT_EQ(next, count);
        }
    }
}

}  // namespace
}  // namespace hsd
