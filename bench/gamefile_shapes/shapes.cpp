/*
 * Builds the benchmark's shapes of game-file calls and turns each shape into the text lines a host
 * runs. fixed_shapes lists hand-written shapes, most of them through in_turns. generated_shapes
 * draws more shapes from a seeded Draw through drawn_shape, names them G01, G02 and so on, and
 * scatters idle gaps between their cycles. A FileSpec's kind and size decide its file name, label,
 * disc files, struct count and link symbols, and cycle_mb sums those sizes to choose how many
 * cycles a shape runs. sequence_of lists every file and disc file a shape needs once, then writes
 * its before events, its cycles with their pauses, and its memory readings.
 */
#include "bench/gamefile_shapes/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>

namespace gamefile_shapes {
namespace {

// At 100 bytes a struct, 10,000 structs make one megabyte, so a size in MB times this is a struct
// count: 12.5 MB gives 125,000.
constexpr std::size_t kStructsPerMB = 10'000;  // of hsd/testing's chain: 100 bytes each
constexpr int kFiftyLinks = 50;

// %g drops trailing zeros, so 10 becomes "10" and 12.5 stays "12.5"; names and labels then read
// like the sizes written in the shapes.
std::string mb_text(double mb) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", mb);
    return text;
}

// Builders for three of the FileKinds; shapes spell the fifty-link file out as
// FileSpec{FileKind::FiftyLinks, 1}.
FileSpec game(double mb) { return {FileKind::Game, mb}; }
FileSpec link(double mb) { return {FileKind::Link, mb}; }
FileSpec broken(double mb) { return {FileKind::Broken, mb}; }

// slow_ms 0 means the disc reader adds no delay, and sequence_of then writes no slow= part. end
// leaves the file default-built, and cycle_mb and files_of skip it for End events.
Event call(int thread, FileSpec file, int slow_ms = 0) { return {Event::Kind::Call, thread, file, slow_ms}; }
Event at_once(int thread, FileSpec file, int slow_ms = 0) { return {Event::Kind::AtOnce, thread, file, slow_ms}; }
Event beside(int thread, FileSpec file) { return {Event::Kind::Beside, thread, file}; }
Event end(int thread) { return {Event::Kind::End, thread, {}}; }
Event fork_with(int thread, FileSpec file, std::vector<FileSpec> child_files) {
    return {Event::Kind::Fork, thread, file, 0, std::move(child_files)};
}

// A FiftyLinks file counts 6 MB: its 1 MB game file plus 50 disc files of 0.1 MB. A Link counts
// the disc file it points to, not its own small game file.
double file_mb(const FileSpec& file) { return file.kind == FileKind::FiftyLinks ? 6 : file.mb; }

// Sums the megabytes one cycle resolves, including a fork's child files; before events are left
// out because they run once. For I1 this is 1+2+4+8+16+24+16+8+4+2 = 85.
double cycle_mb(const Shape& shape) {
    double mb = 0;
    for (const Event& event : shape.cycle) {
        if (event.kind != Event::Kind::End) mb += file_mb(event.file);
        for (const FileSpec& file : event.child_files) mb += file_mb(file);
    }
    return mb;
}

// Three significant digits: 4.5 gives "4.5 s" and 43.7 gives "43.7 s".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", seconds);
    return text;
}

// Enough cycles for a steady warm median, fewer where a cycle is long.
int cycles_for(const Shape& shape, int least) {
    // The 0.1 MB floor keeps an empty cycle from dividing by zero. A shape gets about 400 MB of
    // work, held between least and 12 cycles: I1's 85 MB gives ceil(4.7) = 5, raised to its least
    // of 6, and F2's 32 MB gives 13, cut to 12.
    const double mb = std::max(cycle_mb(shape), 0.1);
    return std::clamp(static_cast<int>(std::ceil(400 / mb)), least, 12);
}

