/*
 * Checks for and installs launcher updates. A release manifest is fetched from the first
 * configured address that answers 200, and its version is compared with the running one. When they
 * differ, its download address and Base64 signature file are offered. Installing repeats that
 * check, streams the installer into a private file under size and rate limits, verifies the
 * minisign signature over the written file, then starts the installer and exits the app. The entry
 * points at the end build an UpdateSetup from the app's updater config and the state's web client.
 */
#include "launcher/src/online/self_update.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "common/strict_json.h"
#include "launcher/src/app/app_state.h"
#include "launcher/src/commands/busy.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/main_window.h"
#include "launcher/src/online/base64.h"
#include "launcher/src/online/http_answer.h"
#include "launcher/src/online/installer_run.h"
#include "launcher/src/online/minisign.h"
#include "launcher/src/online/semver.h"

namespace launcher::online {
namespace {

namespace fs = std::filesystem;

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The manifest and the setup carry whole minisign files as Base64. This turns them back into text,
// naming `what` in the error.
std::expected<std::string, std::string> decode_base64_text(std::string_view b64, std::string_view what) {
    auto raw = base64_decode(b64);
    if (!raw) return std::unexpected(fmt::format("the {} is not valid Base64", what));
    return text_of(*raw);
}

struct Manifest {
    std::string version;
    std::string url;
    std::string signature;  // Base64 of the signature file
};

// Expects {"version", "platforms": {<update_platform>: {"url", "signature"}}}; entries for other
// platforms are not read.
std::expected<Manifest, std::string> read_manifest(std::string_view body) {
    auto fail = [](const common::json::ParseError& e) {
        return std::unexpected("invalid release manifest: " + e.text());
    };
    auto value = common::json::parse_strict(body);
    if (!value) return fail(value.error());
    auto top = common::json::RecordReader::of(*value, "release manifest");
    if (!top) return fail(top.error());
    Manifest m;
    auto version = top->string({"version"});
    if (!version) return fail(version.error());
    m.version = std::move(*version);
    auto platforms = top->find({"platforms"});
    if (!platforms) return fail(platforms.error());
    // find gives an empty result when the key is absent, and that is refused here along with a
    // value that is not an object.
    if (!*platforms || !(*platforms)->is_object())
        return std::unexpected(std::string("invalid release manifest: `platforms` is not an object"));
    auto entry = (*platforms)->find(update_platform);
    if (entry == (*platforms)->end())
        return std::unexpected(fmt::format("the release manifest has no entry for platform {}", update_platform));
    auto platform = common::json::RecordReader::of(*entry, "platform entry");
    if (!platform) return fail(platform.error());
    auto url = platform->string({"url"});
    if (!url) return fail(url.error());
    auto signature = platform->string({"signature"});
    if (!signature) return fail(signature.error());
    m.url = std::move(*url);
    m.signature = std::move(*signature);
    return m;
}

std::expected<std::string, std::string> fetch_manifest(const UpdateSetup& setup) {
    if (setup.manifest_urls.empty()) return std::unexpected(std::string("no release manifest address is configured"));
    std::string last_error;
    // Addresses are tried in order and the first 200 answer wins. When all fail, only the last
    // address's error is reported.
    for (const auto& url : setup.manifest_urls) {
        HttpRequest req;
        req.url = url;
        // Answer bodies are limited to common::json::kDefaultMaxBytes.
        auto answer = setup.client.send(req, common::json::kDefaultMaxBytes);
        if (!answer) {
            last_error = answer.error().text();
        } else if (answer->status != 200) {
            last_error = status_error_text(answer->status, url);
        } else {
            return std::move(answer->body);
        }
    }
    return std::unexpected(last_error);
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        // Header names match case-insensitively. A value with anything but digits, such as "12ab"
        // or " 12", is skipped and the search goes on to later headers.
        if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && p == value.data() + value.size()) return n;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::optional<UpdateOffer>, std::string> check_for_launcher_update(const UpdateSetup& setup) {
    // The running version is parsed before any request, so a bad one fails without touching the
    // network.
    auto running = parse_semver(setup.current_version);
    if (!running) return std::unexpected(running.error());
    auto body = fetch_manifest(setup);
    if (!body) return std::unexpected(body.error());
    auto manifest = read_manifest(*body);
    if (!manifest) return std::unexpected(manifest.error());
    auto offered = parse_semver(manifest->version);
    if (!offered) return std::unexpected("invalid release manifest: " + offered.error());
    // No offer when version_differs finds no difference; the signature is decoded only when there
    // is something to offer.
    if (!version_differs(*running, *offered)) return std::optional<UpdateOffer>{};
    auto signature = decode_base64_text(manifest->signature, "update signature");
    if (!signature) return std::unexpected(signature.error());
    return UpdateOffer{manifest->version, setup.current_version, manifest->url, std::move(*signature)};
}

installer::Caused<fs::path> download_verified(const UpdateSetup& setup, const UpdateOffer& offer,
                                               const DownloadProgress& progress) {
    using installer::Failure;
    using installer::FailureCause;
    // Key and signature are read before the download: a broken one is known at once.
    auto key_text = decode_base64_text(setup.public_key, "update public key");
    // A bad configured key carries no cause, while a bad signature from the manifest is classed
    // BadSignature.
    if (!key_text) return std::unexpected(Failure(key_text.error(), FailureCause::None));
    auto key = parse_minisign_key_file(*key_text);
    if (!key) return std::unexpected(Failure(key.error(), FailureCause::None));
    auto signature = parse_minisign_signature(offer.signature);
    if (!signature) return std::unexpected(Failure(signature.error(), FailureCause::BadSignature));

    auto target = create_private_installer();
    if (!target) return std::unexpected(installer::own_side_failure(target.error()));
    const fs::path folder = target->folder;
    // Every failure after the target exists goes through here, so the private folder is removed
    // along with whatever was written.
    auto fail = [&](Failure failure) -> installer::Caused<fs::path> {
        std::error_code ec;
        common::sys::remove_all(folder, ec);
        return std::unexpected(std::move(failure));
    };
    // The file's errors are the launcher's own side's.
    const auto file_error = [](const common::Error& error) { return installer::own_side_failure(error); };
    const auto network = [](std::string text) { return Failure(std::move(text), FailureCause::Network); };
    const std::string too_big = fmt::format("the launcher update is larger than {} bytes", setup.max_installer_bytes);

    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    long head_status = 0;
    std::optional<Failure> stopped;  // why the download was stopped by us
    std::optional<RateFloor> floor;  // counted from the head, as for the emulator download
    StreamHandler handler;
    // Runs before any data arrives. The rate floor starts here, and a declared length over the
    // limit on a 2xx answer stops the transfer before any byte is written. Returning false ends
    // the stream.
    handler.on_head = [&](long status, const Headers& headers) {
        head_status = status;
        floor.emplace(setup.minimum_rate, RateFloor::Clock::now());
        total = content_length(headers);
        if (total && *total > setup.max_installer_bytes && status >= 200 && status <= 299)
            stopped = Failure(too_big, FailureCause::None);
        return status >= 200 && status <= 299 && !stopped;
    };
    handler.on_data = [&](std::span<const char> piece) {
        // Written as a subtraction so it cannot overflow, because done never exceeds the limit.
        // With a limit of 100, done at 90 and a 20-byte piece, 20 > 10 stops the download.
        if (piece.size() > setup.max_installer_bytes - done) {
            stopped = Failure(too_big, FailureCause::None);
            return false;
        }
        // floor was set in on_head, which runs before any piece arrives.
        if (!floor->add(piece.size(), RateFloor::Clock::now())) {
            stopped = network(floor->failure_text());
            return false;
        }
        if (auto written = common::write_all(target->fd.get(), std::string_view(piece.data(), piece.size())); !written) {
            stopped = file_error(written.error());
            return false;
        }
        done += piece.size();
        if (progress.on_chunk) progress.on_chunk(done, total);
        return true;
    };
    HttpRequest req;
    req.url = offer.url;
    auto status = setup.client.stream(req, handler);
    // Our own reason is checked first, ahead of whatever the stream reports after a handler
    // refused to go on.
    if (stopped) return fail(*stopped);
    if (!status) return fail(Failure(status.error(), FailureCause::Network));
    // Both the status the stream returns and the head status seen by on_head must be 2xx.
    if (*status < 200 || *status > 299 || head_status < 200 || head_status > 299)
        return fail(network(status_error_text(*status, offer.url)));
    // Flushed to disk before the write handle is closed and the file is checked and run.
    if (common::sys::fsync(target->fd.get()) != 0) return fail(file_error(common::Error::last_os_error()));
    target->fd.reset();
    if (progress.on_downloaded) progress.on_downloaded();

    // Checked from the file that will run: mapped, not copied.
    common::Fd in(common::sys::open(target->program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The file is reopened with O_NOFOLLOW, so a symbolic link in its place fails here.
    if (!in.valid() || common::sys::fstat(in.get(), &st) != 0) return fail(file_error(common::Error::last_os_error()));
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is checked as an empty span.
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.get(), 0);
    if (mapped == MAP_FAILED) return fail(file_error(common::Error::last_os_error()));
    auto verified = verify_minisign(*key, *signature, {static_cast<const std::uint8_t*>(mapped), size});
    // Unmapped before the result is looked at, so every path releases the mapping.
    if (mapped) ::munmap(mapped, size);
    if (!verified) return fail(Failure(verified.error(), FailureCause::BadSignature));
    return target->program;
}

void before_exit_hook(const shell::AppHandle& app) {
    // Hides the window and flushes all stdio buffers ahead of the exit that follows the
    // installer's start.
    if (auto window = main_window(app)) window->hide();
    std::fflush(nullptr);
}

std::vector<std::string> installer_args(const shell::AppHandle& app) {
    // --passive is always passed; --install-dir only when the app knows its resource folder.
    std::vector<std::string> args{"--passive"};
    if (auto dir = app.resource_dir()) {
        args.emplace_back("--install-dir");
        args.push_back(dir->string());
    }
    return args;
}

CommandResult run_check_launcher_update(const UpdateSetup& setup) {
    auto offer = check_for_launcher_update(setup);
    if (!offer) {
        log_line(LogLevel::Error, fmt::format("check_launcher_update: {}", offer.error()));
        return std::unexpected(offer.error());
    }
    // Null JSON means no update, otherwise {version, currentVersion} is returned. Errors are
    // logged and returned as text.
    if (!*offer) return Json(nullptr);
    log_info(fmt::format("launcher update available: {} -> {}", (*offer)->current_version, (*offer)->version));
    Json info;
    info["version"] = (*offer)->version;
    info["currentVersion"] = (*offer)->current_version;
    return info;
}

CausedResult run_install_launcher_update(const shell::AppHandle& app, AppState& state, const shell::Channel& on_event,
                                         const UpdateSetup& setup) {
    auto guard = acquire_install(state);  // "busy" / "dolphinRunning", neither logged
    if (!guard) return std::unexpected(guard.error());
    log_info("launcher update: installing");
    auto attempt = [&]() -> installer::Caused<> {
        using installer::Failure;
        using installer::FailureCause;
        // The second look at the manifest: a reason it gives is its own (no cause to word).
        auto offer = check_for_launcher_update(setup);
        if (!offer) return std::unexpected(Failure(offer.error(), FailureCause::None));
        // "noUpdate" is the reason returned when the second look finds nothing to install.
        if (!*offer) return std::unexpected(Failure("noUpdate", FailureCause::None));
        DownloadProgress progress;
        // Each chunk sends a "downloading" event with the bytes so far and the total, which is
        // null when the server gave no usable length. Send failures are ignored.
        progress.on_chunk = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
            Json m;
            m["kind"] = "downloading";
            m["done"] = done;
            m["total"] = total ? Json(*total) : Json(nullptr);
            (void)on_event.send(std::move(m));
        };
        progress.on_downloaded = [&] { (void)on_event.send(Json{{"kind", "installing"}}); };
        auto program = download_verified(setup, **offer, progress);
        if (!program) return std::unexpected(program.error());
        // The window is hidden before spawning. If spawning fails, it is shown again and the
        // downloaded installer's folder is removed.
        before_exit_hook(app);
        auto started = spawn_installer(*program, installer_args(app));
        if (!started) {
            if (auto window = main_window(app)) window->set_focus();  // shows it again
            std::error_code ec;
            common::sys::remove_all(program->parent_path(), ec);
            return std::unexpected(installer::start_failure(started.error()));
        }
        app.exit(0);
    };
    auto attempted = attempt();
    // Success is reported as null JSON. A failure is logged with its text and turned into a
    // refusal according to its cause.
    if (attempted) return Json(nullptr);
    log_line(LogLevel::Error, fmt::format("install_launcher_update: {}", attempted.error().text()));
    return std::unexpected(caused_refusal(attempted.error()));
}

UpdateSetup update_setup(const shell::AppHandle& app, const HttpClient& client) {
    const auto& config = app.updater().config();
    // The updater config supplies the manifest addresses, the Base64 public key and the running
    // version.
    return UpdateSetup{client, config.endpoints, config.pubkey, config.current_version};
}

}  // namespace launcher::online

namespace launcher {

// Each command builds a fresh UpdateSetup from the app and the state's web client.
CommandResult check_launcher_update(const shell::AppHandle& app, AppState& state) {
    return online::run_check_launcher_update(online::update_setup(app, state.web_client));
}

CausedResult install_launcher_update(const shell::AppHandle& app, AppState& state, const shell::Channel& on_event) {
    return online::run_install_launcher_update(app, state, on_event, online::update_setup(app, state.web_client));
}

}  // namespace launcher
