/*
 * Reads and writes the connect-code list files and keeps each list in memory behind a lock. load
 * reads the file through read_direct_codes, which turns each array element into a DirectCode with
 * read_direct_code and read_last_played. It wraps the result in a DirectCodeList whose path and
 * locked Codes sit in shared pointers, so copies act on one list. get sorts the entries newest
 * first only when needed, tracked by the newest_first flag that every update clears.
 * add_or_update_at changes the entries and, unless load marked the existing file unreadable,
 * rewrites the whole file through write_direct_codes and write_atomic while still holding the
 * lock.
 */
#include "user/direct_codes.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/write_atomic.h"
#include "dolphin/log.h"
#include "user/lock.h"

namespace user {
namespace {

using common::json::JsonResult;
using common::json::ParseError;
using common::json::RecordReader;
using common::json::Value;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March so the leap day falls at its end; January and February belong
    // to the previous year. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
    // 135080, and 4 × 146097 + 135080 − 719468 gives 0.
    y -= m <= 2;
    // Floor division for negative years: C++ division truncates towards zero, so subtracting 399
    // first puts year -1 in era -1 rather than era 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1: March gives month index 0 and February index 11; (153
    // × k + 2) / 5 adds up the month lengths 31, 30, 31, 30, 31 repeating.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    // Days within the 400-year era, with a leap day every 4 years except in centuries not
    // divisible by 400.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inclusive bounds of the Unix seconds accepted for an integer last_played: the first second of
// year -9999 and the last second of 9999-12-31.
constexpr std::int64_t kFirstSecond = days_from_civil(-9999, 1, 1) * 86400;
constexpr std::int64_t kLastSecond = days_from_civil(9999, 12, 31) * 86400 + 86399;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Callers check the month is 1 to 12 before calling, so the index m - 1 stays inside the
    // table.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The text's value as base-10 digits, or nothing if any character is not 0–9; an empty text gives
// 0. Callers pass at most four characters, so the result cannot overflow.
std::optional<unsigned> digits(std::string_view text) {
    unsigned out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return out;
}

ParseError invalid_last_played(const Value& value) {
    // The value is dumped compactly with non-ASCII kept and invalid UTF-8 replaced instead of
    // throwing, so the message can always be built.
    return ParseError{"Invalid last_played type in direct codes file: " +
                      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

JsonResult<Timestamp> read_last_played(const Value& value) {
    if (value.is_number_integer()) {
        // Unsigned values above the int64 maximum would wrap to negative when cast, so they are
        // rejected before the cast.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid_last_played(value));
        const std::int64_t seconds = value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                                                : value.get<std::int64_t>();
        // Example: 1690000000 lies inside the range and becomes Timestamp{1690000000, 0}. A float
        // such as 1.5 is not an integer, falls through to the string check and fails as an invalid
        // type.
        if (seconds < kFirstSecond || seconds > kLastSecond)
            return std::unexpected(ParseError{fmt::format("timestamp {} of last_played is out of range", seconds)});
        return Timestamp{seconds, 0};
    }
    if (!value.is_string()) return std::unexpected(invalid_last_played(value));
    const std::string& text = value.get_ref<const std::string&>();
    const auto t = text.find('T');
    // Exactly one 'T' is required; none, or a second one, is rejected as an invalid type rather
    // than as a bad date.
    if (t == std::string::npos || text.find('T', t + 1) != std::string::npos)
        return std::unexpected(invalid_last_played(value));
    const std::string_view date = std::string_view(text).substr(0, t);
    const std::string_view time = std::string_view(text).substr(t + 1);

    // Each field stays empty unless the date part is exactly 8 characters, so any other length
    // fails below with the date message. Signs are not digits, so the year runs from 0 to 9999.
    const auto year = date.size() == 8 ? digits(date.substr(0, 4)) : std::nullopt;
    const auto month = date.size() == 8 ? digits(date.substr(4, 2)) : std::nullopt;
    const auto day = date.size() == 8 ? digits(date.substr(6, 2)) : std::nullopt;
    // The month is tested before days_in_month is called, so its table is never indexed out of
    // range; 20230229 fails because 2023 is not a leap year.
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return std::unexpected(ParseError{fmt::format("Unable to parse the date part {:?} of last_played", std::string(date))});
    const auto hour = time.size() == 6 ? digits(time.substr(0, 2)) : std::nullopt;
    const auto minute = time.size() == 6 ? digits(time.substr(2, 2)) : std::nullopt;
    const auto second = time.size() == 6 ? digits(time.substr(4, 2)) : std::nullopt;
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59)
        return std::unexpected(ParseError{fmt::format("Unable to parse the time part {:?} of last_played", std::string(time))});
    // Example: "20230405T120000" gives days_from_civil(2023, 4, 5) = 19452, so 19452 × 86400 + 12
    // × 3600 = 1680696000.
    const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    return Timestamp{seconds, 0};
}

JsonResult<DirectCode> read_direct_code(const Value& value) {
    // For each field either the camelCase or the snake_case key is accepted; a missing field is
    // reported under its camelCase name.
    const auto record = TRY(RecordReader::of(value, "struct DirectCode"));
    const Value* code = TRY(record.find({"connectCode", "connect_code"}));
    const Value* played = TRY(record.find({"lastPlayed", "last_played"}));
    if (!code) return std::unexpected(record.missing({"connectCode"}));
    if (!played) return std::unexpected(record.missing({"lastPlayed"}));
    if (!code->is_string()) return std::unexpected(common::json::invalid_type(*code, "a string"));
    // An error in last_played propagates, so one bad entry fails the whole file.
    return DirectCode{code->get<std::string>(), TRY(read_last_played(*played))};
}

// Whole seconds, the fraction dropped towards the past (as the times are kept, seconds + nanos).
std::string json_text(std::string_view text) {
    // Quotes the text as a compact JSON string literal with non-ASCII bytes left as UTF-8; invalid
    // UTF-8 is replaced rather than throwing, so writing a list cannot fail at this step.
    return Value(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Written whole to a temporary file and renamed over the list: a full disk or a crash leaves the
// previous list, never a cut one that the next start would read as empty.
void write_file(const std::filesystem::path& path, const std::vector<DirectCode>& codes) {
    // A failed write is only logged; the caller's in-memory change stands either way.
    if (auto written = common::write_atomic(path, write_direct_codes(codes)); !written)
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to write direct codes to disk",
                       logging::field("error", written.error().text()), logging::field("path", path.native()));
}

}  // namespace

Timestamp Timestamp::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    // Division truncates towards zero, so before the epoch the remainder is negative and one
    // second is borrowed. Example: -1 ns gives seconds -1 and nanos 999999999, the time floored
    // rather than rounded up to 0.
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    return Timestamp{seconds, static_cast<std::uint32_t>(rest)};
}

JsonResult<std::vector<DirectCode>> read_direct_codes(std::string_view bytes) {
    const Value value = TRY(common::json::parse_record(bytes));
    // The top level must be an array; any element that fails to read fails the whole call, and
    // load then starts from an empty list.
    if (!value.is_array()) return std::unexpected(common::json::invalid_type(value, "a sequence"));
    std::vector<DirectCode> codes;
    codes.reserve(value.size());
    for (const Value& item : value) codes.push_back(TRY(read_direct_code(item)));
    return codes;
}

std::string write_direct_codes(const std::vector<DirectCode>& codes) {
    // Example: one code "A#1" at {7, 5} is written as [{"connectCode":"A#1","lastPlayed":7}], the
    // nanoseconds dropped; an empty list gives "[]". The doubled braces in the format are literal
    // braces.
    std::string out = "[";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i) out += ',';
        fmt::format_to(std::back_inserter(out), "{{\"connectCode\":{},\"lastPlayed\":{}}}", json_text(codes[i].connect_code),
                       codes[i].last_played.seconds);
    }
    out += ']';
    return out;
}

