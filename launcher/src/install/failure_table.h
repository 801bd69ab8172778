#pragma once
// Test-only: a table of failures as the launcher produces them (a JSON file of rows with "case",
// "text" and "cause"), and the check that a scene of its own produces each row, no more, no less.

#include <functional>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/src/install/install_test_support.h"

namespace launcher::installer::testing {

struct ProducedFailure {
    std::string text;
    std::string cause;
    bool skipped = false;  // the scene needs a mount this run may not make
};

using FailureScenes = std::map<std::string, std::function<ProducedFailure()>>;

// Runs the scene of every row of the table at `table_path` and compares what it produced; a scene
// that cannot mount its disk here is reported as skipped.
inline void expect_table_produced(const fs::path& table_path, const FailureScenes& scenes) {
    const auto table = nlohmann::json::parse(read_file(table_path));
    std::size_t rows = 0;
    for (const auto& row : table.at("failures")) {
        const auto name = row.at("case").get<std::string>();
        SCOPED_TRACE(name);
        ++rows;
        const auto scene = scenes.find(name);
        ASSERT_NE(scene, scenes.end()) << "no scene produces this row";
        const ProducedFailure produced = scene->second();
        if (produced.skipped) {
            std::cout << "[ SKIPPED  ] " << name << ": cannot mount its disk here: " << produced.text << "\n";
            continue;
        }
        EXPECT_EQ(produced.text, row.at("text").get<std::string>());
        EXPECT_EQ(produced.cause, row.at("cause").get<std::string>());
    }
    EXPECT_EQ(rows, scenes.size()) << "a scene without its row in the table";
}

}  // namespace launcher::installer::testing
