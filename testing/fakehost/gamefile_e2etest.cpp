// Game files through the exported interface: what the emulator gets back, which log lines it
// sees, and how often the library asks its disc reader for a file.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "common/address_sanitizer.h"
#include "hsd/testing/archive_builder.h"
#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"

namespace fakehost {
namespace {

using hsd::testing::ArchiveBuilder;
using hsd::testing::bytes_of;

const Library& library() {
    static const Library& lib = [] -> const Library& {
        const auto& loaded = Library::load();
        start_logging(loaded);
        return loaded;
    }();
    return lib;
}

// model -> a 4-byte struct; its twin file has it too.
std::vector<std::uint8_t> disc_file(std::uint8_t first_byte = 0x4D) {
    ArchiveBuilder b;
    const auto m = b.add(bytes_of({first_byte, 1, 2, 3, 0, 0, 0, 0}));
    const auto n = b.add(bytes_of({0x4E, 0x4E}));
    b.pointer(m + 4, n);
    b.root(m, "model");
    return b.build();
}

std::vector<std::uint8_t> game_file(const std::vector<std::string>& references) {
    ArchiveBuilder b;
    b.add_zeros(8 + 4 * references.size());
    b.data[0] = 0x47;
    b.root(0, "game_root");
    for (std::size_t i = 0; i < references.size(); ++i) b.reference(references[i], {static_cast<std::uint32_t>(8 + 4 * i)});
    return b.build();
}

using Line = std::pair<std::string, std::string>;

std::uint32_t be32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes.at(at)} << 24) | (std::uint32_t{bytes.at(at + 1)} << 16) |
           (std::uint32_t{bytes.at(at + 2)} << 8) | bytes.at(at + 3);
}

struct Call {
    GameFileResult result;
    std::vector<std::string> lines;  // the new log lines, time removed
};

Call resolve_bytes(const std::string& name, const std::uint8_t* data, std::size_t len, FakeDisc* disc,
                   bool with_reader = true) {
    const auto& lib = library();
    const std::size_t before = log_records().size();
    const auto result = lib.glsrx_gamefile_resolve(name.c_str(), data, len, disc, with_reader ? &disc_reader : nullptr);
    Call call{result, {}};
    const auto records = log_records();
    for (std::size_t i = before; i < records.size(); ++i) {
        EXPECT_EQ(records[i].log_type, kOnlineLogType);
        call.lines.push_back(without_time(records[i].line));
    }
    return call;
}

Call resolve(const std::string& name, const std::vector<std::uint8_t>* file, FakeDisc* disc, bool with_reader = true) {
    return resolve_bytes(name, file ? file->data() : nullptr, file ? file->size() : 0, disc, with_reader);
}

// "<file>:<line> LEVEL[GLISSO_EXT_ONLINE]: message=<text> \n" -> LEVEL and text.
Line level_and_message(const std::string& line) {
    static const std::regex form(R"(^\S+:\d+ (\w+)\[GLISSO_EXT_ONLINE\]: message=([\s\S]*) \n$)");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return {"?", line};
    return {m[1], m[2]};
}

TEST(GameFileExport, FilesWithNothingToLinkAreLeftAloneSilently) {
    FakeDisc disc;
    disc.files["pl.dat"] = disc_file();
    std::vector<std::uint8_t> short_file(31, 0xFF);
    std::vector<std::uint8_t> no_references(64, 0xFF);
    no_references[16] = no_references[17] = no_references[18] = no_references[19] = 0;
    const auto ordinary = game_file({"ext_symbol", "gls"});
    const std::pair<const char*, const std::vector<std::uint8_t>*> cases[] = {
        {"null data", nullptr}, {"31 bytes", &short_file}, {"no references", &no_references}, {"ordinary", &ordinary}};
    for (const auto& [label, file] : cases) {
        SCOPED_TRACE(label);
        const auto call = resolve("x.dat", file, &disc);
        EXPECT_EQ(call.result.status, 1u);
        EXPECT_EQ(call.result.data, nullptr);
        EXPECT_EQ(call.result.len, 0u);
        EXPECT_TRUE(call.lines.empty());
        library().glsrx_gamefile_free(call.result);
    }
    EXPECT_TRUE(disc.reads.empty());
}

TEST(GameFileExport, UnparseableFileIsServedAsItIsWithOneWarning) {
    FakeDisc disc;
    std::vector<std::uint8_t> file(40, 0);
    file[3] = 0x30;  // claims 48 bytes
    file[19] = 1;
    const auto call = resolve("broken.dat", &file, &disc);
    EXPECT_EQ(call.result.status, 1u);
    ASSERT_EQ(call.lines.size(), 1u);
    EXPECT_EQ(level_and_message(call.lines[0]),
              Line(
                  "WARN", "broken.dat is not a parseable archive, serving it as is: header says the file is 48 bytes "
                          "but it is 40"));
    EXPECT_TRUE(disc.reads.empty());
}

