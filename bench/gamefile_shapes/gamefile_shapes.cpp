// Shapes of game-file calls, fixed and drawn from a seed (bench/gamefile_shapes/shapes.h), run in
// gamefile_host (a process that only calls the two exports) for two or more builds of the library
// side by side: each shape runs in a fresh process per library and round, the libraries' order
// turning by one every round. It prints a table: per shape and library a warm cycle's time (the
// sum of its steps' medians over every cycle but the first, those after a gap too; the range over
// the rounds) and the mean fresh pages (minor faults) of those calls; the mean time and fresh
// pages of the calls right after a gap, on their own; the peak memory (VmHWM); and the anonymous
// memory the OS cannot take without asking (RssAnon less LazyFree) at the end and after idling
// longer than kept arrays are meant to stay. Per step (a call of the cycle) its median in time and
// fresh pages, for the fixed shapes every step, for the others those slower than the first
// library's by more than a tenth or mapping fresh pages where it mapped none. A shape of one step
// has that step's row alone. A run whose call gave wrong bytes, or whose forked child hung or
// gave wrong bytes, is "failed" with the cause on stderr. A benchmark: it reports, nothing fails
// on a figure.
//
//   gamefile_shapes [OPTIONS] LIBRARY...
//
// A LIBRARY is NAME=PATH of a libglisso_extensions.so, or "this" for the build's own. The first
// one is the one the others are compared with. Options:
//   --reference NAME=PATH  the library the others are compared with, wherever it is given
//   --seed N         draws the generated shapes (default 1)
//   --shapes N       generated shapes (default 12)
//   --rounds N       rounds (default 3)
//   --pause S        seconds of the idle pause at each shape's end (default 10: well past the few
//                    seconds an unused kept array stays resident)
//   --idle-rounds N  rounds that end each shape with the pause (default: every round)
//   --largest MB     the largest file a generated shape resolves (default 100)
//   --threads N      the most threads a generated shape calls on (default 64)
//   --long-gaps N    generated shapes that idle once for 20 s to a minute (default 2)
//   --gap-scale X    every gap between cycles times X (default 1), for a quick look
//   --only A,B       only these shapes (F1, P3, G07, ...)
//   --no-fixed       only the generated shapes
//   --steps          every step of every shape, not only those slower than the first library's
//   --files DIR      writes the files there and keeps them for the next run (default: a
//                    temporary folder, removed at the end)
//   --list           prints the shapes and what they run, and runs nothing

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/gamefile_host/run_host.h"
#include "bench/gamefile_shapes/shapes.h"
#include "hsd/testing/archive_builder.h"

namespace gamefile_shapes {
namespace {

struct Library {
    std::string name;
    std::string path;
};

struct Options {
    std::uint64_t seed = 1;
    int shapes = 12;
    int rounds = 3;
    double pause = 10;
    std::optional<int> idle_rounds;
    double largest_mb = 100;
    int threads = 64;
    int long_gaps = 2;
    double gap_scale = 1;
    std::vector<std::string> only;
    bool fixed = true;
    bool every_step = false;
    std::string files;
    bool list = false;
    std::vector<Library> libraries;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "gamefile_shapes: %s\nusage: gamefile_shapes [OPTIONS] NAME=LIBRARY|this ... (see the top of %s)\n",
                 problem.c_str(), __FILE__);
    std::exit(2);
}

Options options_of(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--seed") options.seed = std::stoull(value());
        else if (arg == "--shapes") options.shapes = std::stoi(value());
        else if (arg == "--rounds") options.rounds = std::max(1, std::stoi(value()));
        else if (arg == "--pause") options.pause = std::stod(value());
        else if (arg == "--idle-rounds") options.idle_rounds = std::stoi(value());
        else if (arg == "--largest") options.largest_mb = std::stod(value());
        else if (arg == "--threads") options.threads = std::clamp(std::stoi(value()), 2, 64);
        else if (arg == "--long-gaps") options.long_gaps = std::stoi(value());
        else if (arg == "--gap-scale") options.gap_scale = std::stod(value());
        else if (arg == "--only") {
            std::istringstream names(value());
            for (std::string name; std::getline(names, name, ',');) options.only.push_back(name);
        } else if (arg == "--no-fixed") options.fixed = false;
        else if (arg == "--steps") options.every_step = true;
        else if (arg == "--files") options.files = value();
        else if (arg == "--list") options.list = true;
        else if (arg == "--reference") {
            const std::string library = value();
            const auto equals = library.find('=');
            if (equals == std::string::npos) usage("--reference needs NAME=PATH");
            options.libraries.insert(options.libraries.begin(), {library.substr(0, equals), library.substr(equals + 1)});
        } else if (arg == "this") options.libraries.push_back({"this", GLISSO_EXTENSIONS_PATH});
        else if (const auto equals = arg.find('='); equals != std::string::npos && arg[0] != '-')
            options.libraries.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
        else usage("unknown argument " + arg);
    }
    if (options.libraries.empty() && !options.list) usage("no library given");
    return options;
}

