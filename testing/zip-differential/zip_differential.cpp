// The differential fuzzer of the launcher's ZIP reader: archives from a grammar of every field
// that unzip, Python's zipfile, bsdtar (from the file and from a pipe) and 7-Zip look at, and real
// tools' archives mutated, each unpacked by the launcher's extract_zip and, where it accepts one,
// by the five readers. Every archive we accept that a reader unpacks to another tree (names, types,
// bytes, and of every file the permissions the launcher applies: its owner's read, write and
// execute bits), beyond a fixed renaming of names, or fails on, is a difference, as is an entry whose
// bytes, read one by one as zipfile and as streaming readers read them, are not what we wrote (a
// folder's: none). Each is kept in the output folder with a one-line reason.
//
//   zip_differential [--seed N] [--count N | --seconds N] [--jobs N] [--out DIR] [--seeds DIR]
//   zip_differential --check ARCHIVE...   (one line per archive: our refusal, same, or the difference)
//   zip_differential --seed N --count N --write DIR [--seeds DIR]   (the archives only, for --check
//                                          by another build: its verdicts must be the same)
// With --more-readers first, Go's and Java's readers read each archive too, where they were built.
//
// Archive i of a seed is the same on every run and with any number of jobs. Exits 1 when a
// difference was found, 2 on a usage error.

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "launcher/src/install/zip_central.h"
#include "launcher/src/install/zip_extract.h"
#include "launcher/src/install/zip_names.h"
#include "launcher/src/install/zip_readers.h"
#include "testing/zip-differential/archive_grammar.h"
#include "testing/zip-differential/more_readers.h"
#include "testing/zip-differential/reader_server.h"

namespace {

using namespace launcher::installer;
using namespace launcher::installer::testing;
using Clock = std::chrono::steady_clock;

struct Options {
    std::uint64_t seed = 1;
    std::uint64_t count = 0;  // 0: until `seconds` have passed
    double seconds = 0;
    unsigned jobs = 2;
    fs::path out = "zip-differences";
    fs::path seeds;
    fs::path write;  // when set, each archive is only written there (SEED-INDEX.zip), not judged
};

// A sentinel mode: a reader's mode of this file is a listed way of its own (below), not compared.
constexpr unsigned kModeNotCompared = 0xffff;
// The permission bits the launcher applies, all of them: the owner's (group and others get the
// owner's read and execute bits from the launcher, whatever the archive says).
constexpr unsigned kAppliedBits = 0700;

// Python's zipfile as a child that stays up (zipfile_server.py), one per worker.
class ZipfileServer : public ReaderServer {
public:
    ZipfileServer() : ReaderServer({"/usr/bin/python3", GLISSO_SOURCE_DIR + "/testing/zip-differential/zipfile_server.py"}) {}
};

OtherReading zipfile_server_reading(ZipfileServer& server, const fs::path& archive, const fs::path& into) {
    return served_reading(server, archive, into);
}

std::optional<std::vector<std::string>> zipfile_server_names(ZipfileServer& server, const fs::path& archive) {
    const auto answer = server.ask({{"op", "list"}, {"archive", archive.string()}});
    if (!answer || !answer->value("ok", false)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& hex : (*answer)["names"]) names.push_back(from_hex(hex.get<std::string>()));
    return names;
}

// How each entry's bytes differ from ours, as zipfile reads them by the declared size and as a
// reader that goes by the stream takes them (unar, Perl's Archive::Zip and Node's unzipper write
// every entry's bytes, a folder's as a file in its place): a folder holds none, a file what we
// wrote. Nothing when they agree.
std::optional<std::string> entry_bytes_difference(ZipfileServer& server, const fs::path& archive,
                                                  const std::vector<CentralEntry>& entries) {
    const auto answer = server.ask({{"op", "entries"}, {"archive", archive.string()}});
    if (!answer || !answer->value("ok", false))
        return "zipfile cannot read the entries: " + (answer ? answer->value("output", "") : std::string("no answer"));
    const auto& read = (*answer)["entries"];
    if (read.size() != entries.size())
        return "zipfile reads " + std::to_string(read.size()) + " entries of " + std::to_string(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CentralEntry& e = entries[i];
        const long long ours = names_folder(e.name) ? 0 : static_cast<long long>(e.size);
        const long long by_size = read[i][1].get<long long>(), by_stream = read[i][2].get<long long>();
        if (by_size != ours)
            return "zipfile reads " + shown_name(e.name) + " as " + std::to_string(by_size) + " bytes, ours " + std::to_string(ours);
        if (by_stream != ours)
            return "the stream of " + shown_name(e.name) + " gives " + std::to_string(by_stream) + " bytes, ours " +
                   std::to_string(ours);
    }
    return std::nullopt;
}

// The names a reader gives, where it may rename them: zipfile's through its server, the others' as
// zip_readers.h lists them.
std::optional<std::vector<std::string>> names_of(const std::string& reader, const fs::path& archive,
                                                ZipfileServer& zipfile) {
    if (reader == "zipfile") return zipfile_server_names(zipfile, archive);
    return names_read_by(reader, archive);
}

// The entries in the order a reader lists them: bsdtar (from the file too) goes by the local
// headers' order, the others by the directory's.
std::vector<CentralEntry> listed_order(std::vector<CentralEntry> entries, const std::string& reader) {
    if (reader == "bsdtar" || reader == "bsdtar from a pipe")
        std::stable_sort(entries.begin(), entries.end(),
                         [](const CentralEntry& a, const CentralEntry& b) { return a.local_offset < b.local_offset; });
    return entries;
}

bool renames(const std::string& reader) {
    return reader == "unzip" || reader == "zipfile" || reader == "bsdtar" || reader == "bsdtar from a pipe";
}

// What a reader gets wrong in a way of its own, on every archive of a kind, which is no other
// reading of the archive: listed, never counted.
//  - bsdtar from a pipe sees no directory, so no attributes: every file gets its default mode.
//  - zipfile applies no modes at all.
//  - 7-Zip takes a mode only with its file type and writes a file whose mode has none with its
//    default. Python's writestr records 0600 so (and build scripts 0755), and its archives must
//    install: such a mode is no refusal, only not compared with 7-Zip's.
bool compares_modes(const std::string& reader) { return reader != "zipfile" && reader != "bsdtar from a pipe"; }

std::string first_line(const std::string& text) {
    std::string line;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        line = text.substr(at, end - at);
        if (line.find_first_not_of(' ') != std::string::npos) break;
    }
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return line.empty() ? "(no message)" : line.substr(0, 160);
}

