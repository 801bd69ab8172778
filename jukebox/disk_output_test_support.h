#pragma once
// For the tests that play through SDL's "disk" audio driver: its output file read back, and where
// a song begins and ends in it. Header-only.

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace jukebox::test {

// What the driver has written so far: stereo floats, without a last half frame.
inline std::vector<float> read_disk_output(const std::string& path) {
    std::vector<float> out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        float buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, sizeof(float), std::size(buffer), f)) > 0) out.insert(out.end(), buffer, buffer + n);
        std::fclose(f);
    }
    out.resize(out.size() / 2 * 2);
    return out;
}

// The first frame whose left sample is above `level` (before it, nothing but silence), or none yet.
inline std::optional<std::size_t> first_sound(const std::vector<float>& out, float level = 0.04f) {
    for (std::size_t i = 0; i < out.size(); i += 2)
        if (out[i] > level) return i / 2;
    return std::nullopt;
}

// Waits until the driver, which writes at the pace of real time, has put `frames` frames after the
// first sound into the file; false when that did not happen within ten minutes.
inline bool wait_for_sound(const std::string& path, std::size_t frames) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < give_up) {
        const auto out = read_disk_output(path);
        const auto start = first_sound(out);
        if (start && out.size() / 2 > *start + frames) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The last frame from `start` on whose left sample is `level` or above (`start` when none is).
inline std::size_t last_frame_at_least(const std::vector<float>& out, std::size_t start, float level) {
    std::size_t end = start;
    for (std::size_t f = start; f < out.size() / 2; ++f)
        if (out[2 * f] >= level) end = f;
    return end;
}

}  // namespace jukebox::test
