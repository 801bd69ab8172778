// The service requests against the loopback HTTPS fake of the service (test CA).
#include "launcher/src/online/service_api.h"

#include <gtest/gtest.h>

#include "launcher/src/app/app_state.h"
#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/online/online_test_support.h"
#include "launcher/src/online/fake_service_client.h"
#include "testing/fake-service/fake_service.h"

namespace launcher::online {
namespace {

using testing::client_for;

using nlohmann::ordered_json;

// Builds the fake's route table as a JSON array with a single route, so each case answers one
// method and path with the given status and the body text exactly as written.
std::string route(std::string_view method, std::string_view path, int status, std::string_view body) {
    return ordered_json::array({{{"method", method}, {"path", path}, {"status", status}, {"body", body}}}).dump();
}

// The four requests under test: Stats goes through fetch_player_stats and the three duo calls
// through service_request, so the two status rules are checked side by side.
enum class Call { Stats, DuoState, DuoInvite, DuoLeave };
struct CallInfo { std::string_view method, path; };
// Maps each call to the method and path the fake must receive; the trailing empty return only
// covers a value outside the enum.
CallInfo info(Call c) {
    switch (c) {
        case Call::Stats: return {"GET", "/me"};
        case Call::DuoState: return {"GET", "/melee/duo"};
        case Call::DuoInvite: return {"POST", "/melee/duo/invite"};
        case Call::DuoLeave: return {"DELETE", "/melee/duo"};
    }
    return {};
}

// Sends Stats to the /me helper, whose error statuses fail with the status text, and every other
// call to service_request with the method and path from info.
ServiceAnswer call(Call c, const ServiceTarget& t) {
    if (c == Call::Stats) return fetch_player_stats(t);
    return service_request(t, info(c).method, info(c).path);
}

// Each test gets its own fake service, and the client is built from it by client_for; fake is
// declared first, so it is initialised before client.
class ServiceApi : public ::testing::Test {
protected:
    glisso::testing::FakeService fake;
    HttpClient client = client_for(fake);
};

TEST_F(ServiceApi, StatusRulesAndRefusalCodes) {
    const std::string base = "https://127.0.0.1:" + std::to_string(fake.port());
    struct Case {
        Call call;
        int status;
        std::string body;
        std::expected<std::optional<ordered_json>, std::string> expected;
    };
    // doc mixes a null member, a nested object, members out of alphabetical order and an escaped
    // non-ASCII text, so a pass-through answer that reorders or rewrites anything shows up in the
    // comparisons below.
    const auto doc = ordered_json::parse(R"({"duo":null,"invite":{"url":"https://x.example/i/1"},"z":1,"a":[1.5,"\u00e9"]})");
    const auto stats = ordered_json::parse(R"({"region":null,"detectedRegion":"asia","ladders":{"melee-singles":null}})");
    // Duo 4xx bodies yield their top-level error text, and an empty, non-JSON, duplicated,
    // trailing-text or codeless body yields "generic". A 401 is null for both helpers, while /me
    // 4xx and any 5xx fail with the status text, 200 passes the document on, and an undecodable
    // body fails with the decoder's message.
    const std::vector<Case> cases = {
        {Call::DuoInvite, 409, R"({"error":"already_in_duo"})", std::unexpected("already_in_duo")},
        {Call::DuoState, 404, "", std::unexpected("generic")},
        {Call::DuoState, 404, "<html>nope</html>", std::unexpected("generic")},
        {Call::DuoState, 404, R"({"error":null})", std::unexpected("generic")},
        {Call::DuoState, 404, R"({"message":"gone"})", std::unexpected("generic")},
        {Call::DuoLeave, 403, R"(["bot_account"])", std::unexpected("bot_account")},
        {Call::DuoLeave, 403, R"(["bot_account","x"])", std::unexpected("generic")},
        {Call::DuoState, 400, R"({"error":"a","error":"b"})", std::unexpected("generic")},
        {Call::DuoState, 400, R"({"error":"a"} x)", std::unexpected("generic")},
        {Call::DuoState, 400, R"({"other":[1,{"error":"no"}],"error":"yes"})", std::unexpected("yes")},
        {Call::DuoInvite, 401, R"({"error":"already_in_duo"})", std::optional<ordered_json>{}},
        {Call::Stats, 401, "whatever", std::optional<ordered_json>{}},
        {Call::Stats, 409, R"({"error":"already_in_duo"})", std::unexpected("HTTP status 409 Conflict for url (" + base + "/me)")},
        {Call::Stats, 404, "", std::unexpected("HTTP status 404 Not Found for url (" + base + "/me)")},
        {Call::DuoState, 500, R"({"error":"x"})", std::unexpected("HTTP status 500 Internal Server Error for url (" + base + "/melee/duo)")},
        {Call::Stats, 503, "", std::unexpected("HTTP status 503 Service Unavailable for url (" + base + "/me)")},
        {Call::DuoState, 200, doc.dump(), std::optional<ordered_json>(doc)},
        {Call::DuoLeave, 200, doc.dump(), std::optional<ordered_json>(doc)},
        {Call::Stats, 200, stats.dump(), std::optional<ordered_json>(stats)},
        {Call::DuoState, 200, "not json", std::unexpected("error decoding response body: not valid JSON at byte 2")},
        // Hostile answers end as the decoding error, never as an exception or a deep walk.
        {Call::Stats, 200, std::string(20'000, '[') + std::string(20'000, ']'),
         std::unexpected("error decoding response body: nested deeper than 128 levels")},
        {Call::DuoState, 200, R"({"duo":[1e400]})", std::unexpected("error decoding response body: a number is out of range")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(info(c.call).path) + " " + std::to_string(c.status) + " " + c.body);
        // Clears the previous case's routes and recorded requests, so the single-request check
        // below counts only this call.
        fake.reset();
        fake.add_routes(route(info(c.call).method, info(c.call).path, c.status, c.body));
        // A fixed token is passed so the Authorization header can be checked exactly.
        const auto got = call(c.call, ServiceTarget{client, fake.base_url(), "tok-1"});
        EXPECT_EQ(got, c.expected);
        // Only a present document is compared as text; failures and null answers are settled by
        // the equality above.
        if (got && *got) {
            EXPECT_EQ((*got)->dump(), (*c.expected)->dump());  // members keep their order
        }
        // Every case, including 401 and error statuses, must produce exactly one request with
        // these headers and an empty body.
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], info(c.call).method);
        EXPECT_EQ(requests[0]["path"], info(c.call).path);
        EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-1");
        EXPECT_EQ(requests[0]["headers"]["user-agent"], "tandro-hq-launcher/0.1.0");
        EXPECT_EQ(requests[0]["body"], "");
    }
}

// Without a token, each of the four calls succeeds with no document, and the fake records no
// connection at all, so the decision is made before any network activity.
TEST_F(ServiceApi, WithoutATokenNothingIsAskedAndTheAnswerIsNull) {
    for (Call c : {Call::Stats, Call::DuoState, Call::DuoInvite, Call::DuoLeave}) {
        auto answer = call(c, ServiceTarget{client, fake.base_url(), std::nullopt});
        ASSERT_TRUE(answer);
        EXPECT_FALSE(*answer);
    }
    EXPECT_EQ(fake.connections(), 0);
}

// A 302 pointing at the fake's plain-http address must fail rather than be followed; an empty
// plain_requests list shows that no request reached plain http.
TEST_F(ServiceApi, TransportFailuresAndRedirectsToPlainHttpFailWithTheClientsText) {
    fake.add_routes(ordered_json::array({{{"method", "GET"}, {"path", "/melee/duo"}, {"status", 302},
                                          {"headers", {{"Location", fake.plain_url() + "/melee/duo"}}}}})
                        .dump());
    auto redirected = service_request(ServiceTarget{client, fake.base_url(), "tok"}, "GET", "/melee/duo");
    ASSERT_FALSE(redirected);
    EXPECT_FALSE(redirected.error().empty());
    EXPECT_EQ(fake.plain_requests().size(), 0u);

    // A loopback port the test expects nothing to listen on produces a transport failure, and its
    // text must not contain the token.
    auto closed = fetch_player_stats(ServiceTarget{client, "https://127.0.0.1:9", "tok"});
    ASSERT_FALSE(closed);
    EXPECT_FALSE(closed.error().empty());
    EXPECT_EQ(closed.error().find("tok"), std::string::npos);
}

// The four commands as dispatched from an AppState all answer JSON null and the fake sees no
// connection, since the service token is always none.
TEST_F(ServiceApi, ThePracticeEditionAnswersNullWithoutAnyConnection) {
    testing::TempDir dir;
    AppState state(dir.path(), std::nullopt, client, Settings{});
    for (auto* command : {&player_stats, &duo_state, &duo_invite, &duo_leave}) {
        auto answer = command(state);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->is_null());
    }
    EXPECT_EQ(fake.connections(), 0);
}

// Covers a decoded escape, whitespace around a one-element array, non-text or missing error
// values, an empty array, a bare text, and bytes ahead of the opening brace, which make the body
// unreadable.
TEST(RefusalCode, ReadsTheObjectAndTheOneElementArray) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"({"error":"already_in_duo"})", "already_in_duo"},
        {R"({"error":"x\u0063"})", "xc"},
        {R"( ["bot_account"] )", "bot_account"},
        {R"([null])", std::nullopt},
        {R"([5])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"error":5})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("already_in_duo")", std::nullopt},
        {"\xef\xbb\xbf{\"error\":\"a\"}", std::nullopt},
    };
    // The body is streamed with each failure so the failing case is identifiable.
    for (const auto& [body, code] : cases) EXPECT_EQ(refusal_code(body), code) << body;
}

}  // namespace
}  // namespace launcher::online