std::string shown(const std::string& path) { return shown_name(path); }

// How a reader's tree differs from ours, or nothing.
std::optional<std::string> tree_difference(const Tree& ours, const Tree& theirs, const std::string& reader) {
    for (const auto& [path, node] : ours) {
        const auto found = theirs.find(path);
        if (found == theirs.end()) return "no " + shown(path);
        const Node& other = found->second;
        if (other.type != node.type) return shown(path) + " is '" + other.type + "', ours '" + node.type + "'";
        if (other.content != node.content)
            return shown(path) + " holds " + std::to_string(other.content.size()) + " other bytes (ours " +
                   std::to_string(node.content.size()) + ")";
        if (node.type == 'f' && node.mode != kModeNotCompared && compares_modes(reader) &&
            (other.mode & kAppliedBits) != (node.mode & kAppliedBits)) {
            char modes[64];
            std::snprintf(modes, sizeof modes, " has mode %04o, ours %04o", other.mode, node.mode);
            return shown(path) + modes;
        }
    }
    for (const auto& [path, node] : theirs)
        if (!ours.contains(path)) return "also " + shown(path) + (node.type == 'd' ? "/" : "");
    return std::nullopt;
}

bool typeless_mode(const CentralEntry& e) {
    const unsigned mode = e.external_attributes >> 16;
    return mode != 0 && (mode & S_IFMT) == 0;
}

// The launcher's tree, for 7-Zip with the files whose mode has no file type marked: every other
// file's mode is compared, whether the archive records one or not.
Tree marked(Tree ours, const std::vector<CentralEntry>& entries, const std::string& reader) {
    if (reader != "7z") return ours;
    for (const auto& e : entries) {
        if (!typeless_mode(e)) continue;
        if (auto path = enclosed_path(e.name)) {
            const auto found = ours.find(path->generic_string());
            if (found != ours.end() && found->second.type == 'f') found->second.mode = kModeNotCompared;
        }
    }
    return ours;
}

bool has_dotdot_part(std::string_view name) {
    for (std::size_t at = 0;;) {
        const std::size_t end = name.find_first_of("/\\", at);
        if (name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == "..") return true;
        if (end == std::string_view::npos) return false;
        at = end + 1;
    }
}

// Set by SIGINT or SIGTERM: the workers finish the archive in hand and the figures are printed.
std::atomic<bool> stopping{false};
extern "C" void stop_on_signal(int) { stopping = true; }

// Whether the readers of the long run beyond the five (more_readers.h) read every archive too.
bool with_more_readers = false;

struct Outcome {
    bool accepted = false;
    bool dotdot = false;     // accepted, not compared: a name goes up a folder

    std::string refusal;     // our error, when not accepted
    std::string difference;  // empty: none
};

