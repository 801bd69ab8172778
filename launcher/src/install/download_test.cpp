#include "launcher/src/install/download.h"

#include <gtest/gtest.h>

namespace launcher::installer {
namespace {

// The "downloading" values sent after the first message (done 0), for a body cut into chunks.
std::vector<std::uint64_t> sent(std::optional<std::uint64_t> total, const std::vector<std::uint64_t>& chunks) {
    DownloadThrottle throttle(total);
    std::vector<std::uint64_t> out;
    for (auto n : chunks)
        if (throttle.add(n)) out.push_back(throttle.done());
    return out;
}

TEST(DownloadThrottle, KnownLengthStepsByATwoHundredth) {
    // 1000 bytes in chunks of 3 (the last one 1 byte): a message every 5 bytes or more, and 1000.
    std::vector<std::uint64_t> chunks(333, 3);
    chunks.push_back(1);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t d = 6; d <= 996; d += 6) expected.push_back(d);
    expected.push_back(1000);
    EXPECT_EQ(sent(1000, chunks), expected);

    // A body that stops at 999 never sends a final message.
    chunks.pop_back();
    chunks.back() = 3;
    EXPECT_EQ(sent(1000, chunks).back(), 996u);

    // Small totals step by at least one byte; an empty chunk at the start is sent as done 0.
    EXPECT_EQ(sent(100, {0, 1, 1, 98}), (std::vector<std::uint64_t>{0, 1, 2, 100}));
}

TEST(DownloadThrottle, UnknownLengthStepsByOneMebibyte) {
    std::vector<std::uint64_t> chunks(10, 400'000);  // 4 MB, nothing at the end
    EXPECT_EQ(sent(std::nullopt, chunks), (std::vector<std::uint64_t>{1'200'000, 2'400'000, 3'600'000}));
    EXPECT_EQ(sent(std::nullopt, {1'048'575, 1}), (std::vector<std::uint64_t>{1'048'576}));
}

TEST(InstallProgressJson, CompactAndInOrder) {
    EXPECT_EQ(install_progress_json(InstallProgress::unpacking()).dump(), R"({"kind":"unpacking"})");
    EXPECT_EQ(install_progress_json(InstallProgress::downloading(5, 1000)).dump(),
              R"({"kind":"downloading","done":5,"total":1000})");
    EXPECT_EQ(install_progress_json(InstallProgress::downloading(0, std::nullopt)).dump(),
              R"({"kind":"downloading","done":0,"total":null})");
}

}  // namespace
}  // namespace launcher::installer
