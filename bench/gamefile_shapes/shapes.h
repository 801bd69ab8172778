#pragma once
// Shapes of game-file calls: which threads resolve which files, in which order, how often, and
// where they idle. A shape's cycle of calls runs several times in one process; its first cycle
// finds nothing kept, the later ones are its warm calls, every one of them, those after a gap too.
// As in play, where a game loads its files seconds to minutes apart, shapes idle between cycles
// for gaps drawn from none to a minute, call behind a slow disc reader while other threads call,
// fork with a call in flight, and meet files that fail to parse between good ones. The fixed
// shapes are those earlier rounds of tuning measured and the paths players live on;
// `generated_shapes` draws more from a seed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gamefile_shapes {

// What a call resolves.
enum class FileKind {
    Game,        // a game file of `mb` megabytes with one link to a small disc file
    Link,        // a small game file with a link to the whole of a disc file of `mb` megabytes
    FiftyLinks,  // a 1 MB game file with 50 links to the whole of 50 disc files of 0.1 MB
    Broken,      // a game file of `mb` megabytes whose last pointer points past its data: it fails
                 // to parse once its tables are built, and the emulator is told to use its own
};

struct FileSpec {
    FileKind kind = FileKind::Game;
    double mb = 0;

    friend bool operator==(const FileSpec&, const FileSpec&) = default;
};

// The name the file has in the folder of files.
[[nodiscard]] std::string file_name(const FileSpec& file);
// "2 MB", "12.5 MB link", "50 links".
[[nodiscard]] std::string file_label(const FileSpec& file);

struct Event {
    enum class Kind {
        Call,    // `thread` resolves `file`; the next event waits for it
        AtOnce,  // the same, but runs at once with the AtOnce and Beside calls right after it
        Beside,  // `thread` resolves `file` while the AtOnce calls before it still run; the next
                 // event waits for it
        End,     // `thread` ends; its next call starts a new thread
        Fork,    // `thread` resolves `file`; once its disc reader is called, the process forks,
                 // and the child resolves `child_files` one after another, each checked
    } kind = Kind::Call;
    int thread = 0;
    FileSpec file{};
    int slow_ms = 0;  // the disc reader's delay for each file it hands over
    std::vector<FileSpec> child_files{};
};

struct Shape {
    std::string name{};         // "F3", "G07": what --only selects
    std::string description{};  // one line
    std::vector<Event> before{};  // once, before the first cycle; not measured
    std::vector<Event> cycle{};   // its calls are the shape's steps, in order
    std::vector<std::string> step_labels{};  // one per call of the cycle
    int cycles = 8;
    // Seconds every thread idles after each cycle (0: none), as many as there are cycles; the
    // cycle after a gap counts as any other, and its calls are also shown on their own.
    std::vector<double> gaps{};
    bool show_every_step = false;  // the fixed shapes show each step; generated ones their worst
};

[[nodiscard]] std::vector<Shape> fixed_shapes();

// `count` shapes drawn from `seed`, files of at most `largest_mb` (0.1 MB at least; links to disc
// files of at most 60 MB, which a call may resolve, larger ones drawn as game files), up to
// `most_threads` threads; `long_gaps` of them idle once for 20 s to a minute, the others' gaps are
// of at most 10 s.
[[nodiscard]] std::vector<Shape> generated_shapes(std::uint64_t seed, int count, double largest_mb, int most_threads = 64,
                                                  int long_gaps = 2);

// The lines gamefile_host --sequence runs for `shape`: its gaps times `gap_scale`, and
// `pause_seconds` at its end, between the two memory readings, when `idle_at_end`.
[[nodiscard]] std::string sequence_of(const Shape& shape, double pause_seconds, bool idle_at_end, double gap_scale = 1);

// The seconds a run of `shape` idles, its end's pause left out.
[[nodiscard]] double gap_seconds(const Shape& shape);

// Every file the shape resolves, once each.
[[nodiscard]] std::vector<FileSpec> files_of(const Shape& shape);

// A disc file a game file's links read: `structs` structs of 100 bytes (hsd/testing's chain).
struct DiscFile {
    std::string name;
    std::size_t structs;
};
[[nodiscard]] std::vector<DiscFile> disc_files_of(const FileSpec& file);

// A game file's structs and the link symbols of its references, one reference per struct from
// the first (hsd/testing's chain); a broken one's last pointer is made to point past its data.
[[nodiscard]] std::size_t game_structs_of(const FileSpec& file);
[[nodiscard]] std::vector<std::string> links_of(const FileSpec& file);

}  // namespace gamefile_shapes
