#pragma once
// What the journey programs the fault sweep runs (scripts/fault_sweep.py) share: their options,
// and a resource limit set on the running launcher during its session, as `prlimit --pid` sets it.

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace journey {

// Sets NAME:VALUE on this process (soft and hard): NAME is NOFILE, NPROC, AS or DATA, VALUE a
// number or +K, K above what is in use now (descriptors of the process, tasks of its real user,
// MiB of its address space or data). False for a wrong option or a refusal.
bool set_session_limit(const std::string& option);

// The arguments of the settings-save journey's set_dolphin_settings: every setting changed.
nlohmann::json saved_settings();

// The key=value options of argv[first...]; none when one has no '='.
std::optional<std::map<std::string, std::string>> options_of(int argc, char** argv, int first);

}  // namespace journey
