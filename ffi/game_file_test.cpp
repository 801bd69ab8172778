// Texts of the game-file log lines.

#include "ffi/game_file.h"

#include <gtest/gtest.h>

namespace ffi {
namespace {

// 999'960 ns is below 1 ms, so µs is kept: (9'999'600 + 500) / 1000 = 10000 tenths, which prints
// "1000.0µs". 12'350 gives 124 tenths, so a half rounds up.
TEST(GameFileTexts, ElapsedTimeHasOneDecimalAndTheLargestFittingUnit) {
    using std::chrono::nanoseconds;
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0.0ns"},           {999, "999.0ns"},          {1'000, "1.0µs"},        {4'200'000, "4.2ms"},
        {999'960, "1000.0µs"},  {1'000'000'000, "1.0s"},   {61'250'000'000, "61.3s"}, {12'345, "12.3µs"}, {12'350, "12.4µs"},
    };
    for (const auto& [ns, text] : cases) EXPECT_EQ(elapsed_text(nanoseconds(ns)), text) << ns;
}

// The last case shows that quotes, backslashes and newlines in a name come out escaped.
TEST(GameFileTexts, NamesReadAreListedInTheirDebugForm) {
    EXPECT_EQ(names_text({}), "[]");
    EXPECT_EQ(names_text({"PlCa.dat", "PlCa.usd"}), R"(["PlCa.dat", "PlCa.usd"])");
    EXPECT_EQ(names_text({"a\"b\\c\n"}), R"(["a\"b\\c\n"])");
}

}  // namespace
}  // namespace ffi
