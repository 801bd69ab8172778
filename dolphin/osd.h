#pragma once
// On-screen messages through the emulator's function.
//
// The function is stored once per process by the first device creation (`set_osd_callback`) and
// never changes afterwards. `add_osd_message` may be called from any thread, also several at once;
// it takes no lock, copies the text, calls the emulator's function on the calling thread and
// releases the copy after the call (the emulator copies what it keeps). Before the function is
// stored, messages are dropped without a trace.

#include <cstdint>
#include <string>
#include <string_view>

namespace dolphin_integrations {

// (NUL-terminated UTF-8 text, ARGB colour, duration in milliseconds).
using OsdAddMsgFn = void (*)(const char* text, std::uint32_t argb, std::uint32_t duration_ms);

class OsdColor {
public:
    enum Kind : std::uint8_t { Cyan = 0, Green = 1, Red = 2, Yellow = 3, Custom = 4 };

    constexpr OsdColor(Kind kind) : kind_(kind) {}  // NOLINT: a variant name reads as the colour
    [[nodiscard]] static constexpr OsdColor custom(std::uint32_t argb) { return OsdColor(Custom, argb); }

    [[nodiscard]] constexpr std::uint32_t argb() const {
        switch (kind_) {
            case Cyan: return 0xFF00FFFF;
            case Green: return 0xFF00FF00;
            case Red: return 0xFFFF0000;
            case Yellow: return 0xFFFFFF30;
            case Custom: return custom_;
        }
        return custom_;
    }

private:
    constexpr OsdColor(Kind kind, std::uint32_t custom) : kind_(kind), custom_(custom) {}
    Kind kind_;
    std::uint32_t custom_ = 0;
};

class OsdDuration {
public:
    enum Kind : std::uint8_t { Short = 0, Normal = 1, VeryLong = 2, Custom = 3 };

    constexpr OsdDuration(Kind kind) : kind_(kind) {}  // NOLINT: a variant name reads as the duration
    [[nodiscard]] static constexpr OsdDuration custom(std::uint32_t ms) { return OsdDuration(Custom, ms); }

    [[nodiscard]] constexpr std::uint32_t milliseconds() const {
        switch (kind_) {
            case Short: return 2000;
            case Normal: return 5000;
            case VeryLong: return 10000;
            case Custom: return custom_;
        }
        return custom_;
    }

private:
    constexpr OsdDuration(Kind kind, std::uint32_t ms) : kind_(kind), custom_(ms) {}
    Kind kind_;
    std::uint32_t custom_ = 0;
};

// Keeps the first function stored in this process; later calls change nothing. Concurrent first
// calls store exactly one of their functions.
void set_osd_callback(OsdAddMsgFn fn) noexcept;

// Shows `text`. A text holding a NUL byte is not shown: an ERROR event (target
// `dolphin_integrations`) says so instead.
void add_osd_message(OsdColor color, OsdDuration duration, std::string_view text);

// The NUL found in a text meant for the emulator; its debug form is "NulError { position: N }".
struct NulError {
    std::size_t position;
};
[[nodiscard]] std::string debug_string(const NulError& error);

}  // namespace dolphin_integrations
