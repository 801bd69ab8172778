#pragma once
// The GraphQL document check of the C++ tests: validate-graphql.mjs in this folder, on node with
// the graphql reference implementation (npm ci here, as scripts/install-deps.sh does).

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fakehost/child_process.h"

namespace testing_node {

inline std::string node_dir() { return std::string(GLISSO_SOURCE_DIR) + "/testing/node"; }

// Why the check cannot run in this tree (its package is not installed), or empty when it can.
inline std::string graphql_check_missing() {
    if (std::filesystem::is_regular_file(node_dir() + "/node_modules/graphql/package.json")) return {};
    return "the GraphQL check needs its npm package: run `npm ci` in " + node_dir() + " (scripts/install-deps.sh does)";
}

// Checks each item {"name", "document", optional "variables"} against the service's schema as we
// know it; the run's output is [{"name", "errors": [text, ...]}] (exit code 0, or 1 when a
// document is invalid).
inline fakehost::ProgramRun validate_graphql(const nlohmann::json& items) {
    return fakehost::run_program(
        {"node", node_dir() + "/validate-graphql.mjs", node_dir() + "/glisso-service.graphql"}, items.dump());
}

}  // namespace testing_node
