#pragma once
// Test-only: a table of failures as the launcher produces them (a JSON file of rows with "case",
// "text" and "cause", and "detail" where the system's text travels beside a failure code), and the tests that a scene of its own produces each row, no more, no less.
// Each row is a test of its own, so that a row whose scene cannot run here (it needs a mount this
// run may not make) is reported as skipped, never counted as passed.

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/src/install/install_test_support.h"

namespace launcher::installer::testing {

struct ProducedFailure {
    std::string text;
    std::string cause;
    bool skipped = false;  // the scene needs a mount this run may not make; `text` says why
    std::string detail = {};  // the system's text beside a failure code
};

using FailureScenes = std::map<std::string, std::function<ProducedFailure()>>;

struct FailureRow {
    std::string name;  // the row's "case"
    std::string text;
    std::string cause;
    std::string detail;
};

inline std::vector<FailureRow> failure_rows(const fs::path& table_path) {
    std::vector<FailureRow> rows;
    const auto table = nlohmann::json::parse(read_file(table_path));
    for (const auto& row : table.at("failures"))
        rows.push_back({row.at("case").get<std::string>(), row.at("text").get<std::string>(),
                        row.at("cause").get<std::string>(), row.value("detail", std::string())});
    return rows;
}

// The row's case as a test name: letters and digits, anything else an underscore.
inline std::string failure_row_test_name(const FailureRow& row) {
    std::string name;
    for (const char c : row.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name;
}

// How GoogleTest (and so CTest) names a row's parameter: as its test name, not as its bytes.
inline void PrintTo(const FailureRow& row, std::ostream* out) { *out << failure_row_test_name(row); }

// Runs the row's scene and compares what it produced; a scene that cannot mount its disk skips.
inline void expect_row_produced(const FailureRow& row, const FailureScenes& scenes) {
    const auto scene = scenes.find(row.name);
    ASSERT_NE(scene, scenes.end()) << "no scene produces this row";
    const ProducedFailure produced = scene->second();
    if (produced.skipped) GTEST_SKIP() << "cannot mount its disk here: " << produced.text;
    EXPECT_EQ(produced.text, row.text);
    EXPECT_EQ(produced.cause, row.cause);
    EXPECT_EQ(produced.detail, row.detail);
}

inline void expect_every_scene_has_its_row(const fs::path& table_path, const FailureScenes& scenes) {
    std::vector<std::string> in_table;
    for (const auto& row : failure_rows(table_path)) in_table.push_back(row.name);
    std::sort(in_table.begin(), in_table.end());
    std::vector<std::string> with_scene;
    for (const auto& [name, scene] : scenes) with_scene.push_back(name);
    EXPECT_EQ(in_table, with_scene);
}

}  // namespace launcher::installer::testing

// The tests of one table: `Suite`/Rows.Produces/<case> for each row of the file at `table_path`
// with the scenes `scenes()`, and `Suite`.EveryRowHasItsScene.
#define GLISSO_FAILURE_TABLE_TESTS(Suite, table_path, scenes)                                                     \
    class Suite : public ::testing::TestWithParam<::launcher::installer::testing::FailureRow> {};               \
    TEST_P(Suite, Produces) { ::launcher::installer::testing::expect_row_produced(GetParam(), scenes()); }      \
    INSTANTIATE_TEST_SUITE_P(Rows, Suite,                                                                        \
                             ::testing::ValuesIn(::launcher::installer::testing::failure_rows(table_path)),     \
                             [](const auto& info) {                                                              \
                                 return ::launcher::installer::testing::failure_row_test_name(info.param);      \
                             });                                                                                 \
    TEST(Suite##Table, EveryRowHasItsSceneAndEverySceneItsRow) {                                                 \
        ::launcher::installer::testing::expect_every_scene_has_its_row(table_path, scenes());                   \
    }
