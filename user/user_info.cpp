/*
 * Turns parsed JSON into the user file record and the service's user-info answer, and maps rank
 * data onto ladder ranks. Each record reader accepts either an array of values in field order or
 * an object read through RecordReader, whose find takes several spellings of one key. Small
 * helpers check and convert each value: text_of, texts_of, and the u16, u32 and f32 readers. TRY
 * hands the first error back up the chain. read_user_info parses raw bytes itself, while
 * read_user_info_answer takes a value parse_record already produced; the ladder converters then
 * feed the numbers read to rank_tier.
 */
#include "user/user_info.h"

#include <fmt/format.h>

#include "common/error.h"

namespace user {
namespace {

using common::json::JsonResult;
using common::json::ParseError;
using common::json::RecordReader;
using common::json::Value;

// The fallback list that apply_chat_message_rule installs; the array length is kChatMessageCount,
// so a seventeenth entry here would not compile.
constexpr std::array<std::string_view, kChatMessageCount> kDefaultChatMessages{
    "ggs",   "one more", "brb", "good luck", "well played", "that was fun",           "thanks",          "too good",
    "sorry", "my b",     "lol", "wow",       "gotta go",    "one sec", "let's play again later", "bad connection",
};

// The user file holds the play key: a type error there names the kind of a text value, never the
// text itself.
ParseError secret_safe_type_error(const Value& value, std::string_view expected) {
    // Only the string case is reworded; every other kind keeps the shared wording, which may quote
    // the value, e.g. a top-level `true` gives "invalid type: boolean `true`, expected struct
    // UserInfo".
    if (value.is_string()) return ParseError{fmt::format("invalid type: string, expected {}", expected)};
    return common::json::invalid_type(value, expected);
}

// Every text read here is handed to the emulator as a C string later, where a NUL byte would be a
// fatal error: such a document is refused when it is read, and the text is not quoted.
JsonResult<std::string> text_of(const Value& value) {
    // A value that is not a string holds no text to leak, so the plain wording that quotes it is
    // kept here.
    if (!value.is_string()) return std::unexpected(common::json::invalid_type(value, "a string"));
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos)
        return std::unexpected(ParseError{"invalid value: a string holding a NUL byte, expected a string without one"});
    return text;
}

// secret_safe picks the wording of the one type error raised here: the user file passes true, the
// service answer false. The first element that is not a clean string aborts the whole list.
JsonResult<std::vector<std::string>> texts_of(const Value& value, bool secret_safe) {
    if (!value.is_array())
        return std::unexpected(secret_safe ? secret_safe_type_error(value, "a sequence")
                                           : common::json::invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const Value& item : value) out.push_back(TRY(text_of(item)));
    return out;
}

// A missing key (null pointer) and JSON null both give an empty optional, while [] gives an
// engaged empty vector; apply_chat_message_rule later turns each of the three into the defaults.
JsonResult<std::optional<std::vector<std::string>>> optional_texts_of(const Value* value) {
    if (!value || value->is_null()) return std::optional<std::vector<std::string>>{};
    return std::optional<std::vector<std::string>>{TRY(texts_of(*value, true))};
}

JsonResult<std::optional<std::uint16_t>> optional_u16_of(const Value& value) {
    if (value.is_null()) return std::optional<std::uint16_t>{};
    if (!value.is_number_integer()) return std::unexpected(common::json::invalid_type(value, "u16"));
    // The parser keeps a non-negative integer as unsigned and a negative one as signed, so both
    // branches check 0..65535; 65536 or -1 falls through to "invalid value: integer `65536`".
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF)
        return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value.get<std::uint64_t>())};
    if (!value.is_number_unsigned() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFF)
        return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value.get<std::int64_t>())};
    return std::unexpected(ParseError{fmt::format("invalid value: {}, expected u16", common::json::describe_unexpected(value))});
}

JsonResult<std::uint32_t> u32_of(const Value& value) {
    // Same shape as the u16 reader with the bound 0xFFFFFFFF; a ratingUpdateCount of -1 fails as
    // "invalid value: integer `-1`".
    if (!value.is_number_integer()) return std::unexpected(common::json::invalid_type(value, "u32"));
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFULL)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (!value.is_number_unsigned() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFFFFFFLL)
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return std::unexpected(ParseError{fmt::format("invalid value: {}, expected u32", common::json::describe_unexpected(value))});
}

// A required field: the value or the missing-field error naming the first spelling.
JsonResult<const Value*> required(const RecordReader& record, std::initializer_list<std::string_view> names) {
    // find can fail by itself when two spellings of the key are both present, and that duplicate
    // error is returned before any missing-field check.
    const Value* v = TRY(record.find(names));
    if (!v) return std::unexpected(record.missing(names));
    return v;
}

JsonResult<std::string> required_text(const RecordReader& record, std::initializer_list<std::string_view> names) {
    return text_of(*TRY(required(record, names)));
}

