#pragma once
// Where a text stands in the repository's sources, so that tests can expect the exact
// "<file>:<line>" of a log line without writing line numbers down.

#include <fstream>
#include <stdexcept>
#include <string>

namespace fakehost {

// The 1-based number of the only line of `file` (relative to the repository) holding `needle`.
inline int source_line_of(const std::string& file, const std::string& needle) {
    std::ifstream in(std::string(GLISSO_SOURCE_DIR) + "/" + file);
    std::string line;
    int number = 0;
    int found = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find(needle) != std::string::npos) {
            if (found) throw std::runtime_error(needle + " stands twice in " + file);
            found = number;
        }
    }
    if (!found) throw std::runtime_error(needle + " not found in " + file);
    return found;
}

}  // namespace fakehost