DirectCodeList::DirectCodeList(std::filesystem::path path, Codes codes)
    : path_(std::make_shared<const std::filesystem::path>(std::move(path))),
      codes_(std::make_shared<common::PoisonMutex<Codes>>(std::move(codes))) {}

DirectCodeList DirectCodeList::load(std::filesystem::path path) {
    logging::info(logging::GLISSO_EXT_ONLINE, "Attempting to load direct codes", logging::field("path", path.native()));
    auto bytes = common::read_small_file(path);
    if (!bytes) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to read direct codes file",
                       logging::field("error", bytes.error().text()));
        Codes empty;
        // A missing file is an ordinary first start: unreadable stays empty and the first update
        // creates the file. Any other read error is recorded, which blocks every later write over
        // the existing file.
        if (!bytes.error().is_not_found()) empty.unreadable = bytes.error().text();
        return DirectCodeList(std::move(path), std::move(empty));
    }
    auto codes = read_direct_codes(*bytes);
    if (!codes) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to parse direct codes file",
                       logging::field("error", codes.error().text()));
        // A file that was read but did not parse carries no unreadable mark, so the next update
        // replaces it with the list in memory.
        return DirectCodeList(std::move(path), {});
    }
    // A code holding a NUL cannot reach the emulator as a C string; it is left out, the rest kept.
    std::erase_if(*codes, [](const DirectCode& entry) {
        if (entry.connect_code.find('\0') == std::string::npos) return false;
        logging::warn(logging::GLISSO_EXT_ONLINE, "Skipping a direct code that holds a NUL byte",
                      logging::field("code", entry.connect_code));
        return true;
    });
    Codes loaded;
    loaded.entries = std::move(*codes);
    return DirectCodeList(std::move(path), std::move(loaded));
}

