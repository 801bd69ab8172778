#pragma once
// The launcher's self-update: the signed release manifest on the web site, the offer of a
// version other than the running one, the download with progress, the minisign check of exactly
// the downloaded bytes and the start of the verified installer, after which the launcher exits
// with code 0. The manifest's form is described in docs/launcher-update.md.
//
// Blocking; called on runtime tasks. Each check builds its view of the manifest afresh.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/src/commands/command_bodies.h"
#include "launcher/src/app/http_client.h"

namespace launcher::online {

// The platform entry of the manifest that this build installs.
inline constexpr std::string_view update_platform = "linux-x86_64";

struct UpdateSetup {
    const HttpClient& client;
    std::vector<std::string> manifest_urls;  // asked in order; the first that answers counts
    std::string public_key;                  // Base64 of the minisign public key file
    std::string current_version;             // the running launcher's version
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

// Downloads the offer's installer and checks its signature against the setup's key. Returns
// the verified bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download_verified(const UpdateSetup& setup,
                                                                                     const UpdateOffer& offer,
                                                                                     const DownloadProgress& progress);

// The installer's arguments: passive mode and the folder of the launcher to replace.
[[nodiscard]] std::vector<std::string> installer_args(const shell::AppHandle& app);

// The two commands with their setup given.
[[nodiscard]] CommandResult run_check_launcher_update(const UpdateSetup& setup);
[[nodiscard]] CommandResult run_install_launcher_update(const shell::AppHandle& app, AppState& state,
                                                        const shell::Channel& on_event, const UpdateSetup& setup);

// Where the running launcher's version comes from: the updater plugin's configuration.
[[nodiscard]] UpdateSetup update_setup(const shell::AppHandle& app, const HttpClient& client);

}  // namespace launcher::online