// A shape of calls on their threads one after another, each step labelled with the file alone
// (one thread) or "t<thread> <file>".
Shape in_turns(std::string name, std::string description, const std::vector<std::pair<int, FileSpec>>& calls) {
    Shape shape{.name = std::move(name), .description = std::move(description)};
    // Labels carry the thread only when the calls use more than one thread. An empty list never
    // reads calls.front(), because the loop body does not run.
    bool one_thread = true;
    for (const auto& [thread, file] : calls) one_thread = one_thread && thread == calls.front().first;
    for (const auto& [thread, file] : calls) {
        shape.cycle.push_back(call(thread, file));
        shape.step_labels.push_back(one_thread ? file_label(file) : "t" + std::to_string(thread) + " " + file_label(file));
    }
    // Set after the cycle is filled, since cycles_for measures it. Callers may still override it,
    // as P1, P2, P4 and P5 do.
    shape.cycles = cycles_for(shape, 5);
    return shape;
}

}  // namespace

// Equal FileSpecs get equal names, for example game(12.5) becomes "game-12.5.dat"; sequence_of
// relies on this to list each file once.
std::string file_name(const FileSpec& file) {
    switch (file.kind) {
        case FileKind::Game: return "game-" + mb_text(file.mb) + ".dat";
        case FileKind::Link: return "link-" + mb_text(file.mb) + ".dat";
        case FileKind::FiftyLinks: return "links50.dat";
        case FileKind::Broken: return "bad-" + mb_text(file.mb) + ".dat";
    }
    return {};
}

// These labels feed step_labels and descriptions: broken(8) reads "8 MB broken".
std::string file_label(const FileSpec& file) {
    switch (file.kind) {
        case FileKind::Game: return mb_text(file.mb) + " MB";
        case FileKind::Link: return mb_text(file.mb) + " MB link";
        case FileKind::FiftyLinks: return "50 links";
        case FileKind::Broken: return mb_text(file.mb) + " MB broken";
    }
    return {};
}

// Every Game and Broken file shares the one 10-struct "small.dat", so sequence_of lists it once
// however many game files a shape has. A 10 MB Link gets "disc-10.dat" with 100,000 structs, and
// FiftyLinks gets small-0.dat to small-49.dat with 1,000 structs, 0.1 MB each.
std::vector<DiscFile> disc_files_of(const FileSpec& file) {
    switch (file.kind) {
        case FileKind::Game:
        case FileKind::Broken: return {{"small.dat", 10}};
        case FileKind::Link:
            return {{"disc-" + mb_text(file.mb) + ".dat", static_cast<std::size_t>(std::lround(file.mb * kStructsPerMB))}};
        case FileKind::FiftyLinks: {
            std::vector<DiscFile> discs;
            for (int i = 0; i < kFiftyLinks; ++i) discs.push_back({"small-" + std::to_string(i) + ".dat", kStructsPerMB / 10});
            return discs;
        }
    }
    return {};
}

// A 0.3 MB game file has 3,000 structs, and the floor of 2 holds for sizes that round lower. A
// Link's own game file has a fixed 10 structs, and FiftyLinks has 10,000, the 1 MB it is described
// as.
std::size_t game_structs_of(const FileSpec& file) {
    switch (file.kind) {
        case FileKind::Game:
        case FileKind::Broken: return std::max<std::size_t>(2, static_cast<std::size_t>(std::lround(file.mb * kStructsPerMB)));
        case FileKind::Link: return 10;
        case FileKind::FiftyLinks: return kStructsPerMB;
    }
    return 0;
}

// Gives one symbol per disc file, in disc_files_of's order: a game file yields
// "gls:small.dat:all/", and FiftyLinks yields 50 symbols.
std::vector<std::string> links_of(const FileSpec& file) {
    std::vector<std::string> links;
    for (const DiscFile& disc : disc_files_of(file)) links.push_back("gls:" + disc.name + ":all/");
    return links;
}

