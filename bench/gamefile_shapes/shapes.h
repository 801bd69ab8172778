#pragma once
// Shapes of game-file calls: which threads resolve which files, in which order, how often, and
// where they idle. A shape's cycle of calls runs several times in one process; its first cycle
// finds nothing kept, the later ones are its warm calls. The fixed shapes are those earlier rounds
// of tuning measured; `generated_shapes` draws more from a seed.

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
        AtOnce,  // the same, but runs at once with the AtOnce calls right after it
        End,     // `thread` ends; its next call starts a new thread
    } kind = Kind::Call;
    int thread = 0;
    FileSpec file{};
};

struct Shape {
    std::string name{};         // "F3", "G07": what --only selects
    std::string description{};  // one line
    std::vector<Event> before{};  // once, before the first cycle; not measured
    std::vector<Event> cycle{};   // its calls are the shape's steps, in order
    std::vector<std::string> step_labels{};  // one per call of the cycle
    int cycles = 8;
    // After this many cycles every thread idles for the pause; the cycle after it is not a warm
    // one (what was kept may have gone back). 0: no pause between cycles.
    int pause_after = 0;
    bool show_every_step = false;  // the fixed shapes show each step; generated ones their worst
};

[[nodiscard]] std::vector<Shape> fixed_shapes();

// `count` shapes drawn from `seed`, files of at most `largest_mb` (0.1 MB at least).
[[nodiscard]] std::vector<Shape> generated_shapes(std::uint64_t seed, int count, double largest_mb);

// The lines gamefile_host --sequence runs for `shape`; `pause_seconds` between cycles where the
// shape pauses and at its end, between the two memory readings, when `idle_at_end`.
[[nodiscard]] std::string sequence_of(const Shape& shape, double pause_seconds, bool idle_at_end);

// Every file the shape resolves, once each.
[[nodiscard]] std::vector<FileSpec> files_of(const Shape& shape);

// A disc file a game file's links read: `structs` structs of 100 bytes (hsd/testing's chain).
struct DiscFile {
    std::string name;
    std::size_t structs;
};
[[nodiscard]] std::vector<DiscFile> disc_files_of(const FileSpec& file);

// A game file's structs and the link symbols of its references, one reference per struct from
// the first (hsd/testing's chain).
[[nodiscard]] std::size_t game_structs_of(const FileSpec& file);
[[nodiscard]] std::vector<std::string> links_of(const FileSpec& file);

}  // namespace gamefile_shapes
