// libFuzzer target: the input-suggestion calls driven by arbitrary bytes, as an emulator (or a
// remote player's data passed through it) could hand them over: any configuration, local frame
// records, adapter reports of any length and content, remote suggestions and real inputs at any
// frame, predictions. Besides memory errors it checks what every answer promises: an absent
// suggestion is all zero bytes, suggestions are numbered 1, 2, 3... within a game, and every
// prediction slot is either the given input or a suggestion with tag 0.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "input-suggestions/input_suggestions.h"

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] bool empty() const { return at_ >= size_; }
    template <class T>
    T take() {
        T value;
        std::memset(&value, 0, sizeof value);
        const std::size_t from = std::min(at_, size_);
        std::memcpy(&value, data_ + from, std::min(sizeof value, size_ - from));
        at_ += sizeof value;
        return value;
    }
    // Up to `limit` of the remaining bytes, in a buffer of exactly that length.
    std::vector<std::uint8_t> take_block(std::size_t limit) {
        const std::size_t from = std::min(at_, size_);
        const std::size_t n = std::min(limit, size_ - from);
        std::vector<std::uint8_t> out(data_ + from, data_ + from + n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::uint32_t g_sequence = 0;

void check(const Suggestion& s) {
    if (s.present == 0) {
        Suggestion zero;
        std::memset(&zero, 0, sizeof zero);
        if (std::memcmp(&s, &zero, sizeof s) != 0) std::abort();
        return;
    }
    if (s.present != 1 || s.sequence != g_sequence + 1) std::abort();
    g_sequence = s.sequence;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace is = input_suggestions;
    Bytes in(data, size);
    // Small player counts most of the time, so that remote indices hit.
    auto config = in.take<InputSuggestionsConfig>();
    config.remote_player_count = static_cast<std::uint8_t>(config.remote_player_count % 8);
    is::start_game(config);
    g_sequence = 0;
    while (!in.empty()) {
        switch (in.take<std::uint8_t>() % 8) {
        case 0:
            check(is::on_local_frame(in.take<LocalFrameInfo>()));
            break;
        case 1: {
            const auto times = in.take<std::array<std::uint64_t, 4>>();
            const auto length = in.take<std::uint8_t>();
            const std::vector<std::uint8_t> report = in.take_block(length);
            check(is::on_adapter_report(times.data(), report.data(), report.size()));
            break;
        }
        case 2: {
            const auto index = static_cast<std::uint8_t>(in.take<std::uint8_t>() % 8);
            const auto frame = in.take<std::int32_t>();
            const auto sequence = in.take<std::uint32_t>();
            is::on_remote_suggestion(index, frame, sequence, in.take<GameInput>());
            break;
        }
        case 3: {
            const auto index = static_cast<std::uint8_t>(in.take<std::uint8_t>() % 8);
            const auto frame = in.take<std::int32_t>();
            is::on_remote_input(index, frame, in.take<GameInput>());
            break;
        }
        case 4:
            is::reset_remote(static_cast<std::uint8_t>(in.take<std::uint8_t>() % 8));
            break;
        case 5: {
            const PredictionInput given{in.take<GameInput>(), 0xFEEDu};
            const auto index = static_cast<std::uint8_t>(in.take<std::uint8_t>() % 8);
            const auto frame = in.take<std::int32_t>();
            const bool copies_only = (in.take<std::uint8_t>() & 1) != 0;
            const auto slots = is::fill_predictions(index, frame, copies_only, given);
            for (const auto& slot : slots) {
                if (slot.tag != 0 && std::memcmp(&slot, &given, sizeof slot) != 0) std::abort();
            }
            break;
        }
        case 6:
            is::start_game(in.take<InputSuggestionsConfig>());
            g_sequence = 0;
            break;
        default:
            is::end_game();
            g_sequence = 0;
            break;
        }
    }
    is::end_game();
    return 0;
}