std::vector<Shape> fixed_shapes() {
    std::vector<Shape> shapes;
    shapes.push_back(in_turns("F1", "0.3 MB alone", {{0, game(0.3)}}));
    shapes.push_back(in_turns("F2", "2 MB, another thread 30 MB in turns", {{0, game(2)}, {1, game(30)}}));
    shapes.push_back(in_turns("F3", "4.2 MB, another thread 12.5 MB in turns", {{0, game(4.2)}, {1, game(12.5)}}));
    shapes.push_back(in_turns("F4", "0.3 MB, another thread 30 MB in turns", {{0, game(0.3)}, {1, game(30)}}));
    // F5's thread 1 resolves 12.5 MB and ends within the unmeasured before events, so every
    // measured cycle runs after that thread is gone.
    Shape after = in_turns("F5", "10 MB disc link to the whole file after 12.5 MB on another thread, which ended", {{0, link(10)}});
    after.before = {call(1, game(12.5)), end(1)};
    shapes.push_back(after);
    shapes.push_back(in_turns("F6", "10 MB disc link to the whole file, alone", {{0, link(10)}}));
    shapes.push_back(in_turns("F7", "10 MB alone", {{0, game(10)}}));
    shapes.push_back(in_turns("F8", "30 MB alone", {{0, game(30)}}));

    // Sixteen AtOnce events: eight threads at 12.5 MB, then the same eight threads at 4.2 MB, each
    // labelled with its thread.
    Shape idle{.name = "F9", .description = "eight threads at once, 12.5 MB each, then 4.2 MB each; then idle"};
    for (const double mb : {12.5, 4.2})
        for (int thread = 0; thread < 8; ++thread) {
            idle.cycle.push_back(at_once(thread, game(mb)));
            idle.step_labels.push_back("t" + std::to_string(thread) + " " + file_label(game(mb)));
        }
    idle.cycles = 4;
    shapes.push_back(idle);

    Shape stepping{.name = "I1", .description = "one thread stepping 1, 2, 4, 8, 16, 24 MB and back down"};
    const double up[] = {1, 2, 4, 8, 16, 24};
    for (const double mb : up) {
        stepping.cycle.push_back(call(0, game(mb)));
        stepping.step_labels.push_back(file_label(game(mb)) + (mb == 24 ? "" : " up"));
    }
    // The way down reuses up[4] to up[1], 16 down to 2 MB, so 24 MB is the single peak and 1 MB is
    // not repeated before the next cycle starts. The peak's label has no "up".
    for (int i = 4; i >= 1; --i) {
        stepping.cycle.push_back(call(0, game(up[i])));
        stepping.step_labels.push_back(file_label(game(up[i])) + " down");
    }
    stepping.cycles = cycles_for(stepping, 6);
    shapes.push_back(stepping);
    shapes.push_back(in_turns("I2", "a 4 MB disc-file link taking turns with a 12.5 MB disc-file link on another thread",
                              {{0, link(4)}, {1, link(12.5)}}));
    shapes.push_back(in_turns("I3", "four threads taking turns: 0.3, 4.2, 12.5 MB link, 20 MB",
                              {{0, game(0.3)}, {1, game(4.2)}, {2, link(12.5)}, {3, game(20)}}));
    shapes.push_back(in_turns("I4", "a 15 MB game file alone", {{0, game(15)}}));
    shapes.push_back(in_turns("I5", "a 1 MB game file with 50 links to 50 disc files of 0.1 MB",
                              {{0, FileSpec{FileKind::FiftyLinks, 1}}}));

    // The paths players live on: files seconds apart, past the few seconds an unused array is kept.
    Shape apart = in_turns("P1", "10 MB every 5 s", {{0, game(10)}});
    // Set before gaps, which hold one entry per cycle. sequence_of writes no pause after the last
    // cycle, so P1 pauses four times.
    apart.cycles = 5;
    apart.gaps.assign(static_cast<std::size_t>(apart.cycles), 5.0);
    shapes.push_back(apart);
    Shape apart_large = in_turns("P2", "24 MB, then 2 MB, each 8 s apart", {{0, game(24)}, {0, game(2)}});
    apart_large.cycles = 4;
    apart_large.gaps.assign(static_cast<std::size_t>(apart_large.cycles), 8.0);
    shapes.push_back(apart_large);
    Shape slow{.name = "P3", .description = "10 MB disc link behind a 5 s disc reader, another thread 0.3 MB calls meanwhile"};
    // One AtOnce call whose disc reader waits 5,000 ms per file, then three Beside calls on thread
    // 1. sequence_of writes these calls between that start and the wait that closes the group.
    slow.cycle = {at_once(0, link(10), 5000), beside(1, game(0.3)), beside(1, game(0.3)), beside(1, game(0.3))};
    slow.step_labels = {"t0 10 MB link, slow reader", "t1 0.3 MB", "t1 0.3 MB", "t1 0.3 MB"};
    slow.cycles = 4;
    shapes.push_back(slow);
    Shape walk = in_turns("P4", "one thread walking 40, 100, 60, 80 MB", {{0, game(40)}, {0, game(100)}, {0, game(60)}, {0, game(80)}});
    walk.cycles = 3;
    shapes.push_back(walk);
    Shape forked = in_turns("P5", "20 MB in flight at a fork; the child resolves 20 MB and 1 MB", {{0, game(1)}});
    // in_turns gave a 1 MB step first. The fork step is appended together with its label, so there
    // is still one label per step.
    forked.cycle.push_back(fork_with(0, game(20), {game(20), game(1)}));
    forked.step_labels.push_back("20 MB in flight at the fork");
    forked.before = {call(0, game(20))};  // what the child's calls must give
    forked.cycles = 3;
    shapes.push_back(forked);
    // 64 threads at 1.5 MB each make 96 MB a cycle, under the 120 MB that drawn shapes keep to.
    Shape many{.name = "P6", .description = "64 threads at once, 1.5 MB each; then idle"};
    for (int thread = 0; thread < 64; ++thread) {
        many.cycle.push_back(at_once(thread, game(1.5)));
        many.step_labels.push_back("t" + std::to_string(thread) + " 1.5 MB");
    }
    many.cycles = 4;
    shapes.push_back(many);
    shapes.push_back(in_turns("P7", "failing parses between good ones: 8 MB, 8 MB broken, 2 MB, 30 MB broken",
                              {{0, game(8)}, {0, broken(8)}, {0, game(2)}, {0, broken(30)}}));
    for (Shape& shape : shapes) shape.show_every_step = true;
    return shapes;
}