JsonResult<UserRankInfo> read_rank(const Value& value) {
    UserRankInfo rank;
    // Array form: exactly four items in order ordinal, global placing, regional placing, update
    // count; the two placings may be null, e.g. [1500.5,null,7,20].
    if (value.is_array()) {
        if (value.size() != 4)
            return std::unexpected(common::json::invalid_length(value.size(), "struct UserRankInfo with 4 elements"));
        rank.rating_ordinal = TRY(read_f32(value[0]));
        rank.global_placing = TRY(optional_u16_of(value[1]));
        rank.regional_placing = TRY(optional_u16_of(value[2]));
        rank.rating_update_count = TRY(u32_of(value[3]));
        return rank;
    }
    const auto record = TRY(RecordReader::of(value, "struct UserRankInfo"));
    rank.rating_ordinal = TRY(read_f32(*TRY(required(record, {"rating_ordinal", "ratingOrdinal"}))));
    // In object form the placings are optional keys; an absent key leaves nullopt, and a null
    // value also gives nullopt through optional_u16_of.
    if (const Value* v = TRY(record.find({"global_placing", "dailyGlobalPlacement"}))) rank.global_placing = TRY(optional_u16_of(*v));
    if (const Value* v = TRY(record.find({"regional_placing", "dailyRegionalPlacement"})))
        rank.regional_placing = TRY(optional_u16_of(*v));
    rank.rating_update_count = TRY(u32_of(*TRY(required(record, {"rating_update_count", "ratingUpdateCount"}))));
    return rank;
}

JsonResult<std::optional<UserLadderAPIResponse>> read_ladder(const Value* value) {
    // An absent or null ladder gives nullopt, but a present object with no known keys gives a
    // ladder of zeros. Each field has a third spelling ("rp", "gamesPlayed"), and any two
    // spellings present together fail as a duplicate.
    if (!value || value->is_null()) return std::optional<UserLadderAPIResponse>{};
    const auto record = TRY(RecordReader::of(*value, "struct UserLadderAPIResponse"));
    UserLadderAPIResponse ladder;
    if (const Value* v = TRY(record.find({"rating_ordinal", "ratingOrdinal", "rp"}))) ladder.rating_ordinal = TRY(read_f32(*v));
    if (const Value* v = TRY(record.find({"rating_update_count", "ratingUpdateCount", "gamesPlayed"})))
        ladder.rating_update_count = TRY(u32_of(*v));
    if (const Value* v = TRY(record.find({"placement", "dailyRegionalPlacement"}))) ladder.placement = TRY(optional_u16_of(*v));
    ladder.tier = TRY(record.optional_string({"tier"}));
    return std::optional<UserLadderAPIResponse>{std::move(ladder)};
}

JsonResult<UserRanksAPIResponse> read_ranks(const Value* value) {
    UserRanksAPIResponse ranks;
    // Callers turn JSON null into nullptr before calling, so either an absent or null `ranks`
    // leaves both ladders empty; unknown keys such as "other" are skipped.
    if (!value) return ranks;
    const auto record = TRY(RecordReader::of(*value, "struct UserRanksAPIResponse"));
    ranks.singles = TRY(read_ladder(TRY(record.find({"singles"}))));
    ranks.doubles = TRY(read_ladder(TRY(record.find({"doubles"}))));
    return ranks;
}

bool is_20xx(const std::string& tier) {
    // Exactly four characters, with only the two x letters compared case-insensitively: "20Xx"
    // matches, "20xx " with a trailing space does not.
    if (tier.size() != 4) return false;
    return tier[0] == '2' && tier[1] == '0' && (tier[2] == 'x' || tier[2] == 'X') && (tier[3] == 'x' || tier[3] == 'X');
}

}  // namespace

const std::array<std::string_view, kChatMessageCount>& default_chat_messages() { return kDefaultChatMessages; }

std::vector<std::string> default_chat_message_list() {
    return {kDefaultChatMessages.begin(), kDefaultChatMessages.end()};
}

void apply_chat_message_rule(std::optional<std::vector<std::string>>& messages) {
    // Exactly 16 kept; none, 0, 3 or 17 entries are replaced by a fresh copy of the defaults.
    // read_user_info leaves the list as read, so callers apply this rule afterwards.
    if (!messages || messages->size() != kChatMessageCount) messages = default_chat_message_list();
}

JsonResult<float> read_f32(const Value& value) {
    // Integers and fractions are both read as a double and narrowed to float, so a large ordinal
    // may lose precision.
    if (!value.is_number()) return std::unexpected(common::json::invalid_type(value, "f32"));
    return static_cast<float>(value.get<double>());
}

