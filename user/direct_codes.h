#pragma once
// The connect codes the player used for direct and for teams matches, newest first, for the
// emulator's autocompletion. One list per kind, each kept in a JSON file of the user config folder
// (`direct-codes.json`, `teams-codes.json`): an array of {"connectCode": text, "lastPlayed": Unix
// seconds}. The lists do not depend on who is signed in.
//
// Threads: any thread may call any operation. Each list has its own lock, held for the whole of
// each operation (`add_or_update` holds it while the file is written, so two updates never
// interleave their writes). A `DirectCodeList` is a cheap handle: copies share one list.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.h"
#include "common/strict_json.h"

namespace user {

// A UTC time with nanosecond precision.
struct Timestamp {
    std::int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
    std::uint32_t nanos = 0;

    auto operator<=>(const Timestamp&) const = default;
    [[nodiscard]] static Timestamp now();
};

struct DirectCode {
    std::string connect_code;
    Timestamp last_played;

    bool operator==(const DirectCode&) const = default;
};

// Reads the file format. `lastPlayed` (or `last_played`) is Unix seconds (years -9999 to 9999) or
// a text "YYYYMMDDTHHMMSS" taken as UTC.
[[nodiscard]] common::json::JsonResult<std::vector<DirectCode>> read_direct_codes(std::string_view bytes);
// The written form: compact, keys "connectCode" then "lastPlayed", whole seconds.
[[nodiscard]] std::string write_direct_codes(const std::vector<DirectCode>& codes);

class DirectCodeList {
public:
    // Loads the file (logged); a file that cannot be read or parsed gives an empty list. A file that
    // exists but cannot be read (no permission, over the size cap, not a regular file) is never
    // written over: its codes would be lost. The list then lives in memory only, and the first
    // update says so once. A missing file is created by the first update; one that was read but
    // did not parse is replaced.
    [[nodiscard]] static DirectCodeList load(std::filesystem::path path);

    [[nodiscard]] std::uint64_t len() const;
    // The code at `index` after sorting the list newest first (stable; the list keeps the order).
    // Past the end: an INFO line and the text "1". The sort runs only when the list has changed
    // since the last one: a read-back by index of n codes costs one sort, not n.
    [[nodiscard]] std::string get(std::uint64_t index) const;
    // Stamps every entry equal to `code` (byte for byte) with the current time, or appends it;
    // then rewrites the file in place. The list in memory keeps the change whatever the file did.
    void add_or_update(const std::string& code) const;

    [[nodiscard]] const std::filesystem::path& path() const { return *path_; }
    // A copy of the entries in their current order.
    [[nodiscard]] std::vector<DirectCode> snapshot() const;

    // For tests: the same as add_or_update at a given time.
    void add_or_update_at(const std::string& code, Timestamp when) const;

private:
    struct Codes {
        std::vector<DirectCode> entries;
        bool newest_first = false;  // sorted, and unchanged since
        // Why the file that exists could not be read at load; it is then never written.
        std::optional<std::string> unreadable;
        bool unwritten_logged = false;
    };

    DirectCodeList(std::filesystem::path path, Codes codes);

    std::shared_ptr<const std::filesystem::path> path_;
    std::shared_ptr<common::PoisonMutex<Codes>> codes_;
};

}  // namespace user
