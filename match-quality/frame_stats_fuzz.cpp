// libFuzzer target: the match-quality judge fed arbitrary frame records (any frame numbers, times
// running backwards, huge pings, stall flags of any value) between starts and ends of games. Besides
// memory errors and undefined arithmetic it checks the judge's promise: at most one frame per game
// answers true, and only in a ranked game.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "match-quality/match_quality.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    bool ranked = false;
    int verdicts = 0;
    bool game = false;
    while (at < size) {
        const std::uint8_t op = data[at++];
        if (op % 16 == 0) {
            MatchQualityConfig config{0, 0};
            std::memcpy(&config, data + at, std::min(sizeof config, size - at));
            at += std::min(sizeof config, size - at);
            match_quality::start_game(config);
            ranked = (config.ranked & 1) != 0;
            verdicts = 0;
            game = true;
            continue;
        }
        if (op % 16 == 1) {
            match_quality::end_game();
            game = false;
            continue;
        }
        FrameStats stats;
        std::memset(&stats, 0, sizeof stats);
        std::memcpy(&stats, data + at, std::min(sizeof stats, size - at));
        at += std::min(sizeof stats, size - at);
        // Mostly frames near the evaluation points, so that windows complete.
        if (op & 0x80) stats.frame = 120 + 150 * static_cast<std::int32_t>(op & 0x3F);
        if (match_quality::on_frame(stats)) {
            if (!game || !ranked || ++verdicts > 1) std::abort();
        }
    }
    match_quality::end_game();
    return 0;
}
