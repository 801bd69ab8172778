#pragma once
// The disc-image MD5 check: the state the emulator polls, and the body of the thread that hashes
// the image (or takes its digest from the `iso-cache` file) and compares the digest with the
// images known to make online games go out of step.
//
// Threads: the hasher thread writes the state; the emulator's threads and the report queue read
// it. The state's lock is held only to copy or replace it, never while hashing. A poisoned lock
// is no fatal error here: a writer keeps the old state and a reader sees `Error`, each with an
// ERROR line "Unable to lock iso_md5_check_state".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "common/poison_mutex.h"

namespace game_reporter {

struct IsoMd5CheckState {
    enum class Kind : std::uint8_t { NotStarted, Running, Valid, KnownDesync, Error };
    Kind kind = Kind::NotStarted;
    std::string digest;  // the 32 lowercase hex digits, for Valid and KnownDesync only
};
using SharedIsoMd5CheckState = std::shared_ptr<common::PoisonMutex<IsoMd5CheckState>>;

[[nodiscard]] SharedIsoMd5CheckState make_iso_md5_check_state();  // NotStarted
void set_iso_md5_check_state(const SharedIsoMd5CheckState& state, IsoMd5CheckState next);
// The body of GameReporter::iso_md5_check (a poisoned lock: ERROR line, Error).
[[nodiscard]] IsoMd5CheckState read_iso_md5_check_state(const SharedIsoMd5CheckState& state);

// The body of the thread "GameReporterISOHasherThread" (the reporter starts and names the thread).
// Blocks until the digest is known or the image has failed; reads the whole image on a cache miss.
void iso_md5_hasher_thread(SharedIsoMd5CheckState state, std::string iso_path, std::string user_config_folder);

struct IsoMd5CheckWords {
    std::uint32_t kind;
    std::uint32_t result;
};  // the C record's two words
// NotStarted 0/0, Running 1/0, Valid 2/1, KnownDesync 2/2, Error 2/3.
[[nodiscard]] IsoMd5CheckWords iso_md5_check_words(const IsoMd5CheckState& state);

// Digests of released disc images that are known to cause desyncs.
inline constexpr std::array<std::string_view, 10> KNOWN_DESYNC_MD5S = {
    "1b2a9d6c4e8f07a35c1d2e3f40516273", "3f0e7c9a12b4d5e6f708192a3b4c5d6e", "5a6b7c8d9e0f1a2b3c4d5e6f70819203",
    "7d3e1f2a9b8c4d5e6f0a1b2c3d4e5f60", "9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a49", "b1c2d3e4f5061728394a5b6c7d8e9f0a",
    "c4e5f60718293a4b5c6d7e8f9a0b1c2d", "d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f", "e7f8091a2b3c4d5e6f708192a3b4c5d6",
    "f3e2d1c0b9a8f7e6d5c4b3a29180706f",
};

// Compares `digest` with KNOWN_DESYNC_MD5S and sets the final state. A match is logged (WARN
// "Potential desync ISO detected") and shown on screen in red for 20 seconds; anything else,
// a digest of another length included, is `Valid`.
void check_iso_md5(const SharedIsoMd5CheckState& state, const std::string& digest);

// The image opened for hashing. Opening never waits for a writer (a FIFO in place of the image).
[[nodiscard]] common::Result<common::Fd> open_iso_for_md5(const std::filesystem::path& iso_path);
// The MD5 of everything from the file's current offset to its end, as 32 lowercase hex digits,
// read through one 8 MiB buffer. Refuses an interactive console and anything that is not a
// regular file, whose end might never come.
[[nodiscard]] common::Result<std::string> md5_hex_of(const common::Fd& file);

}  // namespace game_reporter