// --- the files -------------------------------------------------------------------------------

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    if (std::filesystem::exists(path)) return;  // a name stands for its content
    const std::filesystem::path partial = path.string() + ".partial";
    std::ofstream(partial, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::rename(partial, path);
}

void write_files(const std::filesystem::path& folder, const std::vector<Shape>& shapes) {
    std::filesystem::create_directories(folder);
    for (const Shape& shape : shapes)
        for (const FileSpec& file : files_of(shape)) {
            std::vector<std::uint8_t> bytes = hsd::testing::chain_of_structs(game_structs_of(file), links_of(file));
            if (file.kind == FileKind::Broken) {
                // The pointer of the struct before the last points past the data.
                constexpr std::size_t kHeader = 32;
                hsd::testing::set_be32(bytes, kHeader + (game_structs_of(file) - 2) * 100, 0x7FFFFFF0);
            }
            write_file(folder / file_name(file), bytes);
            for (const DiscFile& disc : disc_files_of(file)) write_file(folder / disc.name, hsd::testing::chain_of_structs(disc.structs));
        }
}

// --- one run ---------------------------------------------------------------------------------

struct Run {
    bool ok = false;
    std::string problem;
    std::vector<double> ms;      // per call, in sequence order
    std::vector<double> faults;  // per call
    std::vector<double> gaps;    // per call: seconds idled right before it
    std::vector<double> held_mb;  // per memory reading: anonymous, less what is lazily freed
    double peak_mb = 0;
};

// Runs `sequence` in gamefile_host with `library`.
Run run_host(const Library& library, const std::filesystem::path& folder, const std::filesystem::path& sequence) {
    Run run;
    const std::optional<std::string> text = gamefile_host::run_host({library.path, folder.string(), "--sequence", sequence.string()});
    if (!text) {
        run.problem = "the host failed";
        return run;
    }
    std::istringstream lines(*text);
    bool all_right = true;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        std::size_t index = 0;
        if (word == "call") {
            double ms = 0;
            double faults = 0;
            int right = 0;
            double gap = 0;
            words >> index >> ms >> faults >> right >> gap;
            run.ms.push_back(ms);
            run.faults.push_back(faults);
            run.gaps.push_back(gap);
            if (right != 1 && all_right) run.problem = "call " + std::to_string(index) + " gave wrong bytes";
            all_right = all_right && right == 1;
        } else if (word == "fork") {
            std::string outcome;
            words >> index >> outcome;
            if (outcome != "ok" && all_right) run.problem = "the child of fork " + std::to_string(index) + ": " + outcome;
            all_right = all_right && outcome == "ok";
        } else if (word == "memory") {
            double anon = 0;
            double lazy = 0;
            words >> index >> anon >> lazy;
            run.held_mb.push_back(anon - lazy);
        } else if (line.rfind("peak_MB=", 0) == 0) {
            run.peak_mb = std::stod(line.substr(8));
        }
    }
    run.ok = all_right;
    return run;
}

// --- figures ---------------------------------------------------------------------------------

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// One run's figures: per step the median over every cycle but the first, for the shape the sum
// of those medians (a warm cycle) and the mean fresh pages of all those calls; the mean time and
// fresh pages of the calls right after a gap of half a second or more.
struct Figures {
    std::vector<double> step_ms;
    std::vector<double> step_faults;
    double cycle_ms = 0;
    double faults_per_call = 0;
    std::optional<double> after_gap_ms;
    std::optional<double> after_gap_faults;
    std::vector<double> held_mb;
    double peak_mb = 0;
};

Figures figures_of(const Shape& shape, const Run& run) {
    std::size_t before = 0;
    for (const Event& event : shape.before) before += event.kind == Event::Kind::End ? 0 : 1;
    const std::size_t steps = shape.step_labels.size();
    std::vector<std::vector<double>> ms(steps);
    std::vector<std::vector<double>> faults(steps);
    double all_faults = 0;
    std::size_t warm_calls = 0;
    double gap_ms = 0;
    double gap_faults = 0;
    std::size_t gap_calls = 0;
    for (int cycle = 1; cycle < shape.cycles; ++cycle) {
        for (std::size_t step = 0; step < steps; ++step) {
            const std::size_t call = before + static_cast<std::size_t>(cycle) * steps + step;
            if (call >= run.ms.size()) continue;
            ms[step].push_back(run.ms[call]);
            faults[step].push_back(run.faults[call]);
            all_faults += run.faults[call];
            ++warm_calls;
            if (run.gaps[call] >= 0.5) {
                gap_ms += run.ms[call];
                gap_faults += run.faults[call];
                ++gap_calls;
            }
        }
    }
    Figures figures;
    for (std::size_t step = 0; step < steps; ++step) {
        figures.step_ms.push_back(median(ms[step]));
        figures.step_faults.push_back(median(faults[step]));
        figures.cycle_ms += figures.step_ms.back();
    }
    figures.faults_per_call = warm_calls == 0 ? 0 : all_faults / static_cast<double>(warm_calls);
    if (gap_calls != 0) {
        figures.after_gap_ms = gap_ms / static_cast<double>(gap_calls);
        figures.after_gap_faults = gap_faults / static_cast<double>(gap_calls);
    }
    figures.held_mb = run.held_mb;
    figures.peak_mb = run.peak_mb;
    return figures;
}