TEST(GameFileExport, FailuresAreStatusTwoWithOneErrorLine) {
    struct Case {
        const char* label;
        bool with_reader;
        std::vector<std::string> found_without_data;
        std::string message;
    };
    const Case cases[] = {
        {"no reader", false, {}, "Could not resolve links in game.dat: could not read disc file pl.bin: no disc reader was provided"},
        {"not on the disc", true, {}, "Could not resolve links in game.dat: could not read disc file pl.dat: not found on the disc"},
        {"found without data", true, {"pl.dat"},
         "Could not resolve links in game.dat: could not read disc file pl.dat: not found on the disc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeDisc disc;
        disc.found_without_data = c.found_without_data;
        const auto file = game_file({"gls:pl.bin:model/", "gls:pl.dat:model/"});
        disc.files["pl.bin"] = disc_file();
        const auto call = resolve("game.dat", &file, &disc, c.with_reader);
        EXPECT_EQ(call.result.status, 2u);
        EXPECT_EQ(call.result.data, nullptr);
        ASSERT_EQ(call.lines.size(), 1u);
        EXPECT_EQ(level_and_message(call.lines[0]), Line("ERROR", c.message));
        library().glsrx_gamefile_free(call.result);
    }
}

TEST(GameFileExport, ResolvesThroughTheReaderWithNotesBeforeTheSummary) {
    FakeDisc disc;
    disc.files["we\"ird.dat"] = disc_file();
    disc.files["pl.usd"] = disc_file(0x55);
    // Three links: two into one file (read once), one through the twin of a missing file (a note).
    const auto file = game_file({"ordinary", "gls:we\"ird.dat:model/", "gls:pl.dat:model/", "gls:we\"ird.dat:0x20"});
    const auto call = resolve("game.dat", &file, &disc);
    ASSERT_EQ(call.result.status, 0u);
    EXPECT_EQ(disc.reads, (std::vector<std::string>{"we\"ird.dat", "pl.dat", "pl.usd"}));
    EXPECT_TRUE(disc.outputs_were_cleared);

    ASSERT_EQ(call.lines.size(), 2u);
    EXPECT_EQ(level_and_message(call.lines[0]),
              Line(
                  "WARN", "game.dat: gls:pl.dat:model/: pl.dat could not be read (not found on the disc); used the "
                          "same asset of pl.usd, which differs from the recorded one"));
    const auto [level, message] = level_and_message(call.lines[1]);
    EXPECT_EQ(level, "INFO");
    const std::regex summary(R"(Resolved 3 link\(s\) in game\.dat from \["we\\"ird\.dat", "pl\.usd"\] in )"
                             R"(\d+\.\d(s|ms|µs|ns): (\d+) bytes in, (\d+) bytes out)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, summary)) << message;
    EXPECT_EQ(std::stoul(m[2]), file.size());
    EXPECT_EQ(std::stoul(m[3]), call.result.len);

    // The file the emulator gets: each location points at its own copy of the linked struct.
    const std::vector<std::uint8_t> out(call.result.data, call.result.data + call.result.len);
    const auto pointed = [&](std::uint32_t field) {
        const std::uint32_t target = be32_at(out, 32 + field);
        return out.at(32 + target);
    };
    EXPECT_EQ(pointed(12), 0x4D);
    EXPECT_EQ(pointed(16), 0x55);
    EXPECT_EQ(pointed(20), 0x4D);
    EXPECT_NE(be32_at(out, 32 + 12), be32_at(out, 32 + 20));
    library().glsrx_gamefile_free(call.result);
}

// A game file whose link copies a struct of `size` bytes of 0x4D from the disc file big.dat.
struct LargeLink {
    explicit LargeLink(std::size_t size) {
        ArchiveBuilder big;
        const auto model = big.add(std::vector<std::uint8_t>(size, 0x4D));
        big.root(model, "model");
        disc.files["big.dat"] = big.build();
    }
    FakeDisc disc;
    std::vector<std::uint8_t> file = game_file({"gls:big.dat:model/"});
};

// Whether the page of `byte` is resident (a page no longer mapped is not).
bool resident(const std::uint8_t* byte) {
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* first_page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(byte) & ~(page - 1));
    unsigned char state = 0;
    if (::mincore(first_page, 1, &state) == 0) return (state & 1) != 0;
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

// A linked file of megabytes is handed over in storage of its own: once freed, the process keeps it
// for a later file, so that a warm call maps nothing afresh (the next call at once; under
// AddressSanitizer, once the freed file has been held back from a few calls).
TEST(GameFileExport, ALargeLinkedFileIsKeptForALaterOne) {
    LargeLink link(std::size_t{1} << 20);
    std::vector<const std::uint8_t*> earlier;
    for (int call = 0; call < 4; ++call) {
        const auto result = resolve("game.dat", &link.file, &link.disc).result;
        ASSERT_EQ(result.status, 0u);
        ASSERT_GT(result.len, std::size_t{1} << 20);
        library().glsrx_gamefile_free(result);
#ifndef GLISSO_ADDRESS_SANITIZER
        // (The sanitizer's build holds freed files back by bytes, far more than these four.)
        if (call == 3)
            EXPECT_NE(std::find(earlier.begin(), earlier.end(), result.data), earlier.end())
                << "a warm call writes into the storage of a file freed before";
        if (call == 1) EXPECT_EQ(result.data, earlier[0]) << "the next call takes the storage of the file freed before";
#endif
        earlier.push_back(result.data);
    }
}

