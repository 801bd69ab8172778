#pragma once
// A stand-in for the emulator: it loads libglisso_extensions.so with dlopen, finds every export of
// ffi/exports.def by name, and records what the library hands back through the callbacks.
//
// Two log functions and two on-screen-message functions ("first" and "second") let a test tell
// which of two registered functions the library kept. Records are process-wide (the callbacks are
// plain C functions) and guarded by one mutex: the library may call them from any thread.
//
// The library's logging set-up is once per process, so tests that need a fresh library run their
// scenario in a child process (testing/fakehost/child_process.h) and hand the records back.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi/glisso_extensions.h"

namespace fakehost {

// The resolved exports, one member per entry of ffi/exports.def, named like the export.
struct Library {
#define GLSRX_EXPORT(ret, name, params) decltype(&::name) name = nullptr;
#define GLSRX_EXPORT_ALIAS(ret, name, params, target) GLSRX_EXPORT(ret, name, params)
#include "ffi/exports.def"
#undef GLSRX_EXPORT
#undef GLSRX_EXPORT_ALIAS

    // Loads the library once per process (it is linked -z nodelete and never unloaded). A missing
    // library or export ends the process with a message: nothing can be tested without it.
    static const Library& load();
    static const char* path();
};

// Every export name of ffi/exports.def, in the file's order.
const std::vector<std::string>& export_names();

enum class Receiver { First = 1, Second = 2 };

struct LogRecord {
    Receiver receiver;
    std::int32_t level;
    std::int32_t log_type;
    std::string line;
    std::string thread;  // the name of the calling thread
};

struct OsdRecord {
    Receiver receiver;
    std::string text;
    std::uint32_t argb;
    std::uint32_t duration_ms;
    std::string thread;
};

// The callbacks handed to the library.
void log_to_first(std::int32_t level, std::int32_t log_type, const char* line);
void log_to_second(std::int32_t level, std::int32_t log_type, const char* line);
void osd_to_first(const char* text, std::uint32_t argb, std::uint32_t duration_ms);
void osd_to_second(const char* text, std::uint32_t argb, std::uint32_t duration_ms);

std::vector<LogRecord> log_records();
std::vector<OsdRecord> osd_records();

// From now on, every record is also written at once to `fd` as one JSON line ({"log": ...} or
// {"osd": ...}), so that a child process that ends abruptly still hands back what it recorded.
void stream_records_to(int fd);
nlohmann::json to_json(const LogRecord& record);
nlohmann::json to_json(const OsdRecord& record);
LogRecord log_record_from(const nlohmann::json& json);
OsdRecord osd_record_from(const nlohmann::json& json);

// The emulator's start-up: init with `log`, then the library's three log types (enabled, INFO).
inline constexpr std::int32_t kOnlineLogType = 41;
inline constexpr std::int32_t kJukeboxLogType = 42;
inline constexpr std::int32_t kDependenciesLogType = 43;
void start_logging(const Library& lib, GlsrxHostLogFn log = &log_to_first);

// A stand-in for the emulator's disc image, handed to glsrx_gamefile_resolve as the reader's
// context with `disc_reader` as the reader. Every call is recorded, found or not. Not locked: one
// resolve call at a time per disc.
struct FakeDisc {
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::vector<std::string> reads;  // every name asked for, in order
    // Names answered "found" with a null data pointer, as a careless emulator might.
    std::vector<std::string> found_without_data;
    bool outputs_were_cleared = true;  // false once a call found its outputs not null and 0
    // Files served from memory the test mapped itself (for lengths no vector should hold).
    std::map<std::string, std::pair<const std::uint8_t*, std::size_t>> mapped;
    // Names whose read throws std::bad_alloc, as an allocation failing inside the call would.
    std::vector<std::string> throw_bad_alloc;
};
std::uint8_t disc_reader(void* disc, const char* file_name, const std::uint8_t** data, std::size_t* len);

// Names of the threads of this process (/proc/self/task/*/comm), sorted.
std::vector<std::string> thread_names();

// The line with its leading "MM:SS:m " time removed; the time must have that exact form (two
// digits, two digits, one to three digits without leading zeros) or the result is empty.
std::string without_time(const std::string& line);

}  // namespace fakehost
