#include "launcher/src/online/login.h"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "common/write_atomic.h"
#include "launcher/edition/edition.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/commands/busy.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/main_window.h"
#include "launcher/src/online/code_queue.h"
#include "launcher/src/online/http_answer.h"
#include "launcher/src/online/loopback_listener.h"
#include "launcher/src/online/pkce.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/app/profile.h"
#include "launcher/src/install/failure_cause.h"
#include "user/user_info.h"

namespace launcher::online {
namespace {

struct Code { std::string value; };
struct Cancelled {};
struct Expired {};
using WaitOutcome = std::variant<Code, Cancelled, Expired>;

WaitOutcome wait_for_code(LoopbackListener& listener, CodeQueue& queue, const std::string& expected_state,
                          std::atomic<bool>& cancel, const LoginConfig& config) {
    const auto deadline = std::chrono::steady_clock::now() + config.deadline;
    for (;;) {
        if (auto code = queue.try_take()) return Code{std::move(*code)};
        if (cancel.load()) return Cancelled{};
        if (std::chrono::steady_clock::now() >= deadline) return Expired{};
        if (auto conn = listener.accept_within(config.poll))
            (void)start_login_callback(std::move(*conn), expected_state, queue.sender(), config.callback);
    }
}

void set_login_url(AppState& state, std::optional<std::string> url) { *state.login_url.lock() = std::move(url); }

// Steps from the token exchange to the written user file. The exchange's failures are the
// service's or the network's (plain texts), or the system's shortage; the user file is the launcher's own, and a system
// error while it is written keeps its cause and names the file, as every save of the launcher's
// files does: a full or read-only disk is no connection problem.
CausedResult exchange_and_store(const shell::AppHandle& app, AppState& state, const LoginConfig& config,
                                 const std::string& code, const std::string& verifier, Profile& profile) {
    HttpRequest req;
    req.method = "POST";
    req.url = config.api_base + "/auth/launcher/token";
    req.headers.emplace_back("Content-Type", "application/json");
    nlohmann::ordered_json body;
    body["code"] = code;
    body["code_verifier"] = verifier;
    req.body = body.dump();
    auto answer = state.web_client.send(req, user_answer_limits.max_bytes);
    // The system short of what the request needed is its shortage, not the network's.
    if (!answer) return std::unexpected(caused_refusal(installer::Failure(answer.error(), installer::FailureCause::None)));
    if (answer->status == 400) return std::unexpected(std::string("loginFailed"));
    if (answer->status >= 400 && answer->status <= 599) return std::unexpected(status_error_text(answer->status, req.url));
    // The whole answer is written to the user file in a pretty form whose size grows with the
    // depth: a user document is a few hundred bytes, so these bounds keep the file small.
    auto value = decode_json_body(answer->body, user_answer_limits);
    if (!value) return std::unexpected(value.error());
    auto file = user_file_of(*value);
    if (!file) return std::unexpected(file.error());
    profile = std::move(file->profile);

    const auto path = user_json_path(state.app_dir);
    auto written = common::write_atomic(path, file->text, common::FileMode::Credential);
    if (!written)
        return std::unexpected(caused_refusal(
            installer::own_file_failure("login", installer::FileStep::Write, path, written.error())));
    if (auto window = main_window(app)) {
        window->unminimize();
        window->set_focus();
    }
    return profile_json(profile);
}

// Steps from the listener to the end of the wait; the listener and the queue's receiving end
// are closed on return (handlers still running finish on their own).
std::expected<WaitOutcome, CausedRefusal> listen_and_wait(const shell::AppHandle& app, AppState& state,
                                                        const shell::Channel& on_event, const LoginConfig& config,
                                                        const SignInSecrets& secrets) {
    auto listener = LoopbackListener::bind();
    // No room for one more socket is the system's shortage, not the network's.
    if (!listener) return std::unexpected(caused_refusal(installer::Failure(listener.error(), installer::FailureCause::None)));
    const std::string url = login_url(config.api_base, listener->port(), secrets.state, secrets.challenge);
    set_login_url(state, url);
    if (!on_event.send(Json{{"kind", "waiting"}})) {
        set_login_url(state, std::nullopt);
        return std::unexpected(CausedRefusal("the page's progress channel is closed"));
    }
    (void)app.opener().open_url(url);  // a failure is the player's to retry with reopen_login
    CodeQueue queue;
    return wait_for_code(*listener, queue, secrets.state, state.login_cancel, config);
}

CausedResult sign_in(const shell::AppHandle& app, AppState& state, const shell::Channel& on_event,
                     const LoginConfig& config, Profile& profile) {
    auto guard = acquire_busy(state.login_running);
    if (!guard) return std::unexpected(guard.error());
    // The stale cancel flag is cleared by the dispatcher when it takes the call, before this task
    // exists: clearing it here would drop a cancel the player sent right after starting.
    const SignInSecrets secrets = make_sign_in_secrets();
    auto outcome = listen_and_wait(app, state, on_event, config, secrets);
    if (!outcome) return std::unexpected(outcome.error());
    set_login_url(state, std::nullopt);
    if (std::holds_alternative<Cancelled>(*outcome)) return std::unexpected(std::string("loginCancelled"));
    if (std::holds_alternative<Expired>(*outcome)) return std::unexpected(std::string("loginExpired"));
    return exchange_and_store(app, state, config, std::get<Code>(*outcome).value, secrets.verifier, profile);
}

}  // namespace

std::string login_url(std::string_view api_base, std::uint16_t port, std::string_view state, std::string_view challenge) {
    return fmt::format("{}/auth/launcher?port={}&state={}&code_challenge={}", api_base, port, state, challenge);
}

std::string pretty_user_document(const nlohmann::ordered_json& answer) {
    // nlohmann::json keeps object members in a std::map: ascending byte order of the keys.
    return nlohmann::json(answer).dump(2);
}

std::expected<UserFile, std::string> user_file_of(const nlohmann::ordered_json& answer) {
    auto profile = read_profile_value(answer);
    if (!profile) return std::unexpected(profile.error().text());
    std::string text = pretty_user_document(answer);
    // The emulator's library reads the same file by its own, other rules (a play key is required,
    // a field may not come in both spellings): a file it would refuse is no sign-in at all, and
    // the player would look signed in here while the emulator never is.
    if (auto as_library = user::read_user_info(text); !as_library) return std::unexpected(as_library.error().text());
    return UserFile{std::move(*profile), std::move(text)};
}

CausedResult run_login(const shell::AppHandle& app, AppState& state, const shell::Channel& on_event,
                       const LoginConfig& config) {
    log_info("login: started");
    Profile profile;
    auto result = sign_in(app, state, on_event, config, profile);
    if (result) {
        log_info(fmt::format("login: {} ({})", profile.connect_code, profile.uid));
    } else if (result.error().detail.empty()) {
        // A failure of the user file was logged with the file where it happened.
        log_line(LogLevel::Error, fmt::format("login: {}", result.error().text));
    }
    return result;
}

}  // namespace launcher::online

namespace launcher {

CausedResult login(const shell::AppHandle& app, AppState& state, const shell::Channel& on_event) {
    return online::run_login(app, state, on_event, online::LoginConfig{std::string(api_base())});
}

}  // namespace launcher