// The field `key` of the file `path` in bytes (a count of kB there).
std::uint64_t proc_bytes(const char* path, const std::string& key) {
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

// The anonymous memory of this process that the OS cannot take without asking, in bytes: RssAnon
// less what was freed lazily (LazyFree).
std::uint64_t anonymous_bytes() {
    const std::uint64_t anonymous = proc_bytes("/proc/self/status", "RssAnon:");
    return anonymous - std::min(anonymous, proc_bytes("/proc/self/smaps_rollup", "LazyFree:"));
}

// Whether this process has a thread named `name` and it sleeps.
bool thread_sleeps(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return false;
    bool sleeps = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (entry->d_name[0] == '.' || comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        const auto after_name = stat.rfind(") ");
        sleeps = after_name != std::string::npos && stat.compare(after_name + 2, 1, "S") == 0;
    }
    ::closedir(dir);
    return sleeps;
}

// What eight threads' calls kept goes back to the system once no call has taken it for a few
// seconds, in a process that makes no further call: its threads idle, the emulator paused. The
// process is forked from one whose library already keeps arrays (and so runs the thread that
// frees them): the child must free its own. ThreadSanitizer ends a child of a process with threads
// at the child's first thread, so in its build the parent makes no call first.
TEST(GameFileExport, KeptArraysGoBackOnceIdleInAProcessThatMakesNoFurtherCall) {
#ifndef __SANITIZE_THREAD__
    {
        LargeLink link(std::size_t{1} << 20);
        library().glsrx_gamefile_free(resolve("game.dat", &link.file, &link.disc).result);
    }
    // Forked only once that thread has started and waits: a thread starting while the process
    // forks may hold the sanitizer's locks, which the child would then find held for good.
    const auto started = std::chrono::steady_clock::now();
    while (!thread_sleeps("GlissoKeptFree") && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(thread_sleeps("GlissoKeptFree"));
#endif
    const auto run = run_in_child(
        [] {
            constexpr int kThreads = 8;
            const auto& lib = Library::load();
            std::vector<std::unique_ptr<LargeLink>> links;
            for (int t = 0; t < kThreads; ++t) links.push_back(std::make_unique<LargeLink>(std::size_t{4} << 20));
            const std::uint64_t before = anonymous_bytes();
            std::latch resolved(kThreads);
            std::latch done(1);
            std::atomic<int> linked{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    LargeLink& link = *links[static_cast<std::size_t>(t)];
                    for (int call = 0; call < 2; ++call) {
                        const auto result = lib.glsrx_gamefile_resolve("game.dat", link.file.data(), link.file.size(),
                                                                       &link.disc, &disc_reader);
                        linked += result.status == 0 ? 1 : 0;
                        lib.glsrx_gamefile_free(result);
                    }
                    resolved.count_down();
                    done.wait();  // idle, as the emulator's threads between files
                });
            resolved.wait();
            const auto last_call = std::chrono::steady_clock::now();
            const std::uint64_t busy = anonymous_bytes();
            std::uint64_t idle = busy;
            while (idle > before + (busy - before) / 4 && std::chrono::steady_clock::now() - last_call < std::chrono::seconds(90)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                idle = anonymous_bytes();
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_call).count();
            done.count_down();
            for (auto& thread : threads) thread.join();
            return nlohmann::json{{"linked", linked.load()}, {"before", before}, {"busy", busy}, {"idle", idle},
                                  {"seconds", seconds}};
        },
        std::chrono::minutes(3));
    ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.stderr_text;
    const auto& r = run.result;
    std::cout << "anonymous MB before the calls, after them, once idle: " << r["before"].get<std::uint64_t>() / 1e6 << ", "
              << r["busy"].get<std::uint64_t>() / 1e6 << ", " << r["idle"].get<std::uint64_t>() / 1e6 << " after "
              << r["seconds"] << " s\n";
    EXPECT_EQ(r["linked"], 16);
    const std::uint64_t before = r["before"];
    const std::uint64_t busy = r["busy"];
    const std::uint64_t idle = r["idle"];
    EXPECT_GT(busy, before + (std::uint64_t{32} << 20)) << "control: the calls' arrays are kept at first";
#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer's shadow of an array (several times its size) is given back when the array is
    // unmapped, not when it is lazily freed: there it stays resident, whatever the library does.
    EXPECT_LE(idle, before + (busy - before) / 4) << "kept arrays still resident after " << r["seconds"] << " s";
#endif
    EXPECT_GE(r["seconds"].get<double>(), 2.0) << "kept arrays went back before they had been idle for seconds";
}

// Linked files of one byte less than the size from which the library hands files out in storage
// of their own, of that size and one byte more: each is handed over whole and given back without
// harm, then once more into the storage the process kept of it.
TEST(GameFileExport, LinkedFilesAroundTheSizeOfStorageOfTheirOwnAreHandedOutAndGivenBack) {
    constexpr std::size_t kFrom = 256 * 1024;
    // The file grows by one byte per byte of the linked struct, which is written last but for the
    // tables: one call measures the rest.
    const auto length_with = [](std::size_t size) {
        LargeLink link(size);
        const auto call = resolve("game.dat", &link.file, &link.disc);
        EXPECT_EQ(call.result.status, 0u);
        library().glsrx_gamefile_free(call.result);
        return call.result.len;
    };
    const std::size_t rest = length_with(kFrom / 2) - kFrom / 2;
    for (const std::size_t length : {kFrom - 1, kFrom, kFrom + 1}) {
        SCOPED_TRACE(length);
        LargeLink link(length - rest);
        for (int round = 0; round < 2; ++round) {
            const auto call = resolve("game.dat", &link.file, &link.disc);
            ASSERT_EQ(call.result.status, 0u);
            ASSERT_EQ(call.result.len, length);
            const std::vector<std::uint8_t> out(call.result.data, call.result.data + call.result.len);
            const std::uint32_t model = 32 + be32_at(out, 32 + 8);  // the link's location
            EXPECT_EQ(std::count(out.begin() + model, out.begin() + model + (length - rest), 0x4D),
                      static_cast<std::ptrdiff_t>(length - rest));
            library().glsrx_gamefile_free(call.result);
        }
    }
}

// A file given back twice, storage the library never handed out, or a file given back with
// another length than it was handed out with is a fault of the host, at every size: the process
// ends at once with the library's message saying which and the exports' own last line (and the
// sanitizer's stack where one runs), where the release would have gone by unseen or crashed
// inside the heap, and a later use corrupted memory. A length of 0 releases nothing, as for a
// result without a file: the file stays the host's, to give back with its length.
TEST(GameFileExport, AFileGivenBackAmissEndsTheProcessWithAReport) {
    enum class Misuse { Twice, NeverHandedOut, OneByteLonger, OneByteShorter, LengthZero };
    struct Row {
        const char* label;
        Misuse misuse;
        const char* message;  // null: the process goes on
    };
    constexpr const char* kNotHandedOut = "a game file was given back that the library did not hand out, or given back twice";
    constexpr const char* kOtherLength = "a game file was given back with another length than it was handed out with";
    const Row rows[] = {
        {"twice", Misuse::Twice, kNotHandedOut},
        {"never handed out", Misuse::NeverHandedOut, kNotHandedOut},
        {"one byte longer", Misuse::OneByteLonger, kOtherLength},
        {"one byte shorter", Misuse::OneByteShorter, kOtherLength},
        {"length 0, then the right length", Misuse::LengthZero, nullptr},
    };
    for (const std::size_t size : {std::size_t{100}, std::size_t{200} << 10, std::size_t{300} << 10}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(size) + " " + row.label);
            const auto run = run_in_child([size, misuse = row.misuse] {
                const auto& lib = Library::load();
                LargeLink link(size);
                const auto result = lib.glsrx_gamefile_resolve("game.dat", link.file.data(), link.file.size(), &link.disc,
                                                               &disc_reader);
                if (result.status != 0) return nlohmann::json(result.status);
                static std::vector<std::uint8_t> never(size);
                switch (misuse) {
                    case Misuse::Twice: lib.glsrx_gamefile_free(result); break;
                    case Misuse::NeverHandedOut: lib.glsrx_gamefile_free(GameFileResult{never.data(), never.size(), 0}); break;
                    case Misuse::OneByteLonger: lib.glsrx_gamefile_free(GameFileResult{result.data, result.len + 1, 0}); break;
                    case Misuse::OneByteShorter: lib.glsrx_gamefile_free(GameFileResult{result.data, result.len - 1, 0}); break;
                    case Misuse::LengthZero: lib.glsrx_gamefile_free(GameFileResult{result.data, 0, 0}); break;
                }
                lib.glsrx_gamefile_free(result);
                return nlohmann::json("went on");
            });
            if (row.message == nullptr) {
                EXPECT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.stderr_text;
                EXPECT_EQ(run.result, "went on");
                continue;
            }
            EXPECT_EQ(run.signal, SIGABRT) << run.result << "\n" << run.stderr_text;
            EXPECT_NE(run.stderr_text.find(row.message), std::string::npos) << run.stderr_text;
            EXPECT_NE(run.stderr_text.find("fatal error inside an exported function of glisso_extensions; aborting\n"),
                      std::string::npos)
                << run.stderr_text;
            EXPECT_EQ(run.stderr_text.find("terminate called"), std::string::npos) << run.stderr_text;
        }
    }
}

