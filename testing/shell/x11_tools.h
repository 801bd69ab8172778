#pragma once
// The X11 command-line tools the shell's window tests read the real window with (xwininfo,
// xprop, xdotool, ImageMagick's import), run on the test's display.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace testing_shell {

// The standard output of a command line (test-made, no outside input), or none on failure.
inline std::optional<std::string> command_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

// A number after `label` in text such as xwininfo's "  Width: 960".
inline std::optional<int> number_after(const std::string& text, const std::string& label) {
    auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    at += label.size();
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = at;
    if (end < text.size() && text[end] == '-') ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at) return std::nullopt;
    return std::stoi(text.substr(at, end - at));
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

inline std::optional<Geometry> window_geometry(std::uint64_t window) {
    auto info = command_output("xwininfo -id " + std::to_string(window));
    if (!info) return std::nullopt;
    auto x = number_after(*info, "Absolute upper-left X:"), y = number_after(*info, "Absolute upper-left Y:");
    auto w = number_after(*info, "Width:"), h = number_after(*info, "Height:");
    if (!x || !y || !w || !h) return std::nullopt;
    return Geometry{*x, *y, *w, *h};
}

inline std::optional<Geometry> screen_geometry() {
    auto info = command_output("xwininfo -root");
    if (!info) return std::nullopt;
    auto w = number_after(*info, "Width:"), h = number_after(*info, "Height:");
    if (!w || !h) return std::nullopt;
    return Geometry{0, 0, *w, *h};
}

}  // namespace testing_shell
