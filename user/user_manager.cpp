/*
 * Implements the user manager over a shared UserCore. attempt_login reads the user file and stores
 * it under the user lock, then fetches the service's user-info answer with no lock held and merges
 * it into the user and the two ladder slots. A generation counter, bumped by logout, is read
 * before the file and checked before each store, so a login that overlaps a logout stores nothing.
 * logout swaps in fresh ladder slots, resets the fetch status, clears the user, deletes the file
 * and clears the watcher flag.
 */
#include "user/user_manager.h"

#include <cstdio>
#include <expected>

#include <fmt/format.h>

#include "common/fd.h"
#include "dolphin/log.h"
#include "user/user_json_watcher.h"

namespace user {
namespace {

using glisso_hq_api::ApiClient;

#ifndef GLISSO_WEB_URL
#define GLISSO_WEB_URL "https://tandro-hq.example"
#endif

// The unreserved characters of RFC 3986; path_segment percent-encodes every other byte.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

UserError client_error(const glisso_hq_api::HttpError& error) {
    return UserError{UserError::Kind::Client, glisso_hq_api::debug_string(error)};
}

UserError read_error(const std::string& text) { return UserError{UserError::Kind::IO, "Failed to read JSON: " + text}; }

std::expected<UserInfoAPIResponse, UserError> fetch_user_info(const ApiClient& api, const std::string& uid) {
    // The uid is sent as one encoded segment, so "a/b?c" becomes "a%2Fb%3Fc" and cannot change the
    // route or add a query.
    const std::string url = fmt::format("{}/user/{}?additionalFields=chatMessages,rank", api.api_base(), path_segment(uid));
    auto response = api.request(glisso_hq_api::Method::Get, url).call();
    // A transport or status failure becomes a Client error; a body that cannot be read, parsed or
    // mapped to the answer becomes an IO error with the "Failed to read JSON" prefix.
    if (!response) return std::unexpected(client_error(response.error()));
    auto text = response->text();
    if (!text) return std::unexpected(read_error(text.error().text()));
    auto value = common::json::parse_record(*text);
    if (!value) return std::unexpected(read_error(value.error().text()));
    auto answer = read_user_info_answer(*value);
    if (!answer) return std::unexpected(read_error(answer.error().text()));
    return std::move(*answer);
}

// Stores the answer unless a logout came after the login began. False when it was not stored.
bool merge_answer(detail::UserCore& core, std::uint64_t generation, UserInfoAPIResponse answer) {
    auto state = lock_or_fatal(core.user, "Unable to lock user in attempt_login");
    // A logout bumped the generation after this login began, so the answer belongs to a user that
    // is gone.
    if (state->generation != generation) return false;
    UserInfo& info = state->info;
    info.uid = std::move(answer.uid);
    info.display_name = std::move(answer.display_name);
    info.connect_code = std::move(answer.connect_code);
    info.latest_version = std::move(answer.latest_version);
    info.chat_messages = std::move(answer.chat_messages);
    apply_chat_message_rule(info.chat_messages);

    // The slot array is copied out of its lock, which is released at the end of this statement;
    // the writes below go to the slots current at this moment.
    const auto slots = *lock_or_fatal(core.ladder_ranks, "Unable to lock ladder ranks in attempt_login");
    {
        auto main = lock_or_fatal(*slots[0], "Unable to lock main ladder rank in attempt_login");
        *main = ladder_from_rank(answer.rank);
        if (answer.ranks.doubles) *main = ladder_from_answer(*answer.ranks.doubles);
    }
    {
        auto singles = lock_or_fatal(*slots[1], "Unable to lock singles ladder rank in attempt_login");
        *singles = answer.ranks.singles ? ladder_from_answer(*answer.ranks.singles) : LadderRank{};
    }
    return true;
}

std::array<LadderSlot, 2> fresh_slots() {
    return {std::make_shared<common::PoisonMutex<LadderRank>>(), std::make_shared<common::PoisonMutex<LadderRank>>()};
}

}  // namespace

std::string path_segment(std::string_view text) {
    // "." and ".." are unreserved, yet as a whole segment they would move the request up the path.
    const bool dots_only = text == "." || text == "..";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) && !(dots_only && c == '.'))
            out += ch;
        else
            fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
    return out;
}