JsonResult<UserInfo> read_user_info(std::string_view bytes) {
    // The launcher reads the same file skipping whatever an unknown key holds; so does the library.
    const Value value = TRY(common::json::parse_record(bytes));
    UserInfo info;
    // Array form: six items in field order, the last (chat messages) may be null; a five-item
    // array fails with "invalid length 5".
    if (value.is_array()) {
        if (value.size() != 6)
            return std::unexpected(common::json::invalid_length(value.size(), "struct UserInfo with 6 elements"));
        info.uid = TRY(text_of(value[0]));
        info.play_key = TRY(text_of(value[1]));
        info.display_name = TRY(text_of(value[2]));
        info.connect_code = TRY(text_of(value[3]));
        info.latest_version = TRY(text_of(value[4]));
        info.chat_messages = TRY(optional_texts_of(&value[5]));
        return info;
    }
    // Caught before RecordReader::of so that a top-level string, which could be the play key, is
    // reported without being quoted.
    if (!value.is_object()) return std::unexpected(secret_safe_type_error(value, "struct UserInfo"));
    const auto record = TRY(RecordReader::of(value, "struct UserInfo"));
    // Duplicates anywhere fail before a missing field is reported, as a reader walking the keys would.
    TRY(record.find({"chat_messages", "chatMessages"}));
    // The order of these calls decides which missing field is reported first:
    // {"latest_version":"3"} fails with "missing field `uid`".
    info.uid = TRY(required_text(record, {"uid"}));
    info.play_key = TRY(required_text(record, {"play_key", "playKey"}));
    info.display_name = TRY(required_text(record, {"display_name", "displayName"}));
    info.connect_code = TRY(required_text(record, {"connect_code", "connectCode"}));
    info.latest_version = TRY(required_text(record, {"latest_version", "latestVersion"}));
    info.chat_messages = TRY(optional_texts_of(TRY(record.find({"chat_messages", "chatMessages"}))));
    return info;
}

JsonResult<UserInfoAPIResponse> read_user_info_answer(const Value& value) {
    UserInfoAPIResponse answer;
    // The array form has seven items; a null seventh item means no ranks.
    if (value.is_array()) {
        if (value.size() != 7)
            return std::unexpected(common::json::invalid_length(value.size(), "struct UserInfoAPIResponse with 7 elements"));
        answer.uid = TRY(text_of(value[0]));
        answer.display_name = TRY(text_of(value[1]));
        answer.connect_code = TRY(text_of(value[2]));
        answer.latest_version = TRY(text_of(value[3]));
        // Unlike the user file, chat messages here are required and must be an array; null fails
        // with "invalid type: null, expected a sequence".
        answer.chat_messages = TRY(texts_of(value[4], false));
        answer.rank = TRY(read_rank(value[5]));
        answer.ranks = TRY(read_ranks(value[6].is_null() ? nullptr : &value[6]));
        return answer;
    }
    const auto record = TRY(RecordReader::of(value, "struct UserInfoAPIResponse"));
    answer.uid = TRY(required_text(record, {"uid"}));
    answer.display_name = TRY(required_text(record, {"display_name", "displayName"}));
    answer.connect_code = TRY(required_text(record, {"connect_code", "connectCode"}));
    answer.latest_version = TRY(required_text(record, {"latest_version", "latestVersion"}));
    answer.chat_messages = TRY(texts_of(*TRY(required(record, {"chat_messages", "chatMessages"})), false));
    answer.rank = TRY(read_rank(*TRY(required(record, {"rank"}))));
    const Value* ranks = TRY(record.find({"ranks"}));
    // A null `ranks` is treated like an absent one.
    answer.ranks = TRY(read_ranks(ranks && !ranks->is_null() ? ranks : nullptr));
    return answer;
}

LadderRank ladder_from_rank(const UserRankInfo& rank) {
    LadderRank out;
    out.rating_ordinal = rank.rating_ordinal;
    out.rating_update_count = rank.rating_update_count;
    // Absent placings become 0 before rank_tier; the tests expect 2200 rating, 10 updates and
    // global placing 3 to give tier 19, no placing to give 16, and only 4 updates to give 0.
    out.daily_global_placement = rank.global_placing.value_or(0);
    out.daily_regional_placement = rank.regional_placing.value_or(0);
    out.rank = rank_tier(out.rating_ordinal, out.rating_update_count, out.daily_global_placement,
                         out.daily_regional_placement);
    return out;
}

LadderRank ladder_from_answer(const UserLadderAPIResponse& ladder) {
    // A placement counts only when present and the tier is absent or "20xx"; otherwise 0 is
    // passed. The global placement is passed as 0 in every case. With 2300 rating, 50 updates and
    // placement 5, the tests expect tier 19 for "20XX" and 17 for "Master 3".
    const bool counts = ladder.placement && (!ladder.tier || is_20xx(*ladder.tier));
    const std::uint16_t placement = counts ? *ladder.placement : 0;
    LadderRank out;
    out.rating_ordinal = ladder.rating_ordinal;
    out.rating_update_count = ladder.rating_update_count;
    out.daily_regional_placement = placement;
    out.rank = rank_tier(out.rating_ordinal, out.rating_update_count, 0, placement);
    return out;
}

}  // namespace user