#ifdef GLISSO_ADDRESS_SANITIZER
// In AddressSanitizer's build, a game file in storage the process kept from a larger one is
// checked as a file from the heap: a read after its free and a read past its length are reported;
// so is a write after its free once another thread has resolved a file of the same size, which
// would otherwise have been written into the freed storage and be corrupted by that write.
TEST(GameFileExport, AFileInKeptStorageIsCheckedByTheSanitizer) {
    enum class Use { ReadAfterTheFree, ReadPastTheLength, WriteAfterTheFreeWhileAnotherThreadResolves };
    const std::pair<Use, const char*> rows[] = {
        {Use::ReadAfterTheFree, "read after the free"},
        {Use::ReadPastTheLength, "read past the length"},
        {Use::WriteAfterTheFreeWhileAnotherThreadResolves, "write after the free while another thread resolves"},
    };
    for (const auto& [use, label] : rows) {
        SCOPED_TRACE(label);
        const auto run = run_in_child([use] {
            const auto& lib = Library::load();
            LargeLink larger(std::size_t{2} << 20);
            LargeLink link(std::size_t{1} << 20);
            const auto first = lib.glsrx_gamefile_resolve("game.dat", larger.file.data(), larger.file.size(), &larger.disc,
                                                          &disc_reader);
            lib.glsrx_gamefile_free(first);
            const auto result = lib.glsrx_gamefile_resolve("game.dat", link.file.data(), link.file.size(), &link.disc,
                                                           &disc_reader);
            if (result.status != 0) return nlohmann::json(result.status);
            volatile std::uint8_t* at = const_cast<std::uint8_t*>(result.data);
            if (use == Use::ReadPastTheLength) {
                at += result.len;
            } else {
                lib.glsrx_gamefile_free(result);
            }
            if (use == Use::WriteAfterTheFreeWhileAnotherThreadResolves) {
                LargeLink same(std::size_t{1} << 20);
                GameFileResult other{};
                std::thread([&] {
                    other = lib.glsrx_gamefile_resolve("game.dat", same.file.data(), same.file.size(), &same.disc, &disc_reader);
                }).join();
                for (int i = 0; i < 8; ++i) at[i] = 0xEE;
                // Reached only where the write went unreported: whether it landed in the other file.
                return nlohmann::json{{"wrote into the other thread's file", other.data == result.data}};
            }
            std::uint8_t sum = 0;
            for (int i = 0; i < 8; ++i) sum = static_cast<std::uint8_t>(sum + at[i]);
            return nlohmann::json{{"read", sum}};
        });
        // Kept storage is poisoned; where it went back to the system meanwhile (idle for seconds on
        // a loaded machine), the access faults and the sanitizer reports that instead.
        const bool reported = run.stderr_text.find("ERROR: AddressSanitizer: use-after-poison") != std::string::npos ||
                              run.stderr_text.find("ERROR: AddressSanitizer: SEGV") != std::string::npos;
        EXPECT_TRUE(reported) << run.result << "\n" << run.stderr_text;
        EXPECT_TRUE(run.result.is_null()) << run.result;
    }
}
#endif

