#pragma once
// What a launcher that stopped (a crash, a kill, a power cut) left half-done in its data folder,
// settled at the next start before anything reads its files: an edit of the emulator's settings
// that was committed is completed and one that was not is dropped, and the temporaries of the
// whole-file writes (launcher.json, the user file, the emulator's settings) are taken away, so
// that none of them outlives that start.

#include <filesystem>

namespace launcher {

// Settles the data folder `app_dir`. Failures are logged (with the file) and otherwise ignored:
// a leftover that cannot be removed stops nothing, as the next write of its file clears it.
// Blocking (file I/O); call once the single-instance lock is held and the log is open.
void settle_leftovers(const std::filesystem::path& app_dir);

}  // namespace launcher
