// extract_zip against Info-ZIP's `unzip -q` on the same archive in the same run: 150 MB in 5,000
// files (a mix of text-like and incompressible data), each unpacked into a fresh folder, the two
// tools alternating. Two archives: deflate, and stored as a writer into a pipe stores them (each
// entry with a data descriptor, whose stored data is searched for a planted one). The archives are
// made once per run by Python's zipfile in a temporary folder that the program removes.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "launcher/src/install/fs_steps.h"
#include "launcher/src/install/zip_extract.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* kMakeArchive = R"(
import io, random, sys, zipfile
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(4000)]
target, total = 150 * 1000 * 1000, 0
class Pipe(io.RawIOBase):  # unseekable: every entry gets a data descriptor
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
stored = sys.argv[2] == "stored"
method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
out = open(sys.argv[1], "wb")
with zipfile.ZipFile(Pipe(out) if stored else out, "w", method) as z:
    for i in range(5000):
        size = (target - total) // (5000 - i)
        if i % 2:
            data = random.randbytes(size)
        else:
            data = b" ".join(random.choices(words, k=size // 5 + 1))[:size]
        total += len(data)
        info = zipfile.ZipInfo("Sys/%02d/%03d/file-%04d.bin" % (i % 50, i % 7, i), (2024, 1, 1, 0, 0, 0))
        info.create_system, info.external_attr, info.compress_type = 3, 0o100644 << 16, method
        with z.open(info, "w") as w:
            w.write(data)
)";

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The archives, made once; their folder goes when the program ends.
struct Fixture {
    bench::TempDir dir{"glisso-zip-bench"};
    fs::path deflate = dir / "build.zip";
    fs::path stored = dir / "build-stored.zip";
    Fixture() {
        if (run({"/usr/bin/python3", "-c", kMakeArchive, deflate.string(), "deflate"}) != 0) std::abort();
        if (run({"/usr/bin/python3", "-c", kMakeArchive, stored.string(), "stored"}) != 0) std::abort();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

using Clock = std::chrono::steady_clock;

// Seconds to unpack the archive into an empty folder; negative on failure.
template <class Extract>
double unpack_once(const Fixture& f, const fs::path& archive, Extract extract) {
    const fs::path out = f.dir / "out";
    fs::remove_all(out);
    const auto begin = Clock::now();
    const bool ok = extract(archive, out);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    fs::remove_all(out);
    return ok ? seconds : -1;
}

bool ours(const fs::path& archive, const fs::path& out) {
    return launcher::installer::extract_zip(archive, out).has_value();
}

bool unzip_q(const fs::path& archive, const fs::path& out) {
    return run({"unzip", "-q", "-d", out.string(), archive.string()}) == 0;
}

// Each iteration is one round of `mine` and `reference` on `archive`, in alternating order. The
// iteration time is mine; `ratio` the median of the rounds' mine / reference, reported under the
// two names.
template <class Mine, class Reference>
void alternate(benchmark::State& state, const fs::path& archive, Mine mine_extract, Reference reference_extract,
               const char* mine_name, const char* reference_name) {
    Fixture& f = fixture();
    bench::Pairs pairs;
    for (auto _ : state) {
        double reference = pairs.reference_first() ? unpack_once(f, archive, reference_extract) : 0;
        const double mine = unpack_once(f, archive, mine_extract);
        if (!pairs.reference_first()) reference = unpack_once(f, archive, reference_extract);
        if (mine < 0 || reference < 0) {
            state.SkipWithError("extraction failed");
            return;
        }
        state.SetIterationTime(mine);
        pairs.add(mine * 1000, reference * 1000);
    }
    pairs.report(state, mine_name, reference_name);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 150'000'000);
}

// extract_zip against `unzip -q`. Argument 0: deflate; 1: stored with data descriptors.
void BM_ExtractZipAgainstUnzip(benchmark::State& state) {
    Fixture& f = fixture();
    alternate(state, state.range(0) == 0 ? f.deflate : f.stored, ours, unzip_q, "extract_zip_ms", "unzip_ms");
}
BENCHMARK(BM_ExtractZipAgainstUnzip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::iterations(7));

// What an install's durability costs: the deflate archive unpacked into a fresh folder, then the
// disk of that folder synced (one syncfs, as an install does before launcher.json records it),
// against the same unpack without the sync, alternating (the iteration time is the synced one).
// The sync writes out whatever else is waiting on that
// file system too, as it does in the launcher.
void BM_ExtractZipThenSyncDisk(benchmark::State& state) {
    const auto synced = [](const fs::path& archive, const fs::path& out) {
        return ours(archive, out) && launcher::installer::real_fs_steps().sync_disk(out).has_value();
    };
    alternate(state, fixture().deflate, synced, ours, "synced_ms", "unsynced_ms");
}
BENCHMARK(BM_ExtractZipThenSyncDisk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::iterations(7));

}  // namespace
