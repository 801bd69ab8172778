#pragma once
// What both ways of running gamefile_host share: the two exports, files mapped from the folder, the
// disc a call reads from, and one measured call.

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ffi/glisso_extensions.h"

namespace gamefile_host {

extern decltype(&::glsrx_gamefile_resolve) g_resolve;
extern decltype(&::glsrx_gamefile_free) g_free;
extern const char* g_folder;

struct File {
    const char* name = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
};

[[noreturn]] void fail(const char* what, const char* detail);

// The file `name` of the folder, mapped and read in whole before any call: its pages are the
// file's, not the process's own memory. `name` must outlive the File.
File map_file(const char* name);

// Where a call in flight waits for a fork: its disc reader says it was called, and waits until
// the fork is done.
struct ForkGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

inline void wait_at_gate(ForkGate& gate) {
    std::unique_lock lock(gate.mutex);
    gate.entered = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.released; });
}

// The files a call's links may read; the context of read_disc.
struct Disc {
    std::vector<File> files;
    int slow_ms = 0;            // the reader sleeps this long before it hands over each file
    ForkGate* gate = nullptr;   // where set, the reader's first call waits there
};

struct Measured {
    double ms = 0;
    long faults = 0;  // fresh pages: minor faults of the calling thread during the call
    // The call linked and returned the bytes the first call of the same file returned (a file
    // whose name begins with "bad-" is right when it is left to the emulator, status 1).
    bool right = false;
    std::uint32_t status = 0;       // the call's status, for the message of a call that was not right
    const char* file = nullptr;     // the game file's name
    double gap = 0;  // seconds every thread idled right before the call, 0 for none
};

// One glsrx_gamefile_resolve of `game` and the glsrx_gamefile_free of its result, on this thread.
Measured resolve_and_free(const File& game, Disc& disc);

// The field `key` of /proc/self/status ("VmRSS:", "RssAnon:", ...) in MB; -1 when absent.
double status_mb(const char* key);
// The same of another file of /proc/self ("smaps_rollup", for "LazyFree:").
double proc_mb(const char* file, const char* key);

// Runs the sequence the file `path` lists and prints what it measured.
void run_sequence(const char* path);

}  // namespace gamefile_host
