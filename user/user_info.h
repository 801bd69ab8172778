#pragma once
// The signed-in player as the library keeps it, and the documents it is read from: the user file
// `user.json` (shared with the launcher) and the service's user-info answer.
//
// Both documents are read with the shared strict reader (common/strict_json.h), whose nesting
// bound keeps a hostile answer from exhausting the stack. Every key is matched exactly in one of
// its spellings (camelCase or snake_case); two spellings of one field are a duplicate; keys that
// are not fields are skipped whatever their value. A record may also come as a JSON array of its
// values in field order. A text holding a NUL byte is refused: the emulator could not be handed it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"
#include "user/rank.h"

namespace user {

// The user document. All five texts empty and no chat messages while nobody is signed in.
struct UserInfo {
    std::string uid;
    std::string play_key;
    std::string display_name;
    std::string connect_code;
    std::string latest_version;
    std::optional<std::vector<std::string>> chat_messages;  // absent or null in the file: none

    bool operator==(const UserInfo&) const = default;
};

// The 16 built-in chat messages, in the order the emulator shows them.
inline constexpr std::size_t kChatMessageCount = 16;
[[nodiscard]] const std::array<std::string_view, kChatMessageCount>& default_chat_messages();
[[nodiscard]] std::vector<std::string> default_chat_message_list();

// Keeps a list of exactly 16 messages; anything else (none, fewer, more) becomes the defaults.
void apply_chat_message_rule(std::optional<std::vector<std::string>>& messages);

// `user.json`. Error texts never quote a text value of the document: the file holds the play key.
[[nodiscard]] common::json::JsonResult<UserInfo> read_user_info(std::string_view bytes);

// The service's main-ladder standing in the user-info answer.
struct UserRankInfo {
    float rating_ordinal = 0.0F;
    std::optional<std::uint16_t> global_placing;
    std::optional<std::uint16_t> regional_placing;
    std::uint32_t rating_update_count = 0;
};

// One ladder of the answer's `ranks`; every key optional.
struct UserLadderAPIResponse {
    float rating_ordinal = 0.0F;
    std::uint32_t rating_update_count = 0;
    std::optional<std::uint16_t> placement;
    std::optional<std::string> tier;
};

struct UserRanksAPIResponse {
    std::optional<UserLadderAPIResponse> singles;
    std::optional<UserLadderAPIResponse> doubles;
};

// The answer to GET /user/<uid>. There is no play key in it.
struct UserInfoAPIResponse {
    std::string uid;
    std::string display_name;
    std::string connect_code;
    std::string latest_version;
    std::vector<std::string> chat_messages;
    UserRankInfo rank;
    UserRanksAPIResponse ranks;  // absent: both ladders absent
};

// `value` as parse_record gives it: an unknown key may hold anything.
[[nodiscard]] common::json::JsonResult<UserInfoAPIResponse> read_user_info_answer(const common::json::Value& value);

// The main ladder as the answer's `rank` gives it (change, tier change and voided zero).
[[nodiscard]] LadderRank ladder_from_rank(const UserRankInfo& rank);
// One ladder of `ranks`: its placement counts only without a tier or with the tier "20xx" (any case).
[[nodiscard]] LadderRank ladder_from_answer(const UserLadderAPIResponse& ladder);

// Shared by the readers of this folder: a JSON number as f32, with the reader's wording of errors.
[[nodiscard]] common::json::JsonResult<float> read_f32(const common::json::Value& value);

// A text as one URL path segment: every byte outside the unreserved set percent-encoded, and the
// dots of "." and ".." as well, so no text can move a request to another path.
[[nodiscard]] std::string path_segment(std::string_view text);

}  // namespace user