namespace {

// A link to the whole of a disc file has the resolver load the file's structs and pointers and copy
// them all into the result, which for a disc file of 80 MB or more is past the work one call may
// do (kResolveWorkLimit): every build refuses such a link, as it does a crafted file's, and leaves
// the game file to the emulator. Real links take one asset of a disc file, never near that. So a
// link drawn larger than this is drawn as a game file of its size; the draws from the seed stay
// the same, and with them every other shape.
constexpr double kLargestLinkMB = 60;

// A link of exactly 60 MB stays a link; 80 and 100 MB become game files.
FileSpec drawn_link(double mb) { return mb <= kLargestLinkMB ? link(mb) : game(mb); }

// Ascending sizes a draw picks from; Draw keeps those up to its largest_mb.
constexpr double kSizes[] = {0.1, 0.2, 0.3, 0.5, 0.8, 1, 1.5, 2, 3, 4, 6, 8, 10, 12.5, 16, 20, 24, 30, 40, 60, 80, 100};
// Threads whose files are in memory together stay under this many MB of files, so that eight of
// them do not take more of a shared machine than one large file does.
constexpr double kMostMBTogether = 120;

// Wraps one seeded 64-bit Mersenne Twister, together with the allowed sizes and the thread limit.
// Every random choice goes through below, so the same seed and the same order of calls give the
// same shapes.
class Draw {
public:
    // most_threads is raised to at least 2, so cases that keep thread 0 and want another thread
    // have one to draw. A largest_mb under 0.1 still leaves the 0.1 MB size, so size() always has
    // a choice.
    Draw(std::uint64_t seed, double largest_mb, int most_threads) : random_(seed), most_threads_(std::max(2, most_threads)) {
        for (const double mb : kSizes)
            if (mb <= largest_mb) sizes_.push_back(mb);
        if (sizes_.empty()) sizes_.push_back(kSizes[0]);
    }
    // 0 to n - 1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
    // Both ends are included: between(3, 6) takes below(4) and gives 3, 4, 5 or 6.
    int between(int least, int most) { return least + static_cast<int>(below(static_cast<std::size_t>(most - least + 1))); }
    bool one_in(std::size_t n) { return below(n) == 0; }
    double size() { return sizes_[below(sizes_.size())]; }
    double largest() const { return sizes_.back(); }
    int most_threads() const { return most_threads_; }
    // Seconds from `least` to `most`, in tenths.
    double seconds(double least, double most) {
        // Counts in tenths: seconds(0.5, 3) takes below(26), giving 0.5 up to 3.0 in steps of 0.1.
        return least + static_cast<double>(below(static_cast<std::size_t>((most - least) * 10) + 1)) / 10;
    }
    // A size of at least `least` MB where there is one, else the largest.
    double size_from(double least) {
        std::vector<double> larger;
        for (const double mb : sizes_)
            if (mb >= least) larger.push_back(mb);
        // For example, with sizes up to 100 allowed, size_from(40) picks evenly from 40, 60, 80
        // and 100.
        return larger.empty() ? sizes_.back() : larger[below(larger.size())];
    }
    // Mostly game files, a quarter disc-file links, now and then the file of fifty links.
    FileSpec file() {
        // One draw in 16 is the fifty-link file. Of the rest, one in 4 is a link, made through
        // drawn_link so sizes over 60 MB come back as game files.
        if (one_in(16)) return {FileKind::FiftyLinks, 1};
        return one_in(4) ? drawn_link(size()) : game(size());
    }
    // `count` files whose sizes add up to at most kMostMBTogether (drawn again until they do).
    std::vector<FileSpec> files_together(int count) {
        // Redraws the whole set until the sum of mb is at most 120; this sums .mb, so the
        // fifty-link file counts 1 MB here. With more than 8 files, a file over its share of 120 /
        // count is swapped for a game file of one of the four smallest allowed sizes, redrawn
        // until it fits. With 16 files the share is 7.5 MB.
        for (;;) {
            std::vector<FileSpec> files;
            double total = 0;
            for (int i = 0; i < count; ++i) {
                // With many threads, files of at most their share.
                FileSpec drawn = file();
                while (count > 8 && drawn.mb > kMostMBTogether / count) drawn = game(sizes_[below(std::min<std::size_t>(sizes_.size(), 4))]);
                files.push_back(drawn);
                total += files.back().mb;
            }
            if (total <= kMostMBTogether) return files;
        }
    }
    // `count` different sizes, ascending.
    std::vector<double> rising_sizes(int count) {
        // The set drops repeated sizes and sorts the rest. The target is capped at the number of
        // allowed sizes so the loop can end: asking for 5 with only 0.1, 0.2 and 0.3 allowed gives
        // those three.
        std::set<double> chosen;
        while (static_cast<int>(chosen.size()) < std::min<int>(count, static_cast<int>(sizes_.size()))) chosen.insert(size());
        return {chosen.begin(), chosen.end()};
    }

private:
    // Every draw advances this one generator, so a change in the number or order of draws shifts
    // every later shape.
    std::mt19937_64 random_;
    // Ascending and never empty.
    std::vector<double> sizes_;
    int most_threads_;
};

// Joins labels with ", ", for example "2 MB, 10 MB link"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& labels) {
    std::string text;
    for (const std::string& label : labels) text += (text.empty() ? "" : ", ") + label;
    return text;
}

