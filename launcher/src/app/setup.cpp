#include "launcher/src/app/setup.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fatal.h"
#include "common/text.h"
#include "launcher/config/app_config.h"
#include "launcher/edition/edition.h"
#include "launcher/shell/known_folders.h"
#include "launcher/src/app/leftovers.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/main_window.h"
#include "launcher/src/app/panic.h"
#include "launcher/src/app/paths.h"
#include "launcher/src/app/settings.h"
#include "launcher/src/app/single_instance.h"
#include "launcher/src/install/failure_cause.h"
#include "launcher/src/online/installer_run.h"

namespace launcher {

namespace {

constexpr std::string_view user_agent = "tandro-hq-launcher/0.1.0";
constexpr std::chrono::seconds connect_timeout{10};
// A server that stops sending mid-answer, or never answers, would otherwise hold a worker for the
// rest of the run.
constexpr std::chrono::seconds stall_timeout{30};
// The operating system's name in the first start line.
constexpr std::string_view os_name = "linux";

// What an operating-system error says about a folder the launcher writes in, in the player's
// words; empty when it names nothing the player can act on.
std::string_view folder_cause(int os_code, StopLanguage language) {
    switch (os_code) {
        case EROFS: return in(language, "its disk is read-only", "ディスクが読み取り専用です");
        case EACCES:
        case EPERM: return in(language, "this user may not write there", "このユーザーはそこに書き込めません");
        case ENOSPC:
        case EDQUOT: return in(language, "its disk is full", "ディスクがいっぱいです");
        case ENOTDIR:
        case EEXIST: return in(language, "a file stands where a folder belongs", "フォルダーのあるべき場所にファイルがあります");
        default: return "";
    }
}

}  // namespace

std::string start_stop_text(const InstanceLockFailure& failure, StopLanguage language) {
    const std::string system = common::os_error_text(failure.os_code);
    const std::string_view cause = folder_cause(failure.os_code, language);
    const bool japanese = language == StopLanguage::Japanese;
    if (failure.step == InstanceLockFailure::Step::MakeFolder) {
        if (cause.empty())
            return japanese ? fmt::format("ランチャーのデータフォルダー {} を作れません: {}", failure.path.string(), system)
                            : fmt::format("the launcher's data folder {} cannot be made: {}", failure.path.string(), system);
        return japanese ? fmt::format("ランチャーのデータフォルダー {} を作れません: {}（{}）", failure.path.string(), cause, system)
                        : fmt::format("the launcher's data folder {} cannot be made: {} ({})", failure.path.string(), cause,
                                      system);
    }
    // The folder is there; a cause of the folder's is told as such, not as the lock's.
    if (!cause.empty())
        return japanese ? fmt::format("ランチャーのデータフォルダー {} にファイルを置けません: {}（{}）",
                                      failure.path.parent_path().string(), cause, system)
                        : fmt::format("the launcher cannot keep its files in its data folder {}: {} ({})",
                                      failure.path.parent_path().string(), cause, system);
    return japanese ? fmt::format("二重起動を防ぐロックを取れません。ロックなしでは、同じデータフォルダーで別のランチャーが"
                                  "動くおそれがあります: {}",
                                  failure.text())
                    : fmt::format("the single-instance lock cannot be taken, and without it another launcher could run "
                                  "on the same data folder: {}",
                                  failure.text());
}

namespace {

// The stop of a start whose launcher.json cannot be read, worded by the failure's cause.
StartStop unreadable_settings(const std::filesystem::path& path, const common::Error& error, StopLanguage language) {
    const installer::Failure failure = installer::read_failure(error);
    const std::string cause(installer::cause_code(failure.cause()));
    const bool japanese = language == StopLanguage::Japanese;
    if (failure.cause() == installer::FailureCause::SystemLimit)
        return {japanese ? fmt::format("コンピューターのリソースが足りません: ランチャーの設定ファイル {} を読めません（{}）。"
                                       "ほかのプログラムを閉じてから、もう一度起動してください",
                                       path.string(), error.text())
                         : fmt::format("the computer ran short of resources: the launcher's settings file {} cannot be "
                                       "read ({}); close some other programs, then start again",
                                       path.string(), error.text()),
                cause};
    return {japanese ? fmt::format("ランチャーの設定ファイル {} を読めません: {}。選んだディスクイメージと言語が入っているので、"
                                   "そのままにしてあります。ディスクを確かめてから、もう一度起動してください",
                                   path.string(), error.text())
                     : fmt::format("the launcher's settings file {} cannot be read: {}; it is left as it is, as it holds "
                                   "the chosen disc image and language; check the disk, then start again",
                                   path.string(), error.text()),
            cause};
}

}  // namespace

std::optional<std::filesystem::path> find_practice_bundle(
    const std::expected<std::filesystem::path, std::string>& resource_dir) {
    if (!resource_dir) return std::nullopt;
    auto folder = *resource_dir / "practice";
    // One the system would not let us look at is taken as there: the install's read of it then
    // names the cause, where "no bundle" would name none.
    const auto kind = launcher::file_kind(folder / "bundle.json");
    if (kind && *kind != FileKind::Regular) return std::nullopt;
    return folder;
}

std::expected<PreparedState, StartStop> prepare_app_state(
    const std::expected<std::filesystem::path, std::string>& local_data_dir,
    const std::expected<std::filesystem::path, std::string>& resource_dir, StopLanguage language) {
    if (!local_data_dir) return std::unexpected(StartStop{local_data_dir.error(), ""});
    PreparedState prepared;
    const auto app_dir = *local_data_dir / "tandro-hq";

    prepared.log_open = install_log(app_dir / "logs");
    if (prepared.log_open) {
        install_panic_hook();
        prepared.panic_hook = true;
    }
    log_info(fmt::format("Korvel launcher {} on {}", app_version, os_name));
    settle_leftovers(app_dir);

    auto loaded = load_settings(app_dir);
    if (!loaded) {
        const auto path = settings_path(app_dir);
        log_line(LogLevel::Error, fmt::format("start: {}: {}", path.string(), loaded.error().text()));
        return std::unexpected(unreadable_settings(path, loaded.error(), language));
    }
    Settings settings = std::move(*loaded);
    auto bundle = find_practice_bundle(resource_dir);
    log_info(fmt::format("online {}, Practice bundle {}", build_online() ? "true" : "false",
                         common::debug_option(bundle ? std::optional(bundle->string()) : std::nullopt)));

    HttpClient::Options options;
    options.user_agent = std::string(user_agent);
    options.connect_timeout = connect_timeout;
    options.total_timeout = std::nullopt;  // long downloads are never cut off
    options.stall_timeout = stall_timeout;
    options.extra_ca_pem = extra_authority_pem();
    auto client = HttpClient::create(std::move(options));
    if (!client) common::fatal(fmt::format("HTTP client: {}", client.error().text()));

    prepared.state = std::make_unique<AppState>(app_dir, std::move(bundle), std::move(*client), std::move(settings));
    return prepared;
}

std::expected<void, std::string> setup(const shell::AppHandle& app) {
    const auto local_data_dir = shell::local_data_dir();
    // A second launcher on the same data folder would rotate the first one's log under it and
    // install beside it: it brings the first one's window forward instead, before it touches
    // anything, and ends.
    std::optional<InstanceRole> role;
    if (local_data_dir) {
        const auto app_dir = *local_data_dir / "tandro-hq";
        auto taken = take_instance_lock(app_dir);
        // Without the lock nothing tells this launcher from a second one on the same folder: it
        // does not start rather than run beside another. Nothing has been touched yet.
        if (!taken) return std::unexpected(start_stop_text(taken.error(), stop_language()));
        role = *taken;
        if (role == InstanceRole::Second) {
            // A first launcher that is stopped or stuck cannot bring its window forward: this one
            // stops as any start-up does (no log of its own, the folder is the other's), so the
            // player who started it from a menu sees why nothing came up.
            if (const auto asked = ask_to_show(app_dir); !asked)
                return std::unexpected(
                    stop_language() == StopLanguage::Japanese
                        ? fmt::format("データフォルダー {} で別のランチャーが動いていますが、前に出せませんでした: {}。"
                                      "そのランチャーを終わらせてから、もう一度起動してください",
                                      app_dir.string(), asked.error())
                        : fmt::format("another launcher is running on the data folder {} and could not be brought "
                                      "forward: {}; end it, then start again",
                                      app_dir.string(), asked.error()));
            app.exit(0);
        }
    }
    auto prepared = prepare_app_state(local_data_dir, app.resource_dir(), stop_language());
    if (!prepared) return std::unexpected(std::move(prepared.error().text));
    if (role == InstanceRole::First) {
        auto served = serve_show_requests(prepared->state->app_dir, [app] {
            if (auto window = main_window(app)) {
                window->unminimize();
                window->set_focus();
            }
        });
        (void)log_err("start", served);
        // A launcher update stopped half-way (or an installer long done) leaves its folder of a few
        // megabytes in the temporary folder; nothing else would ever remove it.
        std::error_code ec;
        if (const auto temp = std::filesystem::temp_directory_path(ec); !ec)
            (void)online::remove_stale_update_folders(temp, std::chrono::system_clock::now());
    }
    app.manage(std::move(prepared->state));
    return {};
}

}  // namespace launcher