#ifdef GLISSO_ADDRESS_SANITIZER
// A write through a file freed some frees ago, while another thread resolves a file of its size:
// the sanitizer reports it whether one file or sixteen were freed since (their storage held back
// by bytes, as the sanitizer's own quarantine holds freed blocks), rather than the write landing in
// the other thread's live file. Rows: the file's size, and how many frees in all, the stale one
// first.
TEST(GameFileExport, AStaleWriteAfterManyFreesIsReported) {
    const std::pair<std::size_t, int> rows[] = {
        {std::size_t{20} << 10, 1}, {std::size_t{20} << 10, 2}, {std::size_t{20} << 10, 16},
        {std::size_t{2} << 20, 1},  {std::size_t{2} << 20, 2},  {std::size_t{2} << 20, 16},
        {std::size_t{20} << 20, 2}, {std::size_t{20} << 20, 8},
    };
    for (const auto& [size, frees] : rows) {
        SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(frees) + " frees");
        const auto run = run_in_child([size, frees] {
            const auto& lib = Library::load();
            LargeLink link(size);
            const auto resolve_once = [&] {
                return lib.glsrx_gamefile_resolve("game.dat", link.file.data(), link.file.size(), &link.disc, &disc_reader);
            };
            const auto stale = resolve_once();
            if (stale.status != 0) return nlohmann::json(stale.status);
            lib.glsrx_gamefile_free(stale);
            for (int i = 1; i < frees; ++i) lib.glsrx_gamefile_free(resolve_once());
            GameFileResult other{};
            std::thread([&] { other = resolve_once(); }).join();
            volatile std::uint8_t* at = const_cast<std::uint8_t*>(stale.data);
            for (int i = 0; i < 8; ++i) at[i] = 0xEE;
            // Reached only where the write went unreported: whether it landed in the other file.
            return nlohmann::json{{"wrote into the other thread's file", other.data == stale.data}};
        });
        const bool reported = run.stderr_text.find("ERROR: AddressSanitizer: use-after-poison") != std::string::npos ||
                              run.stderr_text.find("ERROR: AddressSanitizer: SEGV") != std::string::npos;
        EXPECT_TRUE(reported) << run.result << "\n" << run.stderr_text;
        EXPECT_TRUE(run.result.is_null()) << run.result;
    }
}
#endif

// A disc whose reader, at its first call, says so and waits until let go: a call in flight.
struct GatedDisc {
    FakeDisc disc;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    static std::uint8_t read(void* context, const char* name, const std::uint8_t** data, std::size_t* len) {
        auto& gated = *static_cast<GatedDisc*>(context);
        {
            std::unique_lock lock(gated.mutex);
            gated.entered = true;
            gated.changed.notify_all();
            gated.changed.wait(lock, [&] { return gated.released; });
        }
        return disc_reader(&gated.disc, name, data, len);
    }
};

// A child forked while another thread's call is in flight (in its disc reader, after the process
// has cut large files into parts on its pool) resolves files of every size, those large enough to
// be cut into parts too, to the bytes its parent got: it makes its own pool's threads, and finds
// none of the library's locks held. ThreadSanitizer ends a child of a process with threads at the
// child's first thread, so its build cannot run this.
TEST(GameFileExport, AChildForkedWithACallInFlightResolvesRightAtEverySize) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child at its first thread";
#else
    const auto run = run_in_child(
        [] {
            const auto& lib = Library::load();
            const std::size_t sizes[] = {std::size_t{20} << 10, std::size_t{1} << 20, std::size_t{17} << 20, std::size_t{24} << 20};
            std::vector<std::unique_ptr<LargeLink>> links;
            std::vector<std::vector<std::uint8_t>> expected;
            for (const std::size_t size : sizes) {
                links.push_back(std::make_unique<LargeLink>(size));
                LargeLink& link = *links.back();
                const auto result = lib.glsrx_gamefile_resolve("game.dat", link.file.data(), link.file.size(), &link.disc, &disc_reader);
                if (result.status != 0) return nlohmann::json{{"failed in the parent", size}};
                expected.emplace_back(result.data, result.data + result.len);
                lib.glsrx_gamefile_free(result);
            }
            GatedDisc gated;
            gated.disc = LargeLink(std::size_t{17} << 20).disc;
            const auto in_flight_file = game_file({"gls:big.dat:model/"});
            std::thread in_flight([&] {
                lib.glsrx_gamefile_free(lib.glsrx_gamefile_resolve("game.dat", in_flight_file.data(), in_flight_file.size(),
                                                                   &gated, &GatedDisc::read));
            });
            {
                std::unique_lock lock(gated.mutex);
                gated.changed.wait(lock, [&] { return gated.entered; });
            }
            const pid_t child = ::fork();
            if (child == 0) {
                bool right = true;
                for (std::size_t i = 0; i < links.size(); ++i) {
                    LargeLink& link = *links[i];
                    const auto result = lib.glsrx_gamefile_resolve("game.dat", link.file.data(), link.file.size(), &link.disc, &disc_reader);
                    right = right && result.status == 0 && result.len == expected[i].size() &&
                            std::equal(expected[i].begin(), expected[i].end(), result.data);
                    lib.glsrx_gamefile_free(result);
                }
                ::_exit(right ? 0 : 1);
            }
            {
                const std::lock_guard lock(gated.mutex);
                gated.released = true;
                gated.changed.notify_all();
            }
            in_flight.join();
            if (child < 0) return nlohmann::json{{"child", "not made"}};
            const std::optional<bool> exited_well = child_exited_well(child, std::chrono::minutes(2));
            return nlohmann::json{{"child", !exited_well ? "hung" : *exited_well ? "right" : "wrong"}};
        },
        std::chrono::minutes(4));
    ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.stderr_text;
    EXPECT_EQ(run.result, (nlohmann::json{{"child", "right"}})) << run.stderr_text;
#endif
}

// The file `path`, mapped and read in whole; never unmapped.
std::pair<const std::uint8_t*, std::size_t> map_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {nullptr, 0};
    const auto len = static_cast<std::size_t>(st.st_size);
    void* const data = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    return {data == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(data), data == MAP_FAILED ? 0 : len};
}

long thread_minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Once a call has mapped what it needs, the calls after it on the same thread map nothing afresh:
// each page a call faults in costs more than its work on a virtual machine. Counted as the calling
// thread's minor faults per call (the median of the warm calls), for a 0.3 MB game file, whose
// small arrays would churn the heap's top; a 2 MB file while another thread resolves a 30 MB one
// in turns with it; a link to the whole of a 10 MB disc file, alone and after another thread left
// the arrays of a larger file; one thread stepping through files of 1 to 24 MB and back down; and
// files of 15 and 30 MB, whose arrays together exceed 32 MiB. Each row is a test of its own. The
// files are mapped from disc, and written by another process: freeing vectors of megabytes would
// raise glibc's thresholds in the process that measures and hide what the library does to the
// heap.

