/*
 * Reads /proc to measure what this process and its user hold now, so that set_session_limit can
 * turn a +K option into an absolute number and set it as both soft and hard limit with prlimit on
 * the calling process. options_of and saved_settings give the journeys their fixed inputs.
 */
#include "launcher/tests/journey/journey_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace journey {
namespace {

namespace fs = std::filesystem;

std::size_t entries_in(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    // Counting stops at the first error, so a folder that cannot be read gives 0 or whatever was
    // counted before the error.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// The tasks (threads included) of processes of this process's real user: what RLIMIT_NPROC counts.
std::size_t tasks_of_user() {
    const uid_t me = ::getuid();
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        // Only the all-digit entries of /proc are processes. The first number after "Uid:" is the
        // real user. A process whose status cannot be read, or which ended meanwhile, adds
        // nothing.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            unsigned long real = 0;
            if (std::sscanf(line.c_str(), "Uid: %lu", &real) == 1) {
                if (real == me) n += entries_in(it->path() / "task");
                break;
            }
        }
    }
    return n;
}

// A size of /proc/self/status ("VmSize", "VmData") in bytes.
rlim_t own_size(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) << 10;
    return 0;
}

}  // namespace

bool set_session_limit(const std::string& option) {
    const auto colon = option.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = option.substr(0, colon);
    const std::string value = option.substr(colon + 1);
    static const std::map<std::string, __rlimit_resource> resources = {
        {"NOFILE", RLIMIT_NOFILE}, {"NPROC", RLIMIT_NPROC}, {"AS", RLIMIT_AS}, {"DATA", RLIMIT_DATA}};
    const auto which = resources.find(name);
    if (which == resources.end() || value.empty()) return false;
    rlim_t limit = 0;
    if (value[0] == '+') {
        const rlim_t above = std::strtoull(value.c_str() + 1, nullptr, 10);
        // With 12 entries listed and +3, the limit is 11 + 3 = 14.
        if (name == "NOFILE") limit = entries_in("/proc/self/fd") - 1 + above;  // less the look's own
        if (name == "NPROC") limit = tasks_of_user() + above;
        // K is in MiB, hence the shift by 20: +16 over a VmSize of 100 MiB gives 116 MiB.
        if (name == "AS") limit = own_size("VmSize") + (above << 20);
        if (name == "DATA") limit = own_size("VmData") + (above << 20);
    } else {
        limit = std::strtoull(value.c_str(), nullptr, 10);
    }
    // Soft and hard are set to the same value, and pid 0 names the calling process. A value that
    // is not a number reads as 0.
    const rlimit both{limit, limit};
    return ::prlimit(0, which->second, &both, nullptr) == 0;
}

nlohmann::json saved_settings() {
    return {{"settings",
             {{"fullscreen", true},
              {"borderless", true},
              {"rumble", false},
              {"sidePanel", false},
              {"pelkoLevel", 5},
              {"pelkoCharacter", "FOX"},
              {"practiceLevel", 7}}}};
}

std::optional<std::map<std::string, std::string>> options_of(int argc, char** argv, int first) {
    std::map<std::string, std::string> options;
    for (int i = first; i < argc; ++i) {
        const std::string option = argv[i];
        const auto eq = option.find('=');
        if (eq == std::string::npos) return std::nullopt;
        // A repeated key keeps its last value. Only the first '=' splits, so a value may itself
        // contain '='.
        options[option.substr(0, eq)] = option.substr(eq + 1);
    }
    return options;
}

}  // namespace journey