Outcome try_archive(const fs::path& dir, const std::string& bytes, ZipfileServer& zipfile) {
    Outcome outcome;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path archive = dir / "a.zip";
    write_file(archive, bytes);
    if (auto extracted = extract_zip(archive, dir / "ours"); !extracted) {
        outcome.refusal = extracted.error().text();
        return outcome;
    }
    outcome.accepted = true;
    common::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const auto entries = read_archive(fd.get());
    if (!entries) {
        outcome.difference = "ours: unpacked, then refused on a second reading: " + entries.error().text();
        return outcome;
    }
    // At a ".." part the launcher goes up a folder, as its rules say ("a/../b" is written as b);
    // unzip, zipfile and 7-Zip drop the part and bsdtar refuses the name. Known and listed: such
    // an archive is counted, not compared.
    if (std::any_of(entries->begin(), entries->end(), [](const CentralEntry& e) { return has_dotdot_part(e.name); })) {
        outcome.dotdot = true;
        return outcome;
    }
    const Tree unpacked = snapshot(dir / "ours");
    const bool renamed_by_some =
        std::any_of(entries->begin(), entries->end(), [](const CentralEntry& e) { return !read_alike(e.name); });

    std::vector<std::pair<std::string, std::function<OtherReading()>>> readers = {
        {"unzip", [&] { return unzip_reading(archive, dir / "unzip"); }},
        {"zipfile", [&] { return zipfile_server_reading(zipfile, archive, dir / "zipfile"); }},
        {"bsdtar", [&] { return bsdtar_reading(archive, dir / "bsdtar", false); }},
        {"bsdtar from a pipe", [&] { return bsdtar_reading(archive, dir / "bsdtar-pipe", true); }},
        {"7z", [&] { return sevenzip_reading(archive, dir / "7z"); }},
    };
    if (with_more_readers)
        for (const auto& more : more_readers())
            readers.emplace_back(more.name, [&, into = dir / more.name] { return compared_reading(more, archive, into, unpacked); });
    for (const auto& [reader, read] : readers) {
        const OtherReading reading = read();
        if (!reading.clean) {
            outcome.difference = reader + " fails: " + first_line(reading.output);
            return outcome;
        }
        const Tree ours = marked(unpacked, *entries, reader);
        Tree expected = ours;
        if (renamed_by_some && renames(reader)) {
            const auto theirs = names_of(reader, archive, zipfile);
            if (!theirs) {
                outcome.difference = reader + " cannot list the names";
                return outcome;
            }
            std::string why;
            auto tree = renamed(ours, listed_order(*entries, reader), *theirs, why);
            if (!tree) {
                outcome.difference = reader + " renames: " + why;
                return outcome;
            }
            expected = std::move(*tree);
        }
        if (auto difference = tree_difference(expected, reading.tree, reader)) {
            outcome.difference = reader + ": " + *difference;
            return outcome;
        }
    }
    if (auto difference = entry_bytes_difference(zipfile, archive, *entries)) outcome.difference = "entry by entry: " + *difference;
    return outcome;
}