// When another thread resolves its game file: between the measured calls, or once before them.
enum class Other { None, InTurns, OnceBefore };
struct WarmRow {
    const char* name;
    const char* game;
    Other other;
    const char* other_game;
    std::vector<const char*> steps_before = {};  // files the measuring thread resolves first, twice each
};
void PrintTo(const WarmRow& row, std::ostream* out) { *out << row.name; }

const std::vector<const char*> kUpAndDown{"g1.dat", "g2.dat", "g4.dat", "g8.dat", "g16.dat", "g24.dat", "g16.dat", "g8.dat"};

std::vector<const char*> up_and_down_to(const char* last) {
    std::vector<const char*> steps = kUpAndDown;
    steps.push_back(last);
    return steps;
}

// Without the rules a warm call faults in 39 pages (0.3 MB), 1,141 (2 MB beside 30 MB), 171
// (4.2 MB beside 12.5 MB), 407 (the whole disc file) and 1,069 (the same after 12.5 MB); with what
// is kept capped at 32 MiB, 2,170 (15 MB) and 3,795 (30 MB) under AddressSanitizer.
const WarmRow kWarmRows[] = {
    {"Small", "g0.3.dat", Other::None, nullptr},
    {"TwoMBWhileAnotherThreadResolves30MBInTurns", "g2.dat", Other::InTurns, "g30.dat"},
    // Two sets of arrays that fit a bound of 32 MiB only when the parse's table of struct starts
    // borrows the storage of the file the call writes later.
    {"FourMBWhileAnotherThreadResolves12MBInTurns", "g4.2.dat", Other::InTurns, "g12.5.dat"},
    {"LinkToAWhole10MBDiscFile", "link.dat", Other::None, nullptr},
    {"TheSameAfterAnotherThreadResolved12MB", "link.dat", Other::OnceBefore, "g12.5.dat"},
    // Files of several sizes in a row on one thread: the larger arrays serve the smaller files and
    // the arrays of each size stay while they are used.
    {"FourMBSteppingDownFrom24MB", "g4.dat", Other::None, nullptr, kUpAndDown},
    {"TwoMBSteppingDownFrom24MB", "g2.dat", Other::None, nullptr, up_and_down_to("g4.dat")},
    // Files whose arrays together exceed 32 MiB.
    {"FifteenMB", "g15.dat", Other::None, nullptr},
    {"ThirtyMB", "g30.dat", Other::None, nullptr},
};

