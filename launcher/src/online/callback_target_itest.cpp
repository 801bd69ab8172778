// The callback's path and query rules, checked against node's WHATWG URL parser as the oracle.
#include "launcher/src/online/callback_target.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launcher/src/online/online_test_support.h"

namespace launcher::online {
namespace {

// Every target is passed through the node oracle script in one run and compared field by field
// with parse_callback_target.
TEST(CallbackTarget, PathAndQueryAgreeWithNodesUrlParser) {
    // The targets exercise encoded and mixed-case dot segments, backslashes, doubled slashes,
    // fragments before or inside the query, control and non-ASCII bytes, malformed percent
    // escapes, repeated, empty and encoded names, and extra '?' and '=' characters.
    const std::vector<std::string> targets = {
        "/callback?state=S&code=C",
        "/callback",
        "/callback/",
        "/Callback?state=S&code=C",
        "/callback/?state=S&code=C",
        "/x/../callback?state=S&code=C",
        "/x/%2e%2e/callback?state=S&code=C",
        "/x/%2E%2e/callback",
        "/x/.%2E/callback",
        "/x/%2e./callback",
        "/./callback",
        "/%2e/callback",
        "/callback/.",
        "/callback/..",
        "/callback/%2e%2e",
        "/../../callback?code=1&state=2",
        "/a\\..\\callback?state=S&code=C",
        "/\\callback",
        "//callback",
        "/callback%2f",
        "/ca%6cback",
        "/callback;x",
        "/callback#?state=S&code=C",
        "/callback?state=S&code=C#frag",
        "/callback?state=S#&code=C",
        "/caf\xc3\xa9",
        "/callback\x01",
        "/callback?state=S&code=C\x01\x02",
        "/call\x7f" "back",
        "/callback?code=a+b&state=S",
        "/callback?code=a%2Bb&state=S",
        "/callback?code=%zz&state=%2",
        "/callback?state=X&state=S&code=A&code=B",
        "/callback?state=S&code=",
        "/callback?state&code",
        "/callback?=x&&state=S&code=C&",
        "/callback?state=S=T&code=C=D",
        "/callback?%73tate=S&c%6Fde=C",
        "/callback?state=S&code=%FF%FE",
        "/callback?state=S&code=%E6%97%A5\xe6\x9c\xac",
        "/callback?state=S&code=\"<>`{}'",
        "/callback?state=S&STATE=T&code=C",
        "/callback?state=%20S%20&code=+",
        "/callback^",
        "/c{a}l`l\"b<a>ck",
        "/callback??state=S&code=C",
        "/callback?a=1?state=S&code=C",
    };
    testing::TempDir dir;
    // The targets are written as one JSON array file, the oracle's only input.
    testing::write_file(dir.path() / "targets.json", nlohmann::json(targets).dump());
    auto run = testing::run_program("/usr/bin/node",
                                    {std::string(GLISSO_SOURCE_DIR) + "/launcher/src/online/testdata/whatwg_url_oracle.cjs",
                                     (dir.path() / "targets.json").string()});
    ASSERT_EQ(run.exit_code, 0);
    const auto oracle = nlohmann::json::parse(run.out);
    // The oracle must return one result per target, in the same order.
    ASSERT_EQ(oracle.size(), targets.size());
    // A null from the oracle means the name was absent, matching an empty optional.
    auto opt = [](const nlohmann::json& v) -> std::optional<std::string> {
        if (v.is_null()) return std::nullopt;
        return v.get<std::string>();
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(nlohmann::json(targets[i]).dump());
        // The oracle must accept every target, so each case compares values rather than error
        // handling.
        ASSERT_FALSE(oracle[i].contains("error"));
        const auto ours = parse_callback_target(targets[i]);
        EXPECT_EQ(ours.pathname, oracle[i]["pathname"].get<std::string>());
        EXPECT_EQ(ours.state, opt(oracle[i]["state"]));
        EXPECT_EQ(ours.code, opt(oracle[i]["code"]));
    }
}

}  // namespace
}  // namespace launcher::online
