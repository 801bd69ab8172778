#include "launcher/src/practice/practice_reader.h"

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/src/practice/practice_done.h"
#include "launcher/src/practice/practice_output.h"

namespace launcher {
namespace {

TEST(TrimLineEnd, RemovesEveryTrailingCarriageReturnAndLineFeed) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"plain", "plain"},       {"crlf\r\n", "crlf"},    {"mixed\n\r\r\n", "mixed"},
        {"a\rb\n", "a\rb"},       {"\r\n", ""},            {"", ""},
        {"blank \n", "blank "},   {"\rlead", "\rlead"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_line_end(c.in), c.out) << c.in;
}

TEST(ParseStatusLine, TakesTheTrimmedRestOfAStatusLine) {
    struct Case {
        std::string_view line;
        std::optional<std::string> status;
    } cases[] = {
        {"STATUS dolphin", "dolphin"},
        {"STATUS   loading model  \t", "loading model"},
        {"STATUS dolphin\u3000", "dolphin"},  // Unicode white space counts
        {"STATUS ", std::nullopt},
        {"STATUS      ", std::nullopt},
        {"STATUS", std::nullopt},
        {"STATUSdolphin", std::nullopt},
        {"status dolphin", std::nullopt},
        {" STATUS dolphin", std::nullopt},
        {"STATUS\tdolphin", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_status_line(c.line), c.status) << c.line;
}

std::vector<std::string> split(std::string_view stream, std::size_t chunk, std::size_t cap = PENDING_LINE_CAP) {
    LineSplitter splitter(cap);
    std::vector<std::string> lines;
    auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0; at < stream.size(); at += chunk) splitter.feed(stream.substr(at, chunk), on_line);
    splitter.finish(on_line);
    return lines;
}

TEST(LineSplitter, LinesDoNotDependOnHowTheStreamArrives) {
    const std::string stream = "one\ntwo\r\n\n" + std::string(20000, 'x') + "\nlast without feed";
    const std::vector<std::string> expected = {"one\n", "two\r\n", "\n", std::string(20000, 'x') + "\n",
                                               "last without feed"};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8192}, stream.size()})
        EXPECT_EQ(split(stream, chunk), expected) << "chunk " << chunk;
}

TEST(LineSplitter, CapsALineThatNeverEnds) {
    struct Case {
        std::string stream;
        std::vector<std::string> lines;
    } cases[] = {
        // exactly the cap before the line feed: still one line
        {std::string(8, 'a') + "\n", {std::string(8, 'a') + "\n"}},
        // one byte more: a cut at the cap, the rest is the line
        {std::string(9, 'a') + "\n", {std::string(8, 'a'), "a\n"}},
        {std::string(20, 'b'), {std::string(8, 'b'), std::string(8, 'b'), std::string(4, 'b')}},
        // the cut never splits a UTF-8 sequence: "é" is two bytes at offsets 7 and 8
        {"abcdefg\xC3\xA9xyz\n", {"abcdefg", "\xC3\xA9xyz\n"}},
        {"abcdef\xE2\x96\x88yz", {"abcdef", "\xE2\x96\x88yz"}},
        // invalid bytes are cut like any others
        {std::string(7, 'c') + "\xFF\xFF" + "\n", {std::string(7, 'c') + "\xFF", "\xFF\n"}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, c.stream.size()})
            EXPECT_EQ(split(c.stream, chunk, 8), c.lines) << c.stream << " chunk " << chunk;
    }
}

TEST(LineSplitter, PendingBytesStayBounded) {
    LineSplitter splitter;
    std::size_t lines = 0;
    std::string chunk(8192, 'z');
    for (int i = 0; i < 100; ++i) {
        splitter.feed(chunk, [&](std::string_view line) {
            EXPECT_EQ(line.size(), PENDING_LINE_CAP);
            ++lines;
        });
        EXPECT_LE(splitter.pending(), PENDING_LINE_CAP);
    }
    EXPECT_EQ(lines, 12u);  // 819200 bytes: twelve whole 64 KiB lines, half of one still pending
    EXPECT_EQ(splitter.pending(), 819200u - 12 * PENDING_LINE_CAP);
}

// The reader stores what it has read before it waits for more: a child that prints and then
// stays quiet (or hangs) leaves its lines where the monitor and the log can see them, however the
// output was cut into reads.
TEST(OutputReader, StoresTheLinesReadBeforeItWaits) {
    const struct {
        const char* name;
        std::size_t lines;  // of 80 bytes
    } cases[] = {{"one line", 1}, {"less than one read", 50}, {"several full reads", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipe = make_pipe();
        auto log = Fd::open("/dev/null", O_WRONLY);
        ASSERT_TRUE(pipe && log);
        auto output = std::make_shared<PracticeOutput>(std::move(*log));
        auto [sender, receiver] = make_reader_done_channel();
        ASSERT_TRUE(spawn_output_reader(std::move(pipe->read_end), output, std::nullopt, std::move(sender)));
        std::string text;
        for (std::size_t i = 0; i < c.lines; ++i) {
            std::string line = "line " + std::to_string(i) + " ";
            line.resize(79, '.');
            text += line + "\n";
        }
        ASSERT_TRUE(common::write_all(pipe->write_end.get(), text));
        // The writer stays open: the reader is now waiting for more.
        const std::string last = "line " + std::to_string(c.lines - 1) + " ";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> lines;
        while (std::chrono::steady_clock::now() < deadline) {
            lines = output->recent_lines();
            if (!lines.empty() && lines.back().starts_with(last)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(last)) << lines.back();
        EXPECT_EQ(lines.size(), std::min<std::size_t>(c.lines, PRACTICE_LINES_KEPT));
        pipe->write_end.reset();
        EXPECT_EQ(receiver.wait_for(std::chrono::seconds(10)), ReaderDoneReceiver::Outcome::Message);
    }
}

}  // namespace
}  // namespace launcher