// One thread through `sizes` in order, each a game file or now and then a link.
Shape one_thread(Draw& draw, const std::string& how, const std::vector<double>& sizes) {
    std::vector<std::pair<int, FileSpec>> calls;
    // Each size becomes a link one time in four. The shape is unnamed here, and generated_shapes
    // names it.
    for (const double mb : sizes) calls.emplace_back(0, draw.one_in(4) ? drawn_link(mb) : game(mb));
    Shape shape = in_turns("", "", calls);
    shape.description = "one thread, " + how + ": " + joined(shape.step_labels);
    return shape;
}

Shape drawn_shape(Draw& draw) {
    // Thirteen outcomes, 0 to 12; outcome 7 has no case of its own and lands in default.
    switch (draw.below(13)) {
        case 0: return one_thread(draw, "rising", draw.rising_sizes(draw.between(3, 6)));
        case 1: {
            std::vector<double> sizes = draw.rising_sizes(draw.between(3, 6));
            std::reverse(sizes.begin(), sizes.end());
            return one_thread(draw, "falling", sizes);
        }
        case 2: {
            std::vector<double> sizes = draw.rising_sizes(draw.between(3, 5));
            // Walks back from the second largest size to the second smallest: 1, 4, 10, 20 becomes
            // 1, 4, 10, 20, 10, 4, so the next cycle's 1 closes the loop without a repeat.
            for (int i = static_cast<int>(sizes.size()) - 2; i >= 1; --i) sizes.push_back(sizes[static_cast<std::size_t>(i)]);
            return one_thread(draw, "up and down", sizes);
        }
        case 3: {
            std::vector<double> sizes;
            for (int i = draw.between(3, 6); i > 0; --i) sizes.push_back(draw.size());
            return one_thread(draw, "sizes at random", sizes);
        }
        case 4: {
            const int threads = draw.between(2, std::min(8, draw.most_threads()));
            const std::vector<FileSpec> files = draw.files_together(threads);
            std::vector<std::pair<int, FileSpec>> calls;
            for (int t = 0; t < threads; ++t) calls.emplace_back(t, files[static_cast<std::size_t>(t)]);
            Shape shape = in_turns("", "", calls);
            shape.description = std::to_string(threads) + " threads in turns: " + joined(shape.step_labels);
            return shape;
        }
        case 5: {
            // Each thread goes through a list of its own; the threads take turns, one file each.
            const int threads = draw.between(2, std::min(4, draw.most_threads()));
            const int per_thread = draw.between(2, 3);
            const std::vector<FileSpec> files = draw.files_together(threads * per_thread);
            std::vector<std::pair<int, FileSpec>> calls;
            for (int i = 0; i < per_thread; ++i)
                for (int t = 0; t < threads; ++t) calls.emplace_back(t, files[static_cast<std::size_t>(t * per_thread + i)]);
            Shape shape = in_turns("", "", calls);
            shape.description = std::to_string(threads) + " threads in turns, each through its own list: " + joined(shape.step_labels);
            return shape;
        }
        case 6: {
            // A thread that stays, and threads that each resolve one file and end, every cycle anew.
            const int passing = draw.between(1, std::min(3, draw.most_threads() - 1));
            const std::vector<FileSpec> files = draw.files_together(passing + 1);
            Shape shape;
            shape.cycle.push_back(call(0, files[0]));
            shape.step_labels.push_back("t0 " + file_label(files[0]));
            for (int t = 1; t <= passing; ++t) {
                shape.cycle.push_back(call(t, files[static_cast<std::size_t>(t)]));
                // After End, this thread's call in the next cycle starts a new thread. End gets no
                // step label, which keeps one label per call.
                shape.cycle.push_back(end(t));
                shape.step_labels.push_back("t" + std::to_string(t) + " " + file_label(files[static_cast<std::size_t>(t)]) + " once");
            }
            shape.cycles = cycles_for(shape, 5);
            shape.description = "a thread that stays, and each cycle " +
                                (passing == 1 ? std::string("a new thread that resolves once and ends")
                                              : std::to_string(passing) + " new threads that resolve once and end") +
                                ": " + joined(shape.step_labels);
            return shape;
        }
        case 8: {
            // A call behind a slow disc reader, while other threads call meanwhile.
            const int others = draw.between(1, std::min(3, draw.most_threads() - 1));
            // Delays of 500 to 6,000 ms, in steps of 100.
            const int slow_ms = draw.between(5, 60) * 100;
            const FileSpec slowed = draw.one_in(3) ? game(draw.size()) : drawn_link(draw.size());
            Shape shape;
            shape.cycle.push_back(at_once(0, slowed, slow_ms));
            shape.step_labels.push_back("t0 " + file_label(slowed) + " slow reader");
            for (int i = draw.between(1, 3); i > 0; --i)
                for (int t = 1; t <= others; ++t) {
                    // Files beside the slow call are capped at 4 MB: a drawn 10 becomes 4.
                    const FileSpec file = game(std::min(draw.size(), 4.0));
                    shape.cycle.push_back(beside(t, file));
                    shape.step_labels.push_back("t" + std::to_string(t) + " " + file_label(file));
                }
            shape.cycles = 4;
            shape.description = "a call behind a disc reader of " + seconds_text(slow_ms / 1000.0) + " per file, " +
                                std::to_string(others) + " other thread(s) calling meanwhile: " + joined(shape.step_labels);
            return shape;
        }
        case 9: {
            // A fork while a call is in flight; the child resolves files of its own, one large
            // enough to be cut into parts where the sizes allow.
            const FileSpec in_flight = game(draw.size());
            // The first child file is at least 16 MB where the allowed sizes reach that, and
            // otherwise the largest allowed size.
            const std::vector<FileSpec> child = {game(draw.size_from(16)), draw.one_in(2) ? drawn_link(draw.size()) : game(draw.size())};
            Shape shape;
            for (const FileSpec& file : child) shape.before.push_back(call(0, file));  // what the child's calls must give
            const FileSpec before = game(draw.size());
            shape.cycle.push_back(call(0, before));
            shape.step_labels.push_back(file_label(before));
            shape.cycle.push_back(fork_with(0, in_flight, child));
            shape.step_labels.push_back(file_label(in_flight) + " in flight at a fork");
            shape.cycles = 3;
            shape.description = "a fork with " + file_label(in_flight) + " in flight; the child resolves " +
                                file_label(child[0]) + " and " + file_label(child[1]);
            return shape;
        }
        case 10: {
            // Files that fail to parse between good ones, on one thread.
            std::vector<std::pair<int, FileSpec>> calls;
            for (int i = draw.between(2, 4); i > 0; --i) {
                calls.emplace_back(0, game(draw.size()));
                // A broken file is never smaller than 0.2 MB.
                calls.emplace_back(0, broken(std::max(draw.size(), 0.2)));
            }
            Shape shape = in_turns("", "", calls);
            shape.description = "failing parses between good ones: " + joined(shape.step_labels);
            return shape;
        }
        case 11: {
            // Many threads at once.
            const int threads = std::min(draw.most_threads(), 16 << draw.below(3));
            const std::vector<FileSpec> files = draw.files_together(threads);
            Shape shape;
            for (int t = 0; t < threads; ++t) {
                shape.cycle.push_back(at_once(t, files[static_cast<std::size_t>(t)]));
                shape.step_labels.push_back("t" + std::to_string(t) + " " + file_label(files[static_cast<std::size_t>(t)]));
            }
            shape.cycles = 4;
            // The total is cut to whole megabytes, and through file_mb it counts the fifty-link
            // file as 6 MB.
            shape.description = std::to_string(threads) + " threads at once, " + std::to_string(static_cast<int>(cycle_mb(shape))) +
                                " MB in all";
            return shape;
        }
        case 12: {
            // One thread walking the largest files.
            std::vector<double> sizes;
            // Each size is at least 40% of the largest allowed: with 100 MB allowed, each is drawn
            // from 40, 60, 80 and 100.
            for (int i = draw.between(3, 5); i > 0; --i) sizes.push_back(draw.size_from(draw.largest() * 0.4));
            Shape shape = one_thread(draw, "walking large files", sizes);
            shape.cycles = 3;
            return shape;
        }
        default: {
            const int threads = draw.between(2, std::min(8, draw.most_threads()));
            const std::vector<FileSpec> files = draw.files_together(threads);
            Shape shape;
            for (int t = 0; t < threads; ++t) {
                shape.cycle.push_back(at_once(t, files[static_cast<std::size_t>(t)]));
                shape.step_labels.push_back("t" + std::to_string(t) + " " + file_label(files[static_cast<std::size_t>(t)]));
            }
            shape.cycles = cycles_for(shape, 5);
            shape.description = std::to_string(threads) + " threads at once: " + joined(shape.step_labels);
            return shape;
        }
    }
}

}  // namespace