std::uint64_t DirectCodeList::len() const {
    return lock_or_fatal(*codes_, "Unable to lock codes for len check")->entries.size();
}

std::string DirectCodeList::get(std::uint64_t index) const {
    // The lock is held across the sort and the read, so no update can land between them.
    auto codes = lock_or_fatal(*codes_, "Unable to lock codes for autocomplete");
    // The emulator reads the list back one index at a time; a stable sort of a list that is
    // already sorted changes nothing, so it is done once per change instead of once per call.
    if (!codes->newest_first) {
        std::stable_sort(codes->entries.begin(), codes->entries.end(),
                         [](const DirectCode& a, const DirectCode& b) { return a.last_played > b.last_played; });
        codes->newest_first = true;
    }
    // Any index at or past the end, including the largest uint64, falls back to the text "1".
    if (index < codes->entries.size()) return codes->entries[index].connect_code;
    logging::info(logging::GLISSO_EXT_ONLINE, "Potential out of bounds name entry index", logging::field("index", index));
    return "1";
}

void DirectCodeList::add_or_update(const std::string& code) const {
    logging::warn(logging::GLISSO_EXT_ONLINE, "Attempting to add or update direct code", logging::field("code", code));
    add_or_update_at(code, Timestamp::now());
}

void DirectCodeList::add_or_update_at(const std::string& code, Timestamp when) const {
    // The lock stays held through the file write below, so two updates never interleave their
    // writes.
    auto codes = lock_or_fatal(*codes_, "Unable to lock codes for autocomplete");
    bool found = false;
    for (DirectCode& entry : codes->entries) {
        // Every equal entry is stamped, not just the first, so a duplicate read from the file
        // stays a duplicate. The comparison is byte for byte: "abc#1" and "ABC#1" are separate
        // codes.
        if (entry.connect_code == code) {
            entry.last_played = when;
            found = true;
        }
    }
    if (!found) codes->entries.push_back(DirectCode{code, when});
    // Any change may break the newest-first order, so the next get sorts again.
    codes->newest_first = false;
    if (codes->unreadable) {
        // The file holds codes this list never saw; writing the list would put them out for good.
        if (!codes->unwritten_logged)
            logging::error(logging::GLISSO_EXT_ONLINE,
                           "Direct codes file left as it is: it could not be read, so new codes are kept in memory only",
                           logging::field("error", *codes->unreadable), logging::field("path", path_->native()));
        // Set whether or not the line was just logged, so the error appears at the first update
        // only.
        codes->unwritten_logged = true;
        return;
    }
    // The entries are written in their current order: sorted if get ran since the last change,
    // with a new code appended at the end.
    write_file(*path_, codes->entries);
}

std::vector<DirectCode> DirectCodeList::snapshot() const {
    // The order returned is whatever the last get or update left, not necessarily newest first.
    return lock_or_fatal(*codes_, "Unable to lock codes for autocomplete")->entries;
}

}  // namespace user