std::string debug_string(const UserError& error) {
    // The client text is already a debug form and is not quoted again; the IO text is quoted.
    if (error.kind == UserError::Kind::Client) return fmt::format("Client({})", error.text);
    return fmt::format("IO({})", common::debug_quote(error.text));
}

namespace detail {

UserCore::UserCore(glisso_hq_api::ApiClient api_, std::filesystem::path user_file_, UserManagerOptions options_)
    : api(std::move(api_)),
      user_file(std::move(user_file_)),
      options(std::move(options_)),
      ladder_ranks(fresh_slots()),
      fetch_status(std::make_shared<common::PoisonMutex<RankFetchStatus>>(RankFetchStatus::NotFetched)) {}

bool attempt_login(UserCore& core) {
    // The generation is read before the file, so a logout at any later point makes the stores
    // below refuse.
    const std::uint64_t generation = lock_or_fatal(core.user, "Unable to lock user in attempt_login")->generation;
    auto bytes = common::read_small_file(core.user_file);
    if (!bytes) {
        // No file is the ordinary signed-out state: false with nothing logged.
        if (bytes.error().is_not_found()) return false;
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to read user.json", logging::field("error", bytes.error().text()));
        return false;
    }
    auto info = read_user_info(*bytes);
    if (!info) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Unable to parse user.json", logging::field("error", info.error().text()));
        return false;
    }
    apply_chat_message_rule(info->chat_messages);
    const std::string uid = info->uid;
    // Runs with no lock held, so the hook may call logout.
    if (core.options.after_user_file_read) core.options.after_user_file_read();
    {
        auto state = lock_or_fatal(core.user, "Unable to lock user in attempt_login");
        // A logout since the start: the file read may be the one it deleted.
        if (state->generation != generation) return false;
        state->info = std::move(*info);
    }
    set_rank_fetch_status(*core.fetch_status, RankFetchStatus::Fetching);

    logging::info(logging::GLISSO_EXT_ONLINE, "Fetching user info");
    auto answer = fetch_user_info(core.api, uid);
    if (!answer) {
        set_rank_fetch_status(*core.fetch_status, RankFetchStatus::NotFetched);
        logging::error(logging::GLISSO_EXT_ONLINE, "Failed to fetch user info from server",
                       logging::field("error", answer.error()));
        // The file was read and stored, so the attempt counts as a login and the watcher stops;
        // the user keeps the file's fields.
        return true;
    }
    const bool stored = merge_answer(core, generation, std::move(*answer));
    // An answer dropped because of a logout leaves NotFetched, matching the reset the logout made.
    set_rank_fetch_status(*core.fetch_status, stored ? RankFetchStatus::Fetched : RankFetchStatus::NotFetched);
    return true;
}

}  // namespace detail

UserManager::UserManager(glisso_hq_api::ApiClient api, const std::filesystem::path& user_config_folder,
                         std::string version)
    : UserManager(std::move(api), user_config_folder, std::move(version), UserManagerOptions{}) {}

UserManager::UserManager(glisso_hq_api::ApiClient api, const std::filesystem::path& user_config_folder,
                         std::string version, UserManagerOptions options)
    : version_(std::move(version)),
      direct_codes_(DirectCodeList::load(user_config_folder / "direct-codes.json")),
      teams_codes_(DirectCodeList::load(user_config_folder / "teams-codes.json")),
      user_json_watcher_(std::make_shared<common::PoisonMutex<UserJsonWatcher>>()),
      rank_thread_(std::make_shared<common::PoisonMutex<RankThreadHandle>>()) {
    // An empty web root falls back to the build's address.
    if (options.web_root.empty()) options.web_root = GLISSO_WEB_URL;
    core_ = std::make_shared<detail::UserCore>(std::move(api), user_config_folder / "user.json", std::move(options));
}

