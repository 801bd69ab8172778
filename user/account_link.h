#pragma once
// The account link: signing in from inside the emulator without the launcher. The library asks
// the service for a link (POST /client/link), shows the approval page in the browser, polls
// (GET /client/link/<token>) every 2 s for up to 600 s, and stores the user document the service
// hands over as `user.json` (through `user.json.tmp`, mode 0600, keys sorted, two-space indent).
// It does not log the user in: the watcher or the next login attempt reads the file.
//
// Threads: the flow runs on the detached thread "TandroHqLinkThread", at most one per process; a
// second start while one runs does nothing. The thread takes no lock of the user manager; it
// outlives the device that started it when it must.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "common/strict_json.h"
#include "glisso-hq-api/api_client.h"
#include "user/system_browser.h"

namespace user {

struct LinkTimings {
    std::chrono::milliseconds poll_interval{2000};
    std::chrono::milliseconds deadline{600000};
};

struct LinkRequest {
    glisso_hq_api::ApiClient api;
    std::filesystem::path user_file;
    BrowserOpener opener;  // empty: the system browser
    LinkTimings timings;
};

// Starts the link thread unless one runs. Returns at once.
void spawn_link_thread(LinkRequest request);
// True from the start of a link thread until it ends.
[[nodiscard]] bool link_in_progress();

// The whole flow on the calling thread: success, or the failure's text.
[[nodiscard]] std::expected<void, std::string> link_account(const LinkRequest& request);

// The document as it is stored: every member and element on its own line, two spaces per level,
// object keys in ascending byte order, no line break after the last bracket.
[[nodiscard]] std::string user_json_text(const common::json::Value& value);

// Stores the document at `path` (folders created) through the temporary sibling `user.json.tmp`.
[[nodiscard]] std::expected<void, std::string> write_user_json(const std::filesystem::path& path,
                                                              const common::json::Value& value);

}  // namespace user
