#pragma once
// Where a test program finds the checkout and the build folder: by fixed relative paths from its
// own folder, never by absolute paths compiled in. Two checkouts then compile the same test
// objects byte for byte, and the second one's build takes them from the compiler cache.
// Every test program gets this header first (cmake/Folders.cmake, glisso_program_dirs).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace program_dirs {

inline std::string from_program(const char* relative) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "cannot tell where this test program is (/proc/self/exe): %s\n",
                     error.message().c_str());
        std::abort();
    }
    std::string dir = (program.parent_path() / relative).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

inline const std::string& source() {
    static const std::string dir = from_program(GLISSO_SOURCE_FROM_PROGRAM);
    return dir;
}

inline const std::string& binary() {
    static const std::string dir = from_program(GLISSO_BINARY_FROM_PROGRAM);
    return dir;
}

}  // namespace program_dirs

#define GLISSO_SOURCE_DIR (::program_dirs::source())
#define GLISSO_BINARY_DIR (::program_dirs::binary())