bool UserManager::attempt_login() const { return detail::attempt_login(*core_); }

bool UserManager::is_logged_in() const {
    return !lock_or_fatal(core_->user, "Unable to acquire user getter lock")->info.uid.empty();
}

void UserManager::overwrite_latest_version(std::string version) const {
    if (version.find('\0') != std::string::npos) {
        logging::warn(logging::GLISSO_EXT_ONLINE, "Refusing a latest version text that holds a NUL byte");
        return;
    }
    lock_or_fatal(core_->user, "Unable to acquire user setter lock")->info.latest_version = std::move(version);
}

bool UserManager::update_app() const {
    const std::string address = core_->options.web_root + "/downloads?update=true";
    const auto opened = core_->options.open_browser ? core_->options.open_browser(address) : open_in_system_browser(address);
    if (!opened) {
        logging::error(logging::GLISSO_EXT_ONLINE, "Failed to open update URL", logging::field("error", opened.error().text()));
        return false;
    }
    return true;
}

void UserManager::logout() const {
    *lock_or_fatal(core_->ladder_ranks, "Unable to acquire ladder rank lock on user logout") = fresh_slots();
    set_rank_fetch_status(*core_->fetch_status, RankFetchStatus::NotFetched);
    {
        auto state = lock_or_fatal(core_->user, "Unable to acquire user setter lock");
        state->info = UserInfo{};
        ++state->generation;
        // Deleted under the user lock: a login that takes the lock after this finds no file, and
        // one that read the file before carries the old generation and stores nothing.
        if (::remove(core_->user_file.c_str()) != 0) {
            // Read right after remove, so the OS error is the one remove set; a second logout logs
            // the missing file.
            const auto error = common::Error::last_os_error();
            logging::error(logging::GLISSO_EXT_ONLINE, "Failed to remove user.json on logout",
                           logging::field("error", error.text()));
        }
    }
    // Clears without joining, so logout returns while the watcher finishes its current attempt or
    // pause.
    lock_or_fatal(*user_json_watcher_, "Unable to acquire watcher lock on user logout")->clear_keep_watching();
}

void UserManager::watch_for_login() const {
    // Called under the watcher lock, so concurrent calls start at most one thread; core_ is shared
    // with that thread.
    lock_or_fatal(*user_json_watcher_, "Unable to acquire user watcher lock")
        ->start(core_, version_, core_->options.watch_interval);
}

bool UserManager::keep_watching() const {
    return lock_or_fatal(*user_json_watcher_, "Unable to acquire user watcher lock")->keep_watching();
}

void UserManager::open_login_page() const {
    spawn_link_thread(LinkRequest{core_->api, core_->user_file, core_->options.open_browser, core_->options.link});
}

std::array<LadderSlot, 2> UserManager::ladder_slots() const {
    return *lock_or_fatal(core_->ladder_ranks, "Unable to acquire ladder rank lock");
}

RankInfoSnapshot UserManager::rank_info(std::size_t slot) const {
    const LadderSlot chosen = ladder_slots()[slot == 1 ? 1 : 0];
    auto rank = lock_or_fatal(*chosen, "Unable to acquire ladder rank lock");
    return RankInfoSnapshot{*rank, rank_fetch_status(*core_->fetch_status)};
}

RankFetchStatus UserManager::fetch_status() const { return rank_fetch_status(*core_->fetch_status); }

void UserManager::fetch_match_result(std::string match_id, std::size_t slot) const {
    // The uid and play key are copied under the user lock, which is released before the fetch
    // starts.
    auto [uid, play_key] = get([](const UserInfo& info) { return std::pair{info.uid, info.play_key}; });
    spawn_rank_match_result_fetch(*rank_thread_,
                                  RankFetchRequest{core_->api, std::move(match_id), std::move(uid), std::move(play_key),
                                                   ladder_slots()[slot == 1 ? 1 : 0], core_->fetch_status,
                                                   core_->options.rank});
}

}  // namespace user
