#pragma once
// In-process logging for the service client's tests: the bridge goes to the fake host's recorder
// once per process, with the library's three containers enabled.

#include <string>
#include <vector>

#include "dolphin/logger.h"
#include "testing/fakehost/fake_host.h"

namespace glisso_hq_api::test {

inline void ensure_logging() {
    static const bool started = [] {
        dolphin_logger::init(&fakehost::log_to_first);
        dolphin_logger::register_container("GLISSO_EXT_ONLINE", fakehost::kOnlineLogType, 1, 4);
        dolphin_logger::register_container("GLISSO_EXT_JUKEBOX", fakehost::kJukeboxLogType, 1, 4);
        dolphin_logger::register_container("GLISSO_EXT_DEPENDENCIES", fakehost::kDependenciesLogType, 1, 4);
        return true;
    }();
    (void)started;
}

// Marks where the recorded lines stand; `lines()` gives what came after, without the time and
// source-location part ("LEVEL[target]: fields \n").
class LogWatch {
public:
    LogWatch() : start_(fakehost::log_records().size()) { ensure_logging(); }

    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const auto records = fakehost::log_records();
        for (std::size_t i = start_; i < records.size(); ++i) {
            const std::string& line = records[i].line;
            // "MM:SS:m file:line LEVEL[...": drop the two words before the level.
            const auto first = line.find(' ');
            const auto second = line.find(' ', first + 1);
            out.push_back(line.substr(second + 1));
        }
        return out;
    }

private:
    std::size_t start_;
};

}  // namespace glisso_hq_api::test
