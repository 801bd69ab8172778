#pragma once
// AppConfig: the launcher's application configuration, fixed at build time. Built once at
// start-up (on the context thread) together with the embedded page assets and handed to the
// shell, which owns it until the process ends.

#include <memory>
#include <string>
#include <string_view>

#include "launcher/config/asset_table.h"
#include "launcher/shell/app.h"

namespace launcher {

inline constexpr std::string_view app_version = "0.2.2";

struct MainWindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Korvel";
    int width = 960;
    int height = 780;
    int min_width = 760;
    int min_height = 560;
    bool centered = true;
    bool decorations = false;  // the page draws its own title bar
    // The page's background: the window shows it from its first frame, before the page paints.
    std::string background = "#0d0f14";
};

// The minisign public key that verifies update signatures: the Base64 text of the key file
// (launcher/config/updater_key.pub). The secret half is kept outside the repository.
inline constexpr std::string_view updater_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEQ2Q0JFQkJCQUQxNTM2MDUKUldRRk5oV3R1K3ZMMXAwbk1GQmMwSEJm"
    "bnZFcGZDZTkyc3gyM042bGlxdWwrNnlMRjRzNmRmTC8K";

// The configured content security policy (the shell adds script-src when it serves a document).
[[nodiscard]] std::string content_security_policy();
// The release manifest address: the web site root followed by "/download/latest.json".
[[nodiscard]] std::string updater_endpoint();

// The page's look (surface-2 with the line border, the text colour and font, the line colour for
// the row under the pointer) for the lists the web view opens for a select, which the toolkit
// draws; the page's stylesheet only reaches the select itself.
inline constexpr std::string_view option_list_css = R"css(
window, scrolledwindow, treeview.view { background-color: #1e2430; color: #e8ebf1; }
scrolledwindow { border: 1px solid #2a3140; border-radius: 0; }
treeview.view { font-family: "Inter", "Noto Sans JP", sans-serif; font-size: 14px; }
treeview.view:selected, treeview.view:selected:focus { background-color: #2a3140; color: #e8ebf1; }
treeview.view:disabled { color: #8e97a8; }
scrollbar, scrollbar trough { background-color: #1e2430; border-color: #2a3140; }
scrollbar slider { background-color: #8e97a8; }
)css";

struct AppConfig {
    std::string product_name = "Korvel";
    std::string version{app_version};
    std::string identifier = "hq.tandro.launcher";
    std::string package_name = "tandro-hq-launcher";
    std::string package_description = "Korvel launcher: sets up and starts the Korvel build of Glisso Dolphin";
    std::string package_authors;
    MainWindowConfig main_window;
    shell::UpdaterConfig updater;
    std::shared_ptr<const AssetTable> assets;

    // Checks the version text (a fatal error when it is no semantic version, which the fixed
    // text excludes) and takes the asset table over.
    explicit AppConfig(std::shared_ptr<const AssetTable> assets);

    // The shell's application context.
    [[nodiscard]] shell::Context context() const;
};

// "MAJOR.MINOR.PATCH" with optional "-pre" and "+build" parts, numbers without leading zeros.
[[nodiscard]] bool is_semantic_version(std::string_view text);

}  // namespace launcher