std::vector<Shape> generated_shapes(std::uint64_t seed, int count, double largest_mb, int most_threads, int long_gaps) {
    Draw draw(seed, largest_mb, most_threads);
    std::vector<Shape> shapes;
    for (int i = 1; i <= count; ++i) {
        Shape shape = drawn_shape(draw);
        char name[16];
        // Two digits: shape 7 is named "G07".
        std::snprintf(name, sizeof name, "G%02d", i);
        shape.name = name;
        // Gaps as play has them: most shapes idle between some of their cycles, for half a second
        // to past the time an unused array is kept; a few idle once for up to a minute.
        shape.gaps.assign(static_cast<std::size_t>(shape.cycles), 0.0);
        const int gaps = draw.between(0, 2);
        for (int g = 0; g < gaps; ++g)
            shape.gaps[draw.below(static_cast<std::size_t>(shape.cycles - 1))] = draw.one_in(2) ? draw.seconds(0.5, 3) : draw.seconds(4, 10);
        // With r = count - i + 1 shapes left, a shape gets a long gap with chance long_gaps / r.
        // Once the shapes left equal the long gaps left, each gets one, so exactly min(long_gaps,
        // count) shapes have one. With count 10 and 2 long gaps, G01's chance is 2 in 10.
        if (i <= count && long_gaps > 0 && draw.below(static_cast<std::size_t>(count - i + 1)) < static_cast<std::size_t>(long_gaps)) {
            --long_gaps;
            // A long gap of 20 to 60 s overwrites any short gap already in its slot.
            shape.gaps[draw.below(static_cast<std::size_t>(shape.cycles - 1))] = draw.seconds(20, 60);
        }
        if (gap_seconds(shape) > 0) {
            std::string list;
            for (std::size_t c = 0; c < shape.gaps.size(); ++c)
                if (shape.gaps[c] > 0) list += (list.empty() ? "" : ", ") + seconds_text(shape.gaps[c]) + " after cycle " + std::to_string(c + 1);
            shape.description += "; gaps: " + list;
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

// Adds every slot, without any gap_scale.
double gap_seconds(const Shape& shape) {
    double seconds = 0;
    for (const double gap : shape.gaps) seconds += gap;
    return seconds;
}

std::vector<FileSpec> files_of(const Shape& shape) {
    std::vector<FileSpec> files;
    // Keeps first-seen order and drops repeats by FileSpec equality, on kind and size alike. The
    // before events come first, then the cycle.
    const auto add = [&](const FileSpec& file) {
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    };
    for (const auto* events : {&shape.before, &shape.cycle})
        for (const Event& event : *events) {
            if (event.kind != Event::Kind::End) add(event.file);
            for (const FileSpec& file : event.child_files) add(file);
        }
    return files;
}

std::string sequence_of(const Shape& shape, double pause_seconds, bool idle_at_end, double gap_scale) {
    std::string lines;
    std::set<std::string> listed;
    // Lists each name once, so the shared small.dat appears a single time.
    const auto list = [&](const std::string& name) {
        if (listed.insert(name).second) lines += "file " + name + "\n";
    };
    for (const FileSpec& file : files_of(shape)) {
        list(file_name(file));
        for (const DiscFile& disc : disc_files_of(file)) list(disc.name);
    }
    // Call and Beside become "call" and AtOnce becomes "start". A "wait" closes each run of
    // starts: it is written before the next event that is neither AtOnce nor Beside, or after the
    // last event. For P3 this gives one start with slow=5000, three calls on thread 1, then the
    // wait.
    const auto run = [&](const std::vector<Event>& events) {
        bool started = false;
        for (const Event& event : events) {
            if (started && event.kind != Event::Kind::AtOnce && event.kind != Event::Kind::Beside) {
                lines += "wait\n";
                started = false;
            }
            const std::string slow = event.slow_ms != 0 ? " slow=" + std::to_string(event.slow_ms) : "";
            const std::string on = std::to_string(event.thread) + " " + file_name(event.file);
            switch (event.kind) {
                case Event::Kind::Call:
                case Event::Kind::Beside: lines += "call " + on + slow + "\n"; break;
                case Event::Kind::AtOnce:
                    lines += "start " + on + slow + "\n";
                    started = true;
                    break;
                case Event::Kind::End: lines += "end " + std::to_string(event.thread) + "\n"; break;
                case Event::Kind::Fork: {
                    std::string child;
                    // Child files are comma-joined after the in-flight file: for P5 the line is
                    // "fork 0 game-20.dat game-20.dat,game-1.dat".
                    for (const FileSpec& file : event.child_files) child += (child.empty() ? "" : ",") + file_name(file);
                    lines += "fork " + on + " " + child + "\n";
                    break;
                }
            }
        }
        if (started) lines += "wait\n";
    };
    run(shape.before);
    // before runs once with no pause. Each cycle's scaled gap follows it, except after the last
    // cycle. std::to_string writes six decimals, so a 5 s gap reads "pause 5.000000".
    for (int cycle = 1; cycle <= shape.cycles; ++cycle) {
        run(shape.cycle);
        const auto at = static_cast<std::size_t>(cycle - 1);
        if (at < shape.gaps.size() && shape.gaps[at] > 0 && cycle < shape.cycles)
            lines += "pause " + std::to_string(shape.gaps[at] * gap_scale) + "\n";
    }
    // The first memory reading follows the last cycle. With idle_at_end, a pause and a second
    // reading come after it.
    lines += "memory\n";
    if (idle_at_end) lines += "pause " + std::to_string(pause_seconds) + "\nmemory\n";
    return lines;
}

}  // namespace gamefile_shapes
