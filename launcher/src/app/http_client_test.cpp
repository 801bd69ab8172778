// The download speed floor, driven by a clock the test holds: the launcher's own floor (1 KiB/s
// over a minute) against trickles that never stall long enough for the stall time-out.

#include "launcher/src/app/http_client.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace launcher {
namespace {

using std::chrono::milliseconds;

TEST(RateFloor, AWholeWindowUnderTheFloorFailsTheDownload) {
    struct Case {
        const char* name;
        std::size_t first_bytes;  // arrive with the head
        milliseconds every;       // then a piece of `bytes` this often
        std::size_t bytes;
        std::optional<milliseconds> fails_at;  // from the head; none: runs the whole ten minutes
    };
    const Case cases[] = {
        // The first check comes with the first piece at or past 60 s: 67 x 0.9 s.
        {"a byte every 0.9 s", 0, milliseconds(900), 1, milliseconds(60'300)},
        {"exactly 1 KiB every second", 0, milliseconds(1000), 1024, std::nullopt},
        {"4 KiB every 3 s", 0, milliseconds(3000), 4096, std::nullopt},
        {"1 KiB every 1.1 s", 0, milliseconds(1100), 1024, milliseconds(60'500)},
        // A fast first minute buys that minute only: the next window starts afresh at 60.3 s.
        {"a MiB, then a byte every 0.9 s", 1 << 20, milliseconds(900), 1, milliseconds(120'600)},
    };
    const RateFloor::Clock::time_point head{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateFloor floor(kDownloadMinimumRate, head);
        std::optional<milliseconds> failed;
        if (c.first_bytes && !floor.add(c.first_bytes, head)) failed = milliseconds(0);
        for (milliseconds at = c.every; !failed && at <= milliseconds(600'000); at += c.every)
            if (!floor.add(c.bytes, head + at)) failed = at;
        EXPECT_EQ(failed, c.fails_at);
        EXPECT_EQ(floor.failure_text(), "download too slow: under 1024 bytes/s for 60 s");
    }
}

}  // namespace
}  // namespace launcher
