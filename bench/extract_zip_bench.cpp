// extract_zip against Info-ZIP's `unzip -q` on the same archive in the same run: 150 MB in 5,000
// files (deflate; a mix of text-like and incompressible data), each unpacked into a fresh folder.
// The archive is made once per run by Python's zipfile under the system's temporary folder.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "launcher/src/install/zip_extract.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* kMakeArchive = R"(
import random, sys, zipfile
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(4000)]
target, total = 150 * 1000 * 1000, 0
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(5000):
        size = (target - total) // (5000 - i)
        if i % 2:
            data = random.randbytes(size)
        else:
            data = b" ".join(random.choices(words, k=size // 5 + 1))[:size]
        total += len(data)
        info = zipfile.ZipInfo("Sys/%02d/%03d/file-%04d.bin" % (i % 50, i % 7, i), (2024, 1, 1, 0, 0, 0))
        info.create_system, info.external_attr, info.compress_type = 3, 0o100644 << 16, zipfile.ZIP_DEFLATED
        z.writestr(info, data)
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

struct Fixture {
    fs::path dir;
    fs::path archive;
    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "glisso-zip-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        archive = dir / "build.zip";
        if (run({"/usr/bin/python3", "-c", kMakeArchive, archive.string()}) != 0) std::abort();
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Extract>
void unpack_each_time(benchmark::State& state, Extract extract) {
    Fixture& f = fixture();
    fs::path out = f.dir / "out";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        if (!extract(f.archive, out)) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 150'000'000);
    fs::remove_all(out);
}

void BM_ExtractZip(benchmark::State& state) {
    unpack_each_time(state, [](const fs::path& archive, const fs::path& out) {
        return launcher::installer::extract_zip(archive, out).has_value();
    });
}

void BM_UnzipQ(benchmark::State& state) {
    unpack_each_time(state, [](const fs::path& archive, const fs::path& out) {
        return run({"unzip", "-q", "-d", out.string(), archive.string()}) == 0;
    });
}

BENCHMARK(BM_ExtractZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnzipQ)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
