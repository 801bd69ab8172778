#pragma once
// The launcher's self-update: the signed release manifest on the web site, the offer of a
// version other than the running one, the download with progress, the minisign check of exactly
// the downloaded bytes and the start of the verified installer, after which the launcher exits
// with code 0. The manifest's form is described in docs/launcher-update.md.
//
// Blocking; called on runtime tasks. Each check builds its view of the manifest afresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/app/http_client.h"
#include "launcher/src/install/failure_cause.h"

namespace launcher::online {

// The platform entry of the manifest that this build installs.
inline constexpr std::string_view update_platform = "linux-x86_64";

struct UpdateSetup {
    const HttpClient& client;
    std::vector<std::string> manifest_urls;  // asked in order; the first that answers counts
    std::string public_key;                  // Base64 of the minisign public key file
    std::string current_version;             // the running launcher's version
    // The largest installer accepted: the download streams into a file and stops past this.
    std::uint64_t max_installer_bytes = std::uint64_t{512} << 20;
    MinimumRate minimum_rate = kDownloadMinimumRate;  // test seam: the real floor is 1 KiB/s over 60 s
};

struct UpdateOffer {
    std::string version;          // offered
    std::string current_version;  // running
    std::string url;              // the installer
    std::string signature;        // the text of its minisign signature file
};

// None when the manifest offers the running version.
[[nodiscard]] std::expected<std::optional<UpdateOffer>, std::string> check_for_launcher_update(const UpdateSetup& setup);

struct DownloadProgress {
    std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)> on_chunk;
    std::function<void()> on_downloaded;
};

// Downloads the offer's installer into a new private folder (nobody else can write there, and
// the download is never held in memory) and checks the signature of that file against the
// setup's key. Returns the verified file; on failure its folder is removed.
// The failure's cause: a signature that does not verify, the network, or what the system names.
[[nodiscard]] installer::Caused<std::filesystem::path> download_verified(const UpdateSetup& setup,
                                                                         const UpdateOffer& offer,
                                                                         const DownloadProgress& progress);

// Just before the installer takes over: the launcher's window leaves the screen and the log is
// flushed, so the installer never finds the old launcher's window still up.
void before_exit_hook(const shell::AppHandle& app);

// The installer's arguments: passive mode and the folder of the launcher to replace.
[[nodiscard]] std::vector<std::string> installer_args(const shell::AppHandle& app);

// The two commands with their setup given.
[[nodiscard]] CommandResult run_check_launcher_update(const UpdateSetup& setup);
[[nodiscard]] CausedResult run_install_launcher_update(const shell::AppHandle& app, AppState& state,
                                                       const shell::Channel& on_event, const UpdateSetup& setup);

// Where the running launcher's version comes from: the updater plugin's configuration.
[[nodiscard]] UpdateSetup update_setup(const shell::AppHandle& app, const HttpClient& client);

}  // namespace launcher::online
