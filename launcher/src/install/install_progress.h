#pragma once
// The messages of the install command's progress channel.

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "launcher/shell/shell.h"

namespace launcher::installer {

struct InstallProgress {
    enum class Kind { Downloading, Unpacking } kind = Kind::Unpacking;
    std::uint64_t done = 0;                // Downloading: bytes written so far
    std::optional<std::uint64_t> total;    // Downloading: the announced length, if any

    static InstallProgress downloading(std::uint64_t done, std::optional<std::uint64_t> total) {
        return {Kind::Downloading, done, total};
    }
    static InstallProgress unpacking() { return {}; }
    bool operator==(const InstallProgress&) const = default;
};

// {"kind":"downloading","done":N,"total":N|null} or {"kind":"unpacking"}.
[[nodiscard]] nlohmann::ordered_json install_progress_json(const InstallProgress& message);

// Sends the message on the page's channel; false when the page is gone (callers go on).
bool serialize_install_progress(const InstallProgress& message, const shell::Channel& channel);

// Where the install command's progress goes: the page's channel, or a test's recorder.
using ProgressSink = std::function<void(const InstallProgress&)>;

}  // namespace launcher::installer
