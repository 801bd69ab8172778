#pragma once
// The library's view of the signed-in player.
//
// `UserManager` reads `user.json` from the user config folder the emulator names, keeps it in
// memory as `UserInfo`, completes it with the service's user-info answer (display name, connect
// code, latest version, chat messages, both ladder standings), and owns the user-file watcher, the
// account link, the two connect-code lists and the state of the ranked-result fetch.
//
// The manager is a cheap handle: copying it copies the version text and shares everything else,
// so the device's copy, the game reporter's, the matchmaking client's and the watcher thread see
// one user, one pair of ladder slots, one pair of code lists and one watcher. When the last copy
// goes, the watcher is stopped and its thread joined.
//
// Threads: any thread may call any operation. Every member has its own lock (the user, each ladder
// slot, the fetch status, the watcher, the rank-thread handle, each code list); no lock is held
// across a request to the service. A poisoned lock is a fatal error with a fixed text.
//
// Blocking: `attempt_login` makes one request to the service (up to its 5 s time-out) on the
// calling thread; `watch_for_login` may wait for an earlier watcher thread to end (one attempt
// plus one pause at most). Everything else returns at once.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/poison_mutex.h"
#include "glisso-hq-api/api_client.h"
#include "user/account_link.h"
#include "user/direct_codes.h"
#include "user/lock.h"
#include "user/rank.h"
#include "user/rank_result.h"
#include "user/system_browser.h"
#include "user/user_info.h"

namespace user {

class UserJsonWatcher;

// What tests change; a device uses the defaults.
struct UserManagerOptions {
    std::string web_root;          // the product's web site root; empty: the build's address
    BrowserOpener open_browser;    // empty: the system browser (xdg-open)
    std::chrono::milliseconds watch_interval{500};
    LinkTimings link;
    RankFetchTimings rank;
    // Runs in attempt_login between reading user.json and storing what it read: a test's way to
    // make something happen in that gap.
    std::function<void()> after_user_file_read;
};

// The failure of the user-info request.
struct UserError {
    enum class Kind { Client, IO };
    Kind kind;
    std::string text;  // Client: the HTTP failure's debug form; IO: "Failed to read JSON: ..."
};
// "Client(...)" or "IO(...)".
[[nodiscard]] std::string debug_string(const UserError& error);

namespace detail {

struct UserState {
    UserInfo info;
    // Bumped by logout. A login that began before a logout stores nothing, so a file read just
    // before logout deleted it cannot bring the user back.
    std::uint64_t generation = 0;
};

// What a login needs; shared by every copy of the manager and by the watcher thread.
struct UserCore {
    UserCore(glisso_hq_api::ApiClient api_, std::filesystem::path user_file_, UserManagerOptions options_);

    glisso_hq_api::ApiClient api;
    std::filesystem::path user_file;
    UserManagerOptions options;
    common::PoisonMutex<UserState> user;
    // Replaced whole at logout: a fetch still running writes into the slots it started with.
    common::PoisonMutex<std::array<LadderSlot, 2>> ladder_ranks;
    FetchStatusCell fetch_status;
};

// The whole login sequence against `core` (read the file, store it, fetch, merge).
[[nodiscard]] bool attempt_login(UserCore& core);

}  // namespace detail

class UserManager {
public:
    // Loads both connect-code lists (each logs its own load) and starts signed out. Never fails.
    UserManager(glisso_hq_api::ApiClient api, const std::filesystem::path& user_config_folder, std::string version);
    UserManager(glisso_hq_api::ApiClient api, const std::filesystem::path& user_config_folder, std::string version,
                UserManagerOptions options);

    // Reads `user.json`, stores it, then completes it from the service. True when the file was read
    // and parsed, whatever the service answered. A missing file is false and logs nothing.
    bool attempt_login() const;

    // Runs `reader` on the current user under the user lock and returns its result (by value).
    template <class Reader>
    auto get(Reader&& reader) const -> std::decay_t<std::invoke_result_t<Reader, const UserInfo&>> {
        auto state = lock_or_fatal(core_->user, "Unable to acquire user getter lock");
        return std::forward<Reader>(reader)(std::as_const(state->info));
    }

    // True when the stored uid is not empty.
    [[nodiscard]] bool is_logged_in() const;

    // Replaces the stored latest version. A text holding a NUL byte is refused with a WARN: it could
    // never be handed to the emulator.
    void overwrite_latest_version(std::string version) const;

    // Opens the download page ("<web root>/downloads?update=true") in the browser.
    bool update_app() const;

    // Forgets the user and the ranks, deletes `user.json`, tells the watcher to end (no wait).
    void logout() const;

    // Starts the user-file watcher unless one is watching or has logged in already.
    void watch_for_login() const;

    // Starts the account link (at most one per process); returns at once.
    void open_login_page() const;

    // The standing of one ladder slot (0 doubles, 1 singles) with the fetch status.
    [[nodiscard]] RankInfoSnapshot rank_info(std::size_t slot) const;
    // Starts the ranked-result fetch for one slot unless one is running.
    void fetch_match_result(std::string match_id, std::size_t slot) const;
    [[nodiscard]] RankFetchStatus fetch_status() const;

    [[nodiscard]] const DirectCodeList& direct_codes() const { return direct_codes_; }
    [[nodiscard]] const DirectCodeList& teams_codes() const { return teams_codes_; }

    [[nodiscard]] const std::string& version() const { return version_; }
    [[nodiscard]] const std::filesystem::path& user_file() const { return core_->user_file; }
    [[nodiscard]] const glisso_hq_api::ApiClient& api() const { return core_->api; }

    // For tests: the watcher's flag and the current slots.
    [[nodiscard]] bool keep_watching() const;
    [[nodiscard]] std::array<LadderSlot, 2> ladder_slots() const;

private:
    std::string version_;
    std::shared_ptr<detail::UserCore> core_;
    DirectCodeList direct_codes_;
    DirectCodeList teams_codes_;
    std::shared_ptr<common::PoisonMutex<UserJsonWatcher>> user_json_watcher_;
    std::shared_ptr<common::PoisonMutex<RankThreadHandle>> rank_thread_;
};

}  // namespace user
