#pragma once
// What both ways of running gamefile_host share: the two exports, files mapped from the folder, the
// disc a call reads from, and one measured call.

#include <cstddef>
#include <cstdint>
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

// The files a call's links may read; the context of read_disc.
struct Disc {
    std::vector<File> files;
};

struct Measured {
    double ms = 0;
    long faults = 0;  // fresh pages: minor faults of the calling thread during the call
    bool right = false;  // the call linked and returned a file longer than the game file
};

// One glsrx_gamefile_resolve of `game` and the glsrx_gamefile_free of its result, on this thread.
Measured resolve_and_free(const File& game, Disc& disc);

// The field `key` of /proc/self/status ("VmRSS:", "RssAnon:", ...) in MB; -1 when absent.
double status_mb(const char* key);

// Runs the sequence the file `path` lists and prints what it measured.
void run_sequence(const char* path);

}  // namespace gamefile_host
