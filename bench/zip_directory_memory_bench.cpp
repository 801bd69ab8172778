// Peak memory of extract_zip on archives whose directory is large, against Info-ZIP's unzip on the
// same archive: one of 1,000,000 empty stored entries (a real directory, 1,000,000 files written),
// a 1 GiB sparse file whose end record declares a 1 GiB directory of zeros (refused), and one of
// 16,383 empty entries whose names take 65,535 bytes each (a 2 GiB archive, refused: no file
// system takes such a name). Each run is a child process of its own; its peak resident size comes
// from wait4, less that of a child that does nothing, so the figure is what the extraction itself
// added. The time is the iteration's, ours and unzip's side by side.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "launcher/src/install/zip_extract.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Empty stored entries named by `name_of` (their index), with a ZIP64 end record, written directly
// (Python's zipfile takes minutes for a million entries).
template <class NameOf>
void write_many_entries(const fs::path& path, std::uint64_t count, NameOf name_of) {
    std::ofstream out(path, std::ios::binary);
    std::string directory, chunk;
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string name = name_of(i);
        chunk.clear();
        put(chunk, 0x04034b50, 4), put(chunk, 10, 2), put(chunk, 0, 2), put(chunk, 0, 2), put(chunk, 0, 4);
        put(chunk, 0, 4), put(chunk, 0, 4), put(chunk, 0, 4), put(chunk, name.size(), 2), put(chunk, 0, 2);
        chunk += name;
        out << chunk;
        put(directory, 0x02014b50, 4), put(directory, 0x0314, 2), put(directory, 10, 2), put(directory, 0, 2);
        put(directory, 0, 2), put(directory, 0, 4), put(directory, 0, 4), put(directory, 0, 4), put(directory, 0, 4);
        put(directory, name.size(), 2), put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 2);
        put(directory, 0, 2), put(directory, std::uint64_t{0100644} << 16, 4), put(directory, at, 4);
        directory += name;
        at += chunk.size();
    }
    out << directory;
    std::string tail;
    const std::uint64_t end64_at = at + directory.size();
    put(tail, 0x06064b50, 4), put(tail, 44, 8), put(tail, 45, 2), put(tail, 45, 2), put(tail, 0, 4), put(tail, 0, 4);
    put(tail, count, 8), put(tail, count, 8), put(tail, directory.size(), 8), put(tail, at, 8);
    put(tail, 0x07064b50, 4), put(tail, 0, 4), put(tail, end64_at, 8), put(tail, 1, 4);
    put(tail, 0x06054b50, 4), put(tail, 0, 2), put(tail, 0, 2), put(tail, 0xffff, 2), put(tail, 0xffff, 2);
    put(tail, directory.size(), 4), put(tail, at, 4), put(tail, 0, 2);
    out << tail;
}

// A sparse file of 1 GiB whose last 22 bytes are an end record declaring everything before it as
// the directory (16,000,000 entries' worth of zeros).
void write_declared_directory(const fs::path& path) {
    constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
    const std::uint64_t directory = kSize - 22;
    std::string end;
    put(end, 0x06054b50, 4), put(end, 0, 2), put(end, 0, 2), put(end, 0xffff, 2), put(end, 0xffff, 2);
    put(end, directory, 4), put(end, 0, 4), put(end, 0, 2);
    { std::ofstream out(path, std::ios::binary); }
    fs::resize_file(path, directory);
    std::ofstream(path, std::ios::binary | std::ios::app) << end;
}

struct Fixture {
    bench::TempDir dir{"glisso-zip-memory-bench"};
    fs::path many = dir / "many.zip";
    fs::path declared = dir / "declared.zip";
    fs::path long_names = dir / "long-names.zip";
    Fixture() {
        write_many_entries(many, bench::input<std::uint64_t>(1'000'000, 10'000), [](std::uint64_t i) { return fmt::format("d/{:03}/{:07}", i / 10000, i); });
        write_declared_directory(declared);
        // Names of 65,535 bytes: folders of 255 bytes and the entry's number last.
        write_many_entries(long_names, bench::input<std::uint64_t>(16'383, 100), [](std::uint64_t i) {
            std::string name;
            while (name.size() + 256 + 8 <= 65'535) name += std::string(255, 'd') + "/";
            name += fmt::format("{:08}", i);
            return name + std::string(65'535 - name.size(), 'n');
        });
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The peak resident size in KiB of a child that runs `body` (a forked copy of this process).
template <class Body>
long child_peak_kib(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return usage.ru_maxrss;
}

// The peak resident size in KiB of a program, as /usr/bin/time reports it: a process spawned from
// this one would count this one's pages until its exec.
long program_peak_kib(const fs::path& report, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", report.string()});
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The figure is the report's last line (a failed command's status comes before it).
    std::ifstream in(report);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last.empty() ? -1 : std::stol(last);
}

void measure(benchmark::State& state, const fs::path& archive) {
    const fs::path out = fixture().dir / "out";
    const long baseline = child_peak_kib([] {});
    long ours = 0, unzip = 0;
    double ours_s = 0, unzip_s = 0;
    const auto seconds_since = [](std::chrono::steady_clock::time_point begin) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    for (auto _ : state) {
        fs::remove_all(out);
        auto begin = std::chrono::steady_clock::now();
        ours = child_peak_kib([&] { (void)launcher::installer::extract_zip(archive, out); }) - baseline;
        ours_s = seconds_since(begin);
        fs::remove_all(out);
        begin = std::chrono::steady_clock::now();
        unzip = program_peak_kib(fixture().dir / "unzip-peak", {"unzip", "-q", "-d", out.string(), archive.string()});
        unzip_s = seconds_since(begin);
        fs::remove_all(out);
    }
    state.counters["extract_zip_peak_MB"] = static_cast<double>(ours) / 1024;
    state.counters["unzip_peak_MB"] = static_cast<double>(unzip) / 1024;
    state.counters["extract_zip_s"] = ours_s;
    state.counters["unzip_s"] = unzip_s;
}

void BM_MillionEmptyEntries(benchmark::State& state) { measure(state, fixture().many); }
BENCHMARK(BM_MillionEmptyEntries)->Unit(benchmark::kSecond)->Iterations(bench::iterations(1));

void BM_DeclaredGibDirectory(benchmark::State& state) { measure(state, fixture().declared); }
BENCHMARK(BM_DeclaredGibDirectory)->Unit(benchmark::kSecond)->Iterations(bench::iterations(1));

void BM_LongNames(benchmark::State& state) { measure(state, fixture().long_names); }
BENCHMARK(BM_LongNames)->Unit(benchmark::kSecond)->Iterations(bench::iterations(1));

}  // namespace