std::string number(double value) {
    char text[32];
    if (value >= 1000 || value == 0) std::snprintf(text, sizeof text, "%.0f", value);
    else std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// "a-b" over the rounds, or "a" when they agree.
std::string range(const std::vector<double>& values) {
    if (values.empty()) return "-";
    const auto [least, most] = std::minmax_element(values.begin(), values.end());
    const std::string low = number(*least);
    const std::string high = number(*most);
    return low == high ? low : low + "-" + high;
}

// Every round's figures of one shape, per library.
using Results = std::vector<std::vector<std::optional<Figures>>>;  // [library][round]

std::string cell(const std::vector<std::optional<Figures>>& rounds, const std::function<double(const Figures&)>& ms,
                 const std::function<double(const Figures&)>& faults) {
    std::vector<double> times;
    std::vector<double> pages;
    for (const auto& figures : rounds) {
        if (!figures) return "failed";
        times.push_back(ms(*figures));
        pages.push_back(faults(*figures));
    }
    return range(times) + " / " + range(pages);
}

std::string memory_cell(const std::vector<std::optional<Figures>>& rounds) {
    std::vector<double> at_end;
    std::vector<double> idle;
    for (const auto& figures : rounds) {
        if (!figures) return "failed";
        if (!figures->held_mb.empty()) at_end.push_back(figures->held_mb.front());
        if (figures->held_mb.size() > 1) idle.push_back(figures->held_mb.back());
    }
    return range(at_end) + " → " + range(idle);
}

std::string peak_cell(const std::vector<std::optional<Figures>>& rounds) {
    std::vector<double> peaks;
    for (const auto& figures : rounds) {
        if (!figures) return "failed";
        peaks.push_back(figures->peak_mb);
    }
    return range(peaks);
}

std::string after_gap_cell(const std::vector<std::optional<Figures>>& rounds) {
    std::vector<double> times;
    std::vector<double> pages;
    for (const auto& figures : rounds) {
        if (!figures) return "failed";
        if (!figures->after_gap_ms) return "-";
        times.push_back(*figures->after_gap_ms);
        pages.push_back(*figures->after_gap_faults);
    }
    return range(times) + " / " + range(pages);
}

// The median over the rounds of one step's median, per library.
double step_median(const std::vector<std::optional<Figures>>& rounds, std::size_t step, bool faults) {
    std::vector<double> values;
    for (const auto& figures : rounds)
        if (figures) values.push_back(faults ? figures->step_faults[step] : figures->step_ms[step]);
    return median(values);
}

// A step another library does worse than the first: slower by more than a tenth, or with fresh
// pages where the first had none.
bool worse_than_first(const Results& results, std::size_t step) {
    const double first_ms = step_median(results[0], step, false);
    const double first_faults = step_median(results[0], step, true);
    for (std::size_t library = 1; library < results.size(); ++library) {
        if (step_median(results[library], step, false) > first_ms * 1.1) return true;
        if (first_faults == 0 && step_median(results[library], step, true) > 0) return true;
    }
    return false;
}

constexpr const char* kColumns[] = {"ms / pages", "after gaps ms / pages", "VmHWM MB", "held MB end → idle"};

void print_header(const std::vector<Library>& libraries) {
    std::string head = "| shape | step |";
    std::string rule = "|---|---|";
    for (const char* column : kColumns)
        for (const Library& library : libraries) {
            head += " " + library.name + " " + column + " |";
            rule += "---|";
        }
    std::printf("%s\n%s\n", head.c_str(), rule.c_str());
}

void print_shape(const Shape& shape, const Results& results, bool every_step) {
    const std::size_t steps = shape.step_labels.size();
    // A shape of one step shows that step's figures; else a warm cycle's.
    std::string row = "| " + shape.name + ": " + shape.description + " | " + (steps == 1 ? shape.step_labels[0] : "a warm cycle") + " |";
    for (const auto& rounds : results)
        row += " " +
               (steps == 1 ? cell(rounds, [](const Figures& f) { return f.step_ms[0]; }, [](const Figures& f) { return f.step_faults[0]; })
                           : cell(rounds, [](const Figures& f) { return f.cycle_ms; }, [](const Figures& f) { return f.faults_per_call; })) +
               " |";
    for (const auto& rounds : results) row += " " + after_gap_cell(rounds) + " |";
    for (const auto& rounds : results) row += " " + peak_cell(rounds) + " |";
    for (const auto& rounds : results) row += " " + memory_cell(rounds) + " |";
    std::printf("%s\n", row.c_str());
    const bool failed = std::any_of(results.begin(), results.end(), [](const auto& rounds) {
        return std::any_of(rounds.begin(), rounds.end(), [](const auto& figures) { return !figures.has_value(); });
    });
    if (steps == 1 || failed) return;
    for (std::size_t step = 0; step < steps; ++step) {
        if (!every_step && !shape.show_every_step && !worse_than_first(results, step)) continue;
        row = "| " + shape.name + " | " + shape.step_labels[step] + " |";
        for (const auto& rounds : results)
            row += " " + cell(rounds, [&](const Figures& f) { return f.step_ms[step]; }, [&](const Figures& f) { return f.step_faults[step]; }) + " |";
        for (std::size_t i = 0; i < 3 * results.size(); ++i) row += " |";
        std::printf("%s\n", row.c_str());
    }
}

void list_shapes(const std::vector<Shape>& shapes, const Options& options) {
    for (const Shape& shape : shapes) {
        std::printf("%s: %s (%d cycles, %g s of gaps)\n", shape.name.c_str(), shape.description.c_str(), shape.cycles,
                    gap_seconds(shape) * options.gap_scale);
        std::printf("%s\n", sequence_of(shape, options.pause, true, options.gap_scale).c_str());
    }
}

int run(const Options& options) {
    std::vector<Shape> shapes = options.fixed ? fixed_shapes() : std::vector<Shape>{};
    for (Shape& shape : generated_shapes(options.seed, options.shapes, options.largest_mb, options.threads, options.long_gaps))
        shapes.push_back(std::move(shape));
    if (!options.only.empty())
        std::erase_if(shapes, [&](const Shape& shape) { return std::find(options.only.begin(), options.only.end(), shape.name) == options.only.end(); });
    if (options.list) {
        list_shapes(shapes, options);
        return 0;
    }

    // The files, and the sequence of each run, in a folder of this run's own.
    std::string scratch_pattern = (std::filesystem::temp_directory_path() / "gamefile-shapes-XXXXXX").string();
    if (::mkdtemp(scratch_pattern.data()) == nullptr) usage("cannot make a temporary folder");
    const std::filesystem::path scratch = scratch_pattern;
    const std::filesystem::path folder = options.files.empty() ? scratch / "files" : std::filesystem::path(options.files);
    std::fprintf(stderr, "writing the files to %s\n", folder.c_str());
    write_files(folder, shapes);

    std::printf("seed %llu, %d rounds, gaps times %g, idle pauses of %g s at the end; libraries, the first the others are compared with:\n",
                static_cast<unsigned long long>(options.seed), options.rounds, options.gap_scale, options.pause);
    for (const Library& library : options.libraries) std::printf("  %s = %s\n", library.name.c_str(), library.path.c_str());
    std::printf("\n");
    print_header(options.libraries);
    std::fflush(stdout);
    const int idle_rounds = options.idle_rounds.value_or(options.rounds);
    const std::size_t count = options.libraries.size();
    bool all_ran = true;
    for (const Shape& shape : shapes) {
        Results results(count, std::vector<std::optional<Figures>>(static_cast<std::size_t>(options.rounds)));
        for (int round = 0; round < options.rounds; ++round) {
            const std::filesystem::path sequence = scratch / (shape.name + ".sequence");
            std::ofstream(sequence) << sequence_of(shape, options.pause, round < idle_rounds, options.gap_scale);
            for (std::size_t turn = 0; turn < count; ++turn) {
                const std::size_t library = (turn + static_cast<std::size_t>(round)) % count;
                std::fprintf(stderr, "%s round %d: %s\n", shape.name.c_str(), round + 1, options.libraries[library].name.c_str());
                const Run ran = run_host(options.libraries[library], folder, sequence);
                if (ran.ok) {
                    results[library][static_cast<std::size_t>(round)] = figures_of(shape, ran);
                } else {
                    std::fprintf(stderr, "%s with %s: %s\n", shape.name.c_str(), options.libraries[library].name.c_str(), ran.problem.c_str());
                    all_ran = false;
                }
            }
        }
        print_shape(shape, results, options.every_step);
        std::fflush(stdout);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return all_ran ? 0 : 1;
}

}  // namespace
}  // namespace gamefile_shapes

int main(int argc, char** argv) { return gamefile_shapes::run(gamefile_shapes::options_of(argc, argv)); }
