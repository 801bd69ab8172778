// GraphQL requests against the loopback stand-in of the service: what is sent, every failure
// variant with its log lines, and what the log may show of an answer.

#include "glisso-hq-api/graphql.h"

#include <gtest/gtest.h>

#include "glisso-hq-api/documents.h"
#include "glisso-hq-api/test_service/https_fake.h"
#include "glisso-hq-api/test_service/recorded_logging.h"

namespace glisso_hq_api {
namespace {

using test::HttpsFake;
using test::LogWatch;

// The key is distinctive enough that finding it in any log line means masking failed.
const std::string kPlayKey = "pk-0123456789";
// The 5000-character filler makes the body longer than kLoggedBodyBytes, so the log shows the cut
// and the full length.
const std::string kLongBody = R"({"data":{"reportOnlineGame":")" + std::string(5000, 'x') + R"("}})";

struct Case {
    const char* name;
    nlohmann::json route;                  // the service's answer
    std::optional<std::string> field;      // response_field
    // Compared as a prefix, so the parts of errors that vary, such as URLs and reader positions,
    // can be left out.
    std::string outcome;                   // "true", "false" or the error's debug form (prefix)
    // An entry ending in "\n" must match the whole line, while any other entry is only a prefix.
    std::vector<std::string> log_lines;    // after "ERROR[GLISSO_EXT_ONLINE]: "
};

// Each route is either a "body" text, a "status" with a body, or the raw bytes in "body_hex".
const Case kCases[] = {
    {"status_500_is_a_request_failure",
     {{"status", 500}, {"body", R"({"errors":[{"message":"x"}]})"}},
     "/data/reportOnlineMatchStatus",
     "Request(Status { code: 500, url: ",
     {}},
    {"body_not_json",
     {{"body", "<html>oops</html>"}},
     "/data/reportOnlineMatchStatus",
     "InvalidResponseType(ParseError { message: ",
     {"message=Failed to deserialize GraphQL response error=ParseError { message: ",
      "message=GraphQL response body: <html>oops</html> \n"}},
    {"empty_errors_beside_data",
     {{"body", R"({"errors": [], "data": {"reportOnlineMatchStatus": true}})"}},
     "/data/reportOnlineMatchStatus",
     "true",
     {}},
    {"errors_beside_valid_data",
     {{"body", R"({"errors": [{"message": "bad", "path": ["a"]}], "data": {"reportOnlineMatchStatus": true}})"}},
     "/data/reportOnlineMatchStatus",
     R"(Server("[\n  {\n    \"message\": \"bad\",\n    \"path\": [\n      \"a\"\n    ]\n  }\n]"))",
     {}},
    {"errors_not_an_array_are_ignored",
     {{"body", R"({"errors": "no", "data": {"reportOnlineMatchStatus": false}})"}},
     "/data/reportOnlineMatchStatus",
     "false",
     {}},
    {"data_null",
     {{"body", R"({"data": null})"}},
     "/data/reportOnlineGame",
     R"(MissingResponseField("/data/reportOnlineGame"))",
     {"message=GraphQL response body: {\"data\": null} \n"}},
    {"wrong_shape",
     {{"body", R"({"data": {"reportOnlineMatchStatus": "yes"}})"}},
     "/data/reportOnlineMatchStatus",
     "InvalidResponseJSON(ParseError { message: \"invalid type: string, expected a boolean\"",
     {"message=GraphQL response body: {\"data\": {\"reportOnlineMatchStatus\": \"yes\"}} \n"}},
    {"no_field_and_no_data",
     {{"body", R"({"result": true})"}},
     std::nullopt,
     "MissingResponseData",
     {"message=GraphQL response body: {\"result\": true} \n"}},
    {"no_field_takes_data",
     {{"body", R"({"data": true})"}},
     std::nullopt,
     "true",
     {}},
    {"escaped_pointer_token",
     {{"body", R"({"data": {"a/b": [false, true]}})"}},
     "/data/a~1b/1",
     "true",
     {}},
    {"body_not_utf8",
     {{"body_hex", "7b2264617461223a22ff227d"}},
     "/data/reportOnlineMatchStatus",
     R"(IO("stream did not contain valid UTF-8"))",
     {}},
    {"duplicate_key_is_not_read",
     {{"body", R"({"data": {"reportOnlineMatchStatus": true, "reportOnlineMatchStatus": false}})"}},
     "/data/reportOnlineMatchStatus",
     "InvalidResponseType(ParseError { message: ",
     {"message=Failed to deserialize GraphQL response error=ParseError { message: ",
      "message=GraphQL response body: {\"data\": {\"reportOnlineMatchStatus\": true, \"reportOnlineMatchStatus\": false}} \n"}},
    {"play_key_never_logged",
     {{"body", R"({"data": {"echo": ")" + kPlayKey + R"("}})"}},
     "/data/reportOnlineMatchStatus",
     R"(MissingResponseField("/data/reportOnlineMatchStatus"))",
     {"message=GraphQL response body: {\"data\": {\"echo\": \"[redacted]\"}} \n"}},
    {"logged_body_is_capped",
     {{"body", kLongBody}},
     "/data/reportOnlineMatchStatus",
     R"(MissingResponseField("/data/reportOnlineMatchStatus"))",
     {"message=GraphQL response body: " + kLongBody.substr(0, kLoggedBodyBytes) + " [truncated, " +
      std::to_string(kLongBody.size()) + " bytes in all] \n"}},
};

// Every case gets its route at "/<name>/graphql", so a client based at "/<name>" reaches only its
// own answer through the "/graphql" suffix the request adds.
HttpsFake& fake() {
    // Ended with the test process, which ends the server.
    static HttpsFake f([] {
        nlohmann::json routes = nlohmann::json::object();
        for (const Case& c : kCases) routes[std::string("/") + c.name + "/graphql"] = c.route;
        return routes;
    }());
    return f;
}

// Makes gtest print a failing parameter by its case name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Variants : public testing::TestWithParam<Case> {};

TEST_P(Variants, EachAnswerHasItsOutcomeAndLogLines) {
    const Case& c = GetParam();
    // Collects only the log lines written while this watch exists.
    const LogWatch watch;
    // Every case sends the same variables with kPlayKey in them, so each failure log is checked
    // for masking.
    auto request = GraphQLRequest(fake().client(std::string("/") + c.name), std::string(documents::REPORT_ONLINE_MATCH_STATUS))
                       .variables({{"report", {{"fbUid", "u"}, {"matchId", "m"}, {"playKey", kPlayKey}, {"status", "s"}}}});
    if (c.field) request = std::move(request).response_field(*c.field);
    // send<bool> with decode_bool turns any non-boolean selected value into InvalidResponseJSON.
    const auto answer = std::move(request).send<bool>(decode_bool);

    const std::string outcome = answer ? (*answer ? "true" : "false") : debug_string(answer.error());
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;

    const auto lines = watch.lines();
    // Cases with no log lines, such as Request, IO and Server errors and successes, must log
    // nothing at all.
    ASSERT_EQ(lines.size(), c.log_lines.size()) << outcome;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string expected = "ERROR[GLISSO_EXT_ONLINE]: " + c.log_lines[i];
        if (c.log_lines[i].ends_with("\n")) {
            EXPECT_EQ(lines[i], expected);
        } else {
            EXPECT_TRUE(lines[i].starts_with(expected)) << lines[i];
        }
        // Checks every line, not just the body lines, for the raw play key.
        EXPECT_EQ(lines[i].find(kPlayKey), std::string::npos) << "the play key must never be logged";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Variants, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Uses the echo route, whose answer describes the request it got.
TEST(Request, PostsQueryAndSortedVariablesToTheGraphqlAddress) {
    const auto client = fake().client("/__echo");
    const auto request = GraphQLRequest(client, "query { a }")
                             .variables({{"report", {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}, {"M", "x"}}}})
                             .response_field("");
    EXPECT_EQ(request.endpoint(), fake().base() + "/__echo/graphql");
    EXPECT_EQ(request.timeout(), client.timeout());
    nlohmann::json echo;
    // Copied because request is const and send_with only works on an rvalue.
    const auto sent = GraphQLRequest(request).send_with([&](const common::json::Value& v) -> common::json::JsonResult<void> {
        echo = nlohmann::json::parse(v.dump());
        return {};
    });
    ASSERT_TRUE(sent.has_value()) << debug_string(sent.error());
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["path"], "/__echo/graphql");
    // Keys come out in ascending byte order, so "M" comes before "a" and "z", and nested objects
    // are sorted the same way.
    EXPECT_EQ(echo["body"], R"({"query":"query { a }","variables":{"report":{"M":"x","a":{"b":null,"y":true},"z":1}}})");
    bool json_type = false;
    // Headers are echoed as name/value pairs.
    for (const auto& pair : echo["headers"])
        if (pair[0] == "Content-Type") json_type = pair[1] == "application/json";
    EXPECT_TRUE(json_type);

    // A second call of `variables` replaces the first; without any, only the query is sent.
    EXPECT_EQ(GraphQLRequest(client, "q").variables({{"a", 1}}).variables({{"b", 2}}).body_text(),
              R"({"query":"q","variables":{"b":2}})");
    // Quotes and newlines in the query are escaped as JSON string content.
    EXPECT_EQ(GraphQLRequest(client, "q\n  \"x\"").body_text(), R"({"query":"q\n  \"x\""})");
}

TEST(Request, StalledServiceIsARequestTimeOut) {
    // A 300 ms client time-out on a route that never answers; the request's time-out comes from
    // the client.
    auto request = GraphQLRequest(fake().client("/__stall", "3.1.0", std::chrono::milliseconds(300)), "query { a }")
                       .response_field("/data/a");
    const auto started = std::chrono::steady_clock::now();
    const auto answer = std::move(request).send<bool>(decode_bool);
    ASSERT_FALSE(answer.has_value());
    // A time-out shows up as a Request transport error, not as an IO or parse error.
    EXPECT_TRUE(debug_string(answer.error()).starts_with("Request(Transport { kind: Timeout, ")) << debug_string(answer.error());
    // The service never answers: only the time-out ends the request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace glisso_hq_api
