#pragma once
// Failures as values. An `Error` is what a failed operation reports upward: its display text
// (exactly what reaches the page or a log line) and, for operating-system failures, the errno
// it came from so that callers can tell "not found" from other causes without parsing text.

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// "<strerror> (os error N)", the display form of an operating-system error.
[[nodiscard]] std::string os_error_text(int code);

class [[nodiscard]] Error {
public:
    explicit Error(std::string text, int os_code = 0) : text_(std::move(text)), os_code_(os_code) {}

    // The display text of errno `code`.
    static Error from_errno(int code) { return Error(os_error_text(code), code); }
    // The display text of the current errno (read at once, before anything can change it).
    static Error last_os_error() { return from_errno(errno); }

    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] int os_code() const { return os_code_; }
    [[nodiscard]] bool is_not_found() const { return os_code_ == ENOENT; }

private:
    std::string text_;
    int os_code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace common

// Passes the error of an expected<T, E> up to the caller, else yields the value.
#define TRY(expr)                                                   \
    __extension__({                                                 \
        auto _try_result = (expr);                                  \
        if (!_try_result) [[unlikely]]                              \
            return std::unexpected(std::move(_try_result).error()); \
        std::move(_try_result).value();                             \
    })

// The same for expected<void, E>.
#define TRY_VOID(expr)                                              \
    do {                                                            \
        auto _try_result = (expr);                                  \
        if (!_try_result) [[unlikely]]                              \
            return std::unexpected(std::move(_try_result).error()); \
    } while (0)
