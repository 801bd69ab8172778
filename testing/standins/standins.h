#pragma once
// For tests: installs the stand-ins for Pelko's interpreter and for the emulator into a test's
// data folder and reads what they recorded. The stand-ins are real programs (Python behind a
// shebang); pelko_standin.py and dolphin_standin.py describe their scenario and control files.
// Header-only, so any test binary can use it; needs GLISSO_SOURCE_DIR (every test program has it).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/event_bound.h"

namespace standins {

namespace fs = std::filesystem;

inline fs::path standins_dir() { return fs::path(GLISSO_SOURCE_DIR) / "testing" / "standins"; }

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void install_program(const fs::path& source, const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
}

// <app_dir>/pelko/python/python.exe (mode 0755) and pelko/app/training/practice_online.py.
inline void install_pelko(const fs::path& app_dir) {
    install_program(standins_dir() / "pelko_standin.py", app_dir / "pelko" / "python" / "python.exe");
    write_file(app_dir / "pelko" / "app" / "training" / "practice_online.py", "# stand-in\n");
}

// <app_dir>/dolphin/Glisso_Dolphin.exe (mode 0755).
inline void install_dolphin(const fs::path& app_dir) {
    install_program(standins_dir() / "dolphin_standin.py", app_dir / "dolphin" / "Glisso_Dolphin.exe");
}

// What Pelko's stand-in plays at its next start: {"steps": [...]}. Clears the last record.
inline void write_pelko_scenario(const fs::path& app_dir, const nlohmann::json& scenario) {
    fs::path dir = app_dir / "pelko" / "python";
    fs::remove(dir / "record.json");
    write_file(dir / "scenario.json", scenario.dump());
}

// How the emulator's stand-in ends at its next start. Clears the last record.
inline void write_dolphin_control(const fs::path& app_dir, const nlohmann::json& control) {
    fs::path dir = app_dir / "dolphin";
    fs::remove(dir / "record.json");
    write_file(dir / "control.json", control.dump());
}

inline std::optional<nlohmann::json> wait_record(const fs::path& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ec;
        if (fs::exists(path, ec)) return nlohmann::json::parse(read_file(path));
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The record of the stand-in's last start, waiting up to `timeout` for it.
inline std::optional<nlohmann::json> pelko_record(const fs::path& app_dir,
                                                  std::chrono::milliseconds timeout = testing_waits::kEventBound) {
    return wait_record(app_dir / "pelko" / "python" / "record.json", timeout);
}
inline std::optional<nlohmann::json> dolphin_record(const fs::path& app_dir,
                                                    std::chrono::milliseconds timeout = testing_waits::kEventBound) {
    return wait_record(app_dir / "dolphin" / "record.json", timeout);
}

}  // namespace standins
