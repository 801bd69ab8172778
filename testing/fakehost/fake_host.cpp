/*
 * Implements the fake host. The library is loaded once through dlopen, and each entry of
 * ffi/exports.def is resolved by name through an X-macro. The four callbacks append to
 * process-wide log and on-screen-message vectors under one mutex. Once stream_records_to has set a
 * descriptor, each record is also written there as one JSON line before it is stored, and
 * log_record_from and osd_record_from turn such lines back into records. The file also holds the
 * disc reader for FakeDisc, a thread-name listing from /proc and a parser that strips the log time
 * prefix.
 */
#include "testing/fakehost/fake_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>

namespace fakehost {
namespace {

// Guards g_logs, g_osds and g_stream_fd; stream is only called with it held, so JSON lines from
// different threads never interleave on the descriptor.
std::mutex g_mutex;
std::vector<LogRecord> g_logs;
std::vector<OsdRecord> g_osds;
// Negative means no streaming.
int g_stream_fd = -1;

void stream(const nlohmann::json& record) {
    if (g_stream_fd < 0) return;
    // With replace, a line holding invalid UTF-8 is dumped with replacement characters instead of
    // making dump throw inside a callback.
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::size_t done = 0;
    // Loops over partial writes; a failed or zero-byte write ends the loop and leaves the rest of
    // the line unwritten.
    while (done < line.size()) {
        const ssize_t n = ::write(g_stream_fd, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string calling_thread() {
    // Linux thread names hold at most 15 characters plus the NUL; the zeroed buffer yields an
    // empty name if the call fails.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

void record_log(Receiver receiver, std::int32_t level, std::int32_t log_type, const char* line) {
    // The record, including the thread name, is built before the lock is taken, so only the stream
    // write and the push happen under it.
    LogRecord r{receiver, level, log_type, line, calling_thread()};
    std::lock_guard lock(g_mutex);
    stream({{"log", to_json(r)}});
    g_logs.push_back(std::move(r));
}

void record_osd(Receiver receiver, const char* text, std::uint32_t argb, std::uint32_t duration_ms) {
    OsdRecord r{receiver, text, argb, duration_ms, calling_thread()};
    std::lock_guard lock(g_mutex);
    stream({{"osd", to_json(r)}});
    g_osds.push_back(std::move(r));
}

}  // namespace

const char* Library::path() { return GLISSO_EXTENSIONS_PATH; }

const Library& Library::load() {
    // The static initialiser runs once even with concurrent callers; the Library is allocated and
    // never deleted. With RTLD_NOW, unresolvable symbols make the load itself fail.
    static const Library* loaded = [] {
        void* handle = ::dlopen(path(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "fake host: cannot load %s: %s\n", path(), ::dlerror());
            std::abort();
        }
        auto* lib = new Library;
// Each entry expands to a dlsym lookup under its own name, cast to the member's type; an alias
// entry is looked up under its own name, not its target's.
#define GLSRX_EXPORT(ret, name, params)                                                 \
    lib->name = reinterpret_cast<decltype(lib->name)>(::dlsym(handle, #name));          \
    if (!lib->name) {                                                                   \
        std::fprintf(stderr, "fake host: the library does not export %s\n", #name);     \
        std::abort();                                                                   \
    }
#define GLSRX_EXPORT_ALIAS(ret, name, params, target) GLSRX_EXPORT(ret, name, params)
#include "ffi/exports.def"
#undef GLSRX_EXPORT
#undef GLSRX_EXPORT_ALIAS
        return lib;
    }();
    return *loaded;
}

const std::vector<std::string>& export_names() {
    // The same X-macro expands to string literals, so the list keeps the file's order.
    static const std::vector<std::string> names = {
#define GLSRX_EXPORT(ret, name, params) #name,
#define GLSRX_EXPORT_ALIAS(ret, name, params, target) #name,
#include "ffi/exports.def"
#undef GLSRX_EXPORT
#undef GLSRX_EXPORT_ALIAS
    };
    return names;
}

void log_to_first(std::int32_t level, std::int32_t log_type, const char* line) {
    record_log(Receiver::First, level, log_type, line);
}
void log_to_second(std::int32_t level, std::int32_t log_type, const char* line) {
    record_log(Receiver::Second, level, log_type, line);
}
void osd_to_first(const char* text, std::uint32_t argb, std::uint32_t duration_ms) {
    record_osd(Receiver::First, text, argb, duration_ms);
}
void osd_to_second(const char* text, std::uint32_t argb, std::uint32_t duration_ms) {
    record_osd(Receiver::Second, text, argb, duration_ms);
}

std::vector<LogRecord> log_records() {
    std::lock_guard lock(g_mutex);
    return g_logs;
}

std::vector<OsdRecord> osd_records() {
    std::lock_guard lock(g_mutex);
    return g_osds;
}

nlohmann::json to_json(const LogRecord& r) {
    return {{"receiver", static_cast<int>(r.receiver)},
            {"level", r.level},
            {"log_type", r.log_type},
            {"line", r.line},
            {"thread", r.thread}};
}

nlohmann::json to_json(const OsdRecord& r) {
    return {{"receiver", static_cast<int>(r.receiver)},
            {"text", r.text},
            {"argb", r.argb},
            {"duration_ms", r.duration_ms},
            {"thread", r.thread}};
}

// at() throws on a missing key, so a malformed streamed line fails loudly instead of giving
// default fields.
LogRecord log_record_from(const nlohmann::json& r) {
    return LogRecord{static_cast<Receiver>(r.at("receiver").get<int>()), r.at("level").get<std::int32_t>(),
                     r.at("log_type").get<std::int32_t>(), r.at("line").get<std::string>(),
                     r.at("thread").get<std::string>()};
}

OsdRecord osd_record_from(const nlohmann::json& r) {
    return OsdRecord{static_cast<Receiver>(r.at("receiver").get<int>()), r.at("text").get<std::string>(),
                     r.at("argb").get<std::uint32_t>(), r.at("duration_ms").get<std::uint32_t>(),
                     r.at("thread").get<std::string>()};
}

void stream_records_to(int fd) {
    std::lock_guard lock(g_mutex);
    // Set under the mutex, so each record is either streamed whole or not at all.
    g_stream_fd = fd;
}

void start_logging(const Library& lib, GlsrxHostLogFn log) {
    lib.glsrx_logging_init(log);
    lib.glsrx_logging_register_container("GLISSO_EXT_ONLINE", kOnlineLogType, 1, 4);
    lib.glsrx_logging_register_container("GLISSO_EXT_JUKEBOX", kJukeboxLogType, 1, 4);
    lib.glsrx_logging_register_container("GLISSO_EXT_DEPENDENCIES", kDependenciesLogType, 1, 4);
}

std::uint8_t disc_reader(void* context, const char* file_name, const std::uint8_t** data, std::size_t* len) {
    auto& disc = *static_cast<FakeDisc*>(context);
    const std::string name = file_name;
    disc.reads.push_back(name);
    // The library must pass *data null and *len 0; one call that does not clears the flag for
    // good.
    if (*data != nullptr || *len != 0) disc.outputs_were_cleared = false;
    // Order matters: found_without_data answers 1 with the outputs left as they came, before any
    // throw or lookup; mapped entries shadow files of the same name.
    if (std::find(disc.found_without_data.begin(), disc.found_without_data.end(), name) != disc.found_without_data.end())
        return 1;
    if (std::find(disc.throw_bad_alloc.begin(), disc.throw_bad_alloc.end(), name) != disc.throw_bad_alloc.end())
        throw std::bad_alloc();
    if (const auto mapped = disc.mapped.find(name); mapped != disc.mapped.end()) {
        *data = mapped->second.first;
        *len = mapped->second.second;
        return 1;
    }
    const auto it = disc.files.find(name);
    // 0 means not found; the outputs stay untouched.
    if (it == disc.files.end()) return 0;
    *data = it->second.data();
    *len = it->second.size();
    return 1;
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(dir);
    // readdir order is unspecified; sorting makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Example: "12:34:567 text" gives "text", "01:02:0 x" gives "x", and "01:02:089 x" gives ""
// because of the leading zero.
std::string without_time(const std::string& line) {
    const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    // Two-digit minute and second.
    if (!digit(0) || !digit(1) || line.size() < 6 || line[2] != ':' || !digit(3) || !digit(4) || line[5] != ':')
        return {};
    // Rejects a first digit above 5 in the first field or above 6 in the second, so "60:00:0 x"
    // gives "".
    if (line[0] > '5' || line[3] > '6') return {};
    // The millisecond: 1 to 3 digits, no leading zero unless it is 0.
    std::size_t i = 6;
    while (digit(i) && i < 9) ++i;
    const std::size_t digits = i - 6;
    if (digits == 0 || i >= line.size() || line[i] != ' ') return {};
    if (digits > 1 && line[6] == '0') return {};
    return line.substr(i + 1);
}

}  // namespace fakehost