// Archive `index` of the seed: generated from the grammar (sound, or with crafted changes), a real
// tool's archive mutated, or either with a few bytes changed.
std::pair<std::string, std::string> make_archive(std::uint64_t seed, std::uint64_t index,
                                                 const std::vector<zipdiff::Archive>& seeds) {
    zipdiff::Rng rng(seed * 0x9e3779b97f4a7c15ull ^ (index + 1) * 0xbf58476d1ce4e5b9ull);
    const unsigned roll = std::uniform_int_distribution<unsigned>(0, 99)(rng);
    zipdiff::Archive archive;
    if (roll < 35 || seeds.empty()) {
        archive = zipdiff::generate(rng);
    } else if (roll < 55) {
        archive = zipdiff::generate(rng);
        zipdiff::mutate(archive, rng);
    } else {
        archive = seeds[std::uniform_int_distribution<std::size_t>(0, seeds.size() - 1)(rng)];
        archive.what = "seed " + archive.what;
        if (roll < 90) zipdiff::mutate(archive, rng);
    }
    std::string bytes = zipdiff::write(archive);
    if (roll % 10 == 9) {
        zipdiff::mutate_bytes(bytes, rng);
        archive.what += " bytes changed";
    }
    return {bytes, archive.what};
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--seed") o.seed = std::stoull(value);
        else if (key == "--count") o.count = std::stoull(value);
        else if (key == "--seconds") o.seconds = std::stod(value);
        else if (key == "--jobs") o.jobs = static_cast<unsigned>(std::max(1ull, std::stoull(value)));
        else if (key == "--out") o.out = value;
        else if (key == "--seeds") o.seeds = value;
        else if (key == "--write") o.write = value;
        else return std::nullopt;
    }
    if (argc % 2 == 0 || (o.count == 0 && o.seconds <= 0)) return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that stops reading its pipe early is its own failure, not the end of this program.
    ::signal(SIGPIPE, SIG_IGN);
    // Each archive is written, unpacked by six readers and listed by some: in memory rather than on
    // the disk, unless told otherwise (the readers' own temporary files too).
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    if (argc > 1 && std::string_view(argv[1]) == "--more-readers") {
        with_more_readers = true;
        --argc;
        ++argv;
        for (const auto& more : more_readers()) std::fprintf(stderr, "also read by %s\n", more.name.c_str());
    }
    if (argc > 2 && std::string_view(argv[1]) == "--check") {
        ::umask(022);
        const TempDir work;
        ZipfileServer zipfile;
        int status = 0;
        for (int i = 2; i < argc; ++i) {
            const Outcome outcome = try_archive(work / "check", read_file(argv[i]), zipfile);
            std::printf("%s: %s\n", argv[i],
                        !outcome.accepted ? ("refused: " + outcome.refusal).c_str()
                        : outcome.dotdot ? "accepted, not compared: a name has a '..' part"
                        : outcome.difference.empty() ? "same" : outcome.difference.c_str());
            if (!outcome.difference.empty()) status = 1;
        }
        return status;
    }
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--seed N] (--count N | --seconds N) [--jobs N] [--out DIR] [--seeds DIR] [--write DIR]\n", argv[0]);
        return 2;
    }
    const Options o = *options;
    ::umask(022);
    ::signal(SIGINT, stop_on_signal);
    ::signal(SIGTERM, stop_on_signal);
    // No reader of an accepted archive writes a file this large: one that tries is stopped
    // (SIGXFSZ), which counts as its failure, before it fills the disk.
    const rlimit fsize{64 << 20, 64 << 20};
    ::setrlimit(RLIMIT_FSIZE, &fsize);

    std::vector<zipdiff::Archive> seeds;
    if (!o.seeds.empty()) {
        std::vector<fs::path> files;
        for (const auto& f : fs::directory_iterator(o.seeds))
            if (f.path().extension() == ".zip") files.push_back(f.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            auto archive = zipdiff::read(read_file(f));
            if (!archive) {
                std::fprintf(stderr, "seed %s: not read\n", f.c_str());
                return 2;
            }
            archive->what = f.filename().string();
            seeds.push_back(std::move(*archive));
        }
    }
    fs::create_directories(o.out);
    if (!o.write.empty()) fs::create_directories(o.write);
    const TempDir work;

    std::atomic<std::uint64_t> next{0}, tried{0}, accepted{0}, differences{0}, dotdot{0};
    std::mutex report;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < o.jobs; ++w) {
        workers.emplace_back([&, w] {
            const fs::path dir = work / std::to_string(w);
            ZipfileServer zipfile;
            for (;;) {
                if (stopping || (o.count == 0 && Clock::now() > deadline)) return;
                const std::uint64_t index = next++;
                if (o.count != 0 && index >= o.count) return;
                const auto [bytes, what] = make_archive(o.seed, index, seeds);
                if (!o.write.empty()) {
                    write_file(o.write / (std::to_string(o.seed) + "-" + std::to_string(index) + ".zip"), bytes);
                    ++tried;
                    continue;
                }
                const Outcome outcome = try_archive(dir, bytes, zipfile);
                ++tried;
                if (outcome.accepted) ++accepted;
                if (outcome.dotdot) ++dotdot;
                if (outcome.difference.empty()) continue;
                // The first few hundred are kept and shown; the rest only counted.
                if (++differences > 300) continue;
                const std::string stem = std::to_string(o.seed) + "-" + std::to_string(index);
                write_file(o.out / (stem + ".zip"), bytes);
                const std::string line = outcome.difference + " [" + what + "]";
                write_file(o.out / (stem + ".txt"), line + "\n");
                std::lock_guard lock(report);
                std::printf("difference %s: %s\n", stem.c_str(), line.c_str());
                std::fflush(stdout);
            }
        });
    }
    for (auto& t : workers) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("seed %llu: %llu archives tried, %llu accepted (%.0f%%; %llu of them with a '..' part, not compared), "
                "%llu differences, %.1f archives/s\n",
                static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(tried.load()),
                static_cast<unsigned long long>(accepted.load()),
                tried ? 100.0 * static_cast<double>(accepted) / static_cast<double>(tried) : 0.0,
                static_cast<unsigned long long>(dotdot.load()),
                static_cast<unsigned long long>(differences.load()), static_cast<double>(tried) / elapsed);
    return differences ? 1 : 0;
}
