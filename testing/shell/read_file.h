#pragma once
// The whole content of a file, or the empty text when it cannot be read (tests only).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_shell {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace testing_shell
