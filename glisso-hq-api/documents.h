#pragma once
// The GraphQL documents the library sends to the service. Their layout over several lines carries
// no meaning; testing/node checks them against the service's schema as we know it.

#include <string_view>

namespace glisso_hq_api::documents {

// Variables: {"report": OnlineGameReportInput}. Answer at "/data/reportOnlineGame".
inline constexpr std::string_view REPORT_ONLINE_GAME =
    "mutation ($report: OnlineGameReportInput!) {\n"
    "  reportOnlineGame(report: $report) {\n"
    "    success\n"
    "    uploadUrl\n"
    "  }\n"
    "}\n";

// Variables: {"report": {fbUid, matchId, playKey, status}}. Answer at
// "/data/reportOnlineMatchStatus" (a boolean).
inline constexpr std::string_view REPORT_ONLINE_MATCH_STATUS =
    "mutation ($report: OnlineMatchStatusReportInput!) {\n"
    "  reportOnlineMatchStatus(report: $report)\n"
    "}\n";

// Variables: {"request": {fbUid, matchId, playKey}}. Answer at "/data/getRankedMatchPersonalResult".
inline constexpr std::string_view GET_RANKED_MATCH_PERSONAL_RESULT =
    "query ($request: OnlineMatchRequestInput!) {\n"
    "  getRankedMatchPersonalResult(request: $request) {\n"
    "    participant {\n"
    "      ordinal\n"
    "      dailyGlobalPlacement\n"
    "      dailyRegionalPlacement\n"
    "      ratingUpdateCount\n"
    "      ratingChange\n"
    "      voided\n"
    "    }\n"
    "  }\n"
    "}\n";

}  // namespace glisso_hq_api::documents