// The files a row reads, written into `folder` by a child process: gN.dat is a game file of N MB
// linking the root of small.dat; link.dat links the root of big.dat, 100,000 structs of 100 bytes.
void write_files_of(const WarmRow& row, const std::string& folder) {
    std::vector<const char*> names = row.steps_before;
    names.push_back(row.game);
    if (row.other_game != nullptr) names.push_back(row.other_game);
    const auto written = run_in_child(
        [&] {
            const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
                std::ofstream(folder + "/" + name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            };
            write("small.dat", hsd::testing::chain_of_structs(10, ""));
            write("big.dat", hsd::testing::chain_of_structs(100'000, ""));
            for (const std::string name : std::set<std::string>(names.begin(), names.end())) {
                if (name == "link.dat") {
                    write(name, hsd::testing::chain_of_structs(10, "gls:big.dat:all/"));
                } else {
                    const double mb = std::stod(name.substr(1));
                    write(name, hsd::testing::chain_of_structs(static_cast<std::size_t>(mb * 10'000), "gls:small.dat:all/"));
                }
            }
            return nlohmann::json(true);
        },
        std::chrono::minutes(4));
    ASSERT_EQ(written.result, true) << written.stderr_text;
}

class AWarmCallMapsNoFreshPages : public ::testing::TestWithParam<WarmRow> {};

TEST_P(AWarmCallMapsNoFreshPages, Row) {
    const WarmRow& row = GetParam();
    const TempDir folder;
    write_files_of(row, folder.path());
    // The room is for the sanitizers' allocators, which hand out fresh memory for the call's small
    // blocks while the freed ones wait in quarantine (about 30 pages a call).
#if defined(GLISSO_ADDRESS_SANITIZER) || defined(__SANITIZE_THREAD__)
    constexpr long kMostFreshPages = 64;
#else
    constexpr long kMostFreshPages = 8;
#endif
    const auto run = run_in_child(
        [&] {
            constexpr int kCalls = 8;
            const auto& lib = Library::load();
            FakeDisc disc;
            FakeDisc other_disc;
            for (FakeDisc* d : {&disc, &other_disc}) {
                for (const char* name : {"small.dat", "big.dat"})
                    d->mapped[name] = map_whole_file(folder.path() + "/" + name);
                d->reads.reserve(8 * kCalls);
            }
            const auto game = map_whole_file(folder.path() + "/" + row.game);
            const auto other_game = row.other_game ? map_whole_file(folder.path() + "/" + row.other_game)
                                                   : std::pair<const std::uint8_t*, std::size_t>{};
            std::atomic<std::size_t> longest{0};
            const auto call = [&lib, &longest](const std::pair<const std::uint8_t*, std::size_t>& file, FakeDisc& d) {
                const auto result = lib.glsrx_gamefile_resolve("game.dat", file.first, file.second, &d, &disc_reader);
                lib.glsrx_gamefile_free(result);
                longest = std::max(longest.load(), result.len);
                return result.status == 0;
            };
            std::mutex mutex;
            std::condition_variable turn_changed;
            bool my_turn = true;
            bool done = false;
            std::atomic<int> linked{0};
            std::thread other;
            for (const char* step : row.steps_before) {
                const auto file = map_whole_file(folder.path() + "/" + step);
                for (int i = 0; i < 2; ++i) linked += call(file, disc) ? 1 : 0;
            }
            if (row.other == Other::OnceBefore)
                std::thread([&] { linked += call(other_game, other_disc) ? 1 : 0; }).join();
            if (row.other == Other::InTurns)
                other = std::thread([&] {
                    for (std::unique_lock lock(mutex);;) {
                        turn_changed.wait(lock, [&] { return !my_turn || done; });
                        if (done) return;
                        lock.unlock();
                        linked += call(other_game, other_disc) ? 1 : 0;
                        lock.lock();
                        my_turn = true;
                        turn_changed.notify_all();
                    }
                });
            std::array<long, kCalls> faults{};
            for (long& fresh : faults) {
                std::unique_lock lock(mutex);
                turn_changed.wait(lock, [&] { return my_turn; });
                lock.unlock();
                const long before = thread_minor_faults();
                linked += call(game, disc) ? 1 : 0;
                fresh = thread_minor_faults() - before;
                lock.lock();
                my_turn = row.other != Other::InTurns;
                turn_changed.notify_all();
            }
            if (other.joinable()) {
                {
                    std::unique_lock lock(mutex);
                    turn_changed.wait(lock, [&] { return my_turn; });
                    done = true;
                    turn_changed.notify_all();
                }
                other.join();
            }
            const std::vector<long> warm(faults.begin() + 1, faults.end());
            const int other_calls = (row.other == Other::InTurns ? kCalls : row.other == Other::OnceBefore ? 1 : 0) +
                                    2 * static_cast<int>(row.steps_before.size());
            return nlohmann::json{{"linked", linked.load()}, {"calls", kCalls + other_calls},
                                  {"first", faults[0]}, {"warm", warm}, {"longest", longest.load()}};
        },
        std::chrono::minutes(4));
    ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.stderr_text;
    EXPECT_EQ(run.result["linked"], run.result["calls"]);
    std::vector<long> warm = run.result["warm"].get<std::vector<long>>();
    std::sort(warm.begin(), warm.end());
    std::cout << row.name << ": first call " << run.result["first"] << " fresh pages, warm calls " << run.result["warm"] << "\n";
#ifdef GLISSO_ADDRESS_SANITIZER
    // The sanitizer's build holds each freed file back (by bytes, as its own quarantine): the next
    // call writes its file into fresh pages, and its copy of a disc file, which the file given back
    // would have held, too.
    const long held_back = 2 * static_cast<long>(run.result["longest"].get<std::size_t>() / 4096 + 1);
#else
    const long held_back = 0;
#endif
    EXPECT_LE(warm[warm.size() / 2], kMostFreshPages + held_back) << run.result["warm"];
}

INSTANTIATE_TEST_SUITE_P(GameFileExport, AWarmCallMapsNoFreshPages, ::testing::ValuesIn(kWarmRows),
                         [](const ::testing::TestParamInfo<WarmRow>& info) { return std::string(info.param.name); });

// Sixteen threads resolve files of 100 KiB to 3 MiB at once, each freeing half of its results on
// the next thread: every file handed out holds what it should, whichever storage it was written
// into, and nothing is handed out twice while it is out.
TEST(GameFileExport, ResultsOfManyThreadsFreedOnOthersAreRight) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 12;
    const std::size_t sizes[] = {100 << 10, 300 << 10, 1 << 20, 3 << 20};
    const auto& lib = library();
    std::mutex mutex;
    std::vector<std::vector<GameFileResult>> handed_over(kThreads);  // to thread t, to free
    std::set<const std::uint8_t*> out;
    std::atomic<int> right{0};
    std::atomic<int> wrong{0};
    std::latch started(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<LargeLink>> links;  // each its own disc, which records its reads
            for (const std::size_t size : sizes) links.push_back(std::make_unique<LargeLink>(size));
            started.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const std::size_t which = static_cast<std::size_t>(t + round) % links.size();
                LargeLink& link = *links[which];
                const auto result = lib.glsrx_gamefile_resolve("game.dat", link.file.data(), link.file.size(), &link.disc,
                                                               &disc_reader);
                bool ok = result.status == 0 && result.len > sizes[which];
                if (ok) {
                    const std::uint32_t model = 32 + ((std::uint32_t{result.data[40]} << 24) | (std::uint32_t{result.data[41]} << 16) |
                                                      (std::uint32_t{result.data[42]} << 8) | result.data[43]);
                    ok = model + sizes[which] <= result.len &&
                         std::all_of(result.data + model, result.data + model + sizes[which], [](std::uint8_t b) { return b == 0x4D; });
                }
                (ok ? right : wrong)++;
                std::vector<GameFileResult> mine;
                {
                    const std::lock_guard lock(mutex);
                    if (!out.insert(result.data).second) wrong++;
                    if (round % 2 == 0) handed_over[(t + 1) % kThreads].push_back(result);
                    else mine.push_back(result);
                    mine.insert(mine.end(), handed_over[t].begin(), handed_over[t].end());
                    handed_over[t].clear();
                    for (const auto& r : mine) out.erase(r.data);
                }
                for (const auto& r : mine) lib.glsrx_gamefile_free(r);
            }
        });
    for (auto& thread : threads) thread.join();
    for (const auto& results : handed_over)
        for (const auto& r : results) lib.glsrx_gamefile_free(r);
    EXPECT_EQ(right.load(), kThreads * kRounds);
    EXPECT_EQ(wrong.load(), 0);
}

// Memory of 2^32 + 64 bytes, mapped without reserve: only the pages written are ever touched.
class HugeMapping {
public:
    static constexpr std::size_t kLength = (std::size_t{1} << 32) + 64;
    HugeMapping()
        : bytes_(static_cast<std::uint8_t*>(::mmap(nullptr, kLength, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))) {}
    ~HugeMapping() {
        if (bytes_ != MAP_FAILED) ::munmap(bytes_, kLength);
    }
    HugeMapping(const HugeMapping&) = delete;
    HugeMapping& operator=(const HugeMapping&) = delete;
    [[nodiscard]] bool ok() const { return bytes_ != MAP_FAILED; }
    [[nodiscard]] std::uint8_t* bytes() const { return bytes_; }

private:
    std::uint8_t* bytes_;
};

// Lengths past the 32 bits of an archive's size field: a game file is not parseable, a disc file
// is refused before a byte of it is copied.
TEST(GameFileExport, FilesPast32BitsFailCleanly) {
    HugeMapping huge;
    ASSERT_TRUE(huge.ok());
    const auto small = game_file({"gls:huge.dat:model/"});
    std::copy(small.begin(), small.end(), huge.bytes());  // its size word says small.size()

    FakeDisc disc;
    const auto game_call = resolve_bytes("huge_game.dat", huge.bytes(), HugeMapping::kLength, &disc);
    EXPECT_EQ(game_call.result.status, 1u);
    ASSERT_EQ(game_call.lines.size(), 1u);
    EXPECT_EQ(level_and_message(game_call.lines[0]),
              Line("WARN", "huge_game.dat is not a parseable archive, serving it as is: header says the file is " +
                               std::to_string(small.size()) + " bytes but it is 4294967360"));

    disc.mapped["huge.dat"] = {huge.bytes(), HugeMapping::kLength};
    const auto file = game_file({"gls:huge.dat:model/"});
    const auto disc_call = resolve("game.dat", &file, &disc);
    EXPECT_EQ(disc_call.result.status, 2u);
    ASSERT_EQ(disc_call.lines.size(), 1u);
    EXPECT_EQ(level_and_message(disc_call.lines[0]),
              Line("ERROR", "Could not resolve links in game.dat: could not read disc file huge.dat: the file is "
                            "4294967360 bytes, more than an archive can be"));
    EXPECT_EQ(disc.reads, (std::vector<std::string>{"huge.dat", "huge.usd"}));
}

// Whatever fails inside the call by throwing (here the reader, standing in for an allocation that
// fails deep inside the resolver) becomes status 2 with one ERROR line; the emulator goes on.
TEST(GameFileExport, AnAllocationFailureInsideIsStatusTwoWithAnErrorLine) {
    FakeDisc disc;
    disc.throw_bad_alloc = {"pl.dat"};
    const auto file = game_file({"gls:pl.dat:model/"});
    const auto call = resolve("game.dat", &file, &disc);
    EXPECT_EQ(call.result.status, 2u);
    EXPECT_EQ(call.result.data, nullptr);
    ASSERT_EQ(call.lines.size(), 1u);
    EXPECT_EQ(level_and_message(call.lines[0]), Line("ERROR", "Could not resolve links in game.dat: std::bad_alloc"));
}

// The peak resident size of this process so far, in bytes (VmHWM).
std::uint64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// 300 links to one 16 MiB struct of the disc ask for 4.8 GB of copies: the call stops once the
// copies' bytes have used up its work budget, long before the 4 GiB output limit, and the
// emulator's memory grows by a fraction of what the copies would take.
TEST(GameFileExport, ManyLinksToOneLargeStructAreRefusedEarly) {
    const auto run = run_in_child(
        [] {
            const auto& lib = Library::load();
            start_logging(lib);
            FakeDisc disc;
            ArchiveBuilder big;
            big.root(big.add(std::vector<std::uint8_t>(std::size_t{16} << 20, 0x42)), "big");
            disc.files["big.dat"] = big.build();
            const auto file = game_file(std::vector<std::string>(300, "gls:big.dat:big/"));
            const std::uint64_t before = peak_resident_bytes();
            const auto started = std::chrono::steady_clock::now();
            const auto result = lib.glsrx_gamefile_resolve("game.dat", file.data(), file.size(), &disc, &disc_reader);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   started).count();
            const std::uint64_t grown = peak_resident_bytes() - before;
            lib.glsrx_gamefile_free(result);
            return nlohmann::json{{"status", result.status}, {"ms", ms}, {"grown", grown}, {"reads", disc.reads}};
        },
        std::chrono::minutes(5));
    ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.stderr_text;
    const auto& r = run.result;
    std::cout << "300 links to one 16 MiB struct: " << r["ms"] << " ms, peak memory grew by "
              << r["grown"].get<std::uint64_t>() / (1 << 20) << " MiB\n";
    EXPECT_EQ(r["status"], 2u);
    EXPECT_EQ(r["reads"], nlohmann::json({"big.dat"}));
    // The budget lets about 256 MiB of copies through; the copies asked for would be 4.8 GB, and
    // the output limit alone would stop them only at 4 GiB. ThreadSanitizer keeps about twice
    // what the program touches beside it as its shadow, resident too.
#if defined(__SANITIZE_THREAD__)
    constexpr std::uint64_t kMostGrowth = std::uint64_t{3 * 1536} << 20;
#else
    constexpr std::uint64_t kMostGrowth = std::uint64_t{1536} << 20;
#endif
    EXPECT_LT(r["grown"].get<std::uint64_t>(), kMostGrowth);
    std::vector<Line> lines;
    for (const auto& record : run.logs) lines.push_back(level_and_message(without_time(record.line)));
    EXPECT_EQ(lines, std::vector<Line>({{"ERROR", "Could not resolve links in game.dat: resolving the links would visit "
                                                  "more than 8388608 structs and pointers (or copy and hash more than "
                                                  "268435456 bytes)"}}));
}

TEST(GameFileExport, FileNameThatIsNotUtf8EndsTheProcess) {
    const auto run = run_in_child([] {
        const auto& lib = Library::load();
        start_logging(lib);
        const auto file = game_file({"gls:pl.dat:model/"});
        (void)lib.glsrx_gamefile_resolve("bad\xFF.dat", file.data(), file.size(), nullptr, nullptr);
        return nlohmann::json(true);
    });
    EXPECT_EQ(run.signal, SIGABRT);
    EXPECT_NE(run.stderr_text.find("Unable to bridge necessary type, panicing"), std::string::npos) << run.stderr_text;
    ASSERT_EQ(run.logs.size(), 1u);
    EXPECT_NE(run.logs[0].line.find("[glsrx_gamefile_resolve] Failed to bridge file_name, will panic"), std::string::npos);
}

}  // namespace
}  // namespace fakehost
