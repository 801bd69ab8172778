#pragma once
// The bridge from the library's log events (dolphin/log.h) to the emulator's log.
//
// The emulator hands over its log function once (`init`) and declares its log types as containers
// (`register_container`). Each event goes to the first container whose kind equals the event's
// target, else to the first `GLISSO_EXT_DEPENDENCIES` container, and is written as one line
//   "MM:SS:mmm <file>:<line> <LEVEL>[<target>]: name=value name=value \n"
// only when that container's `is_enabled` byte is exactly 1.
//
// Threads: every call may come from any thread. An event bound for a switched-off container is
// dropped after a few atomic loads, without any lock. Other events take the read lock of the
// container list for the whole of their delivery, so the emulator's function may run on several threads at once;
// the three container calls take the write lock. The emulator's function must not call back into
// the container calls (it would wait for itself).
//
// Fatal errors (common::fatal): the container calls before `init`, a kind that is not UTF-8, and a
// poisoned container list. Problems while delivering an event go to stderr and drop the event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dolphin/log.h"

namespace dolphin_logger {

// (level number, log type, NUL-terminated line valid only during the call).
using HostLogFn = void (*)(std::int32_t level, std::int32_t log_type, const char* line);

struct LogContainer {
    logging::Level level;  // kept up to date, not consulted
    std::string kind;
    std::int32_t log_type;
    std::uint8_t is_enabled;  // lines are forwarded only when exactly 1
};

// Creates the container list when it does not exist yet; the first call also installs the layer
// with `host_log_fn` and the stack-trace report of fatal errors. Later calls keep the first
// function. Safe under concurrent calls.
void init(HostLogFn host_log_fn);

void register_container(const char* kind, std::int32_t log_type, std::uint8_t is_enabled, std::int32_t level);
// The first container of that kind gets the new flag and level; an unknown kind changes nothing.
void update_container(const char* kind, std::uint8_t is_enabled, std::int32_t level);
// Sets the level of every container.
void mainline_update_log_level(std::int32_t level);

// The emulator's level numbers: 2 ERROR, 3 WARN, 4 INFO, anything else DEBUG.
[[nodiscard]] logging::Level level_from_host(std::int32_t level) noexcept;
// TRACE and DEBUG 5, INFO 4, WARN 3, ERROR 2.
[[nodiscard]] std::int32_t level_to_host(logging::Level level) noexcept;
[[nodiscard]] std::string_view level_name(logging::Level level) noexcept;

struct ClockReading {
    int minute;
    int second;
    int millisecond;
};

// The current local time; UTC (after a note on stderr) when the local time cannot be determined.
[[nodiscard]] ClockReading read_clock();

// Appends "MM:SS:m <file>:<line> <LEVEL>[<target>]: " (millisecond without leading zeros). The
// file is shown relative to the repository.
void append_prefix(std::string& out, const ClockReading& clock, const logging::Event& event);

// Appends "name=value " for every field, in order.
void append_fields(std::string& out, const logging::Event& event);

// A copy of the container list; nothing before `init`.
[[nodiscard]] std::optional<std::vector<LogContainer>> containers_snapshot();

}  // namespace dolphin_logger
