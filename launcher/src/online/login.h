#pragma once
// The browser sign-in: PKCE secrets, a loopback listener for the service's redirect, the
// sign-in page opened in the system browser, a wait of at most the deadline (cancel looked at
// every poll interval), the token exchange and the user file written with mode 0600.
//
// Blocking for the whole wait; called on a runtime task. The state and verifier never reach a
// log line or a failure text.

#include <chrono>
#include <expected>
#include <string>

#include "common/strict_json.h"
#include "launcher/src/app/profile.h"
#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/online/callback_server.h"

namespace launcher::online {

struct LoginConfig {
    std::string api_base;                          // https, no trailing slash
    std::chrono::milliseconds poll{250};           // longest wait for a connection per pass
    std::chrono::milliseconds deadline{600'000};   // from the start of the wait
    CallbackLimits callback{};
};

// The sign-in page address: base + "/auth/launcher?port=..&state=..&code_challenge=..".
[[nodiscard]] std::string login_url(std::string_view api_base, std::uint16_t port, std::string_view state,
                                    std::string_view challenge);

// Bounds of the token answer, which becomes the user file: its pretty form grows with the depth
// (indentation), so both the depth and the size stay small.
inline const common::json::Limits user_answer_limits{32, 64 * 1024};

// The user file's form: keys sorted by bytes at every depth, two-space indentation, no final
// line break.
[[nodiscard]] std::string pretty_user_document(const nlohmann::ordered_json& answer);

// What the sign-in stores for the service's answer: the profile it returns and the user file's
// text; or the reader's failure text when the answer is no user document that both the launcher
// (Profile) and the emulator's library (its user file reader) accept.
struct UserFile {
    Profile profile;
    std::string text;
};
[[nodiscard]] std::expected<UserFile, std::string> user_file_of(const nlohmann::ordered_json& answer);

// The `login` command with its addresses and durations given. A failure of the user file's write
// carries its cause and names the file; every other failure is a plain text.
[[nodiscard]] CausedResult run_login(const shell::AppHandle& app, AppState& state, const shell::Channel& on_event,
                                     const LoginConfig& config);

}  // namespace launcher::online
