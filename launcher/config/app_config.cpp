/*
 * Checks the application's version string and turns the app's settings into the context the shell
 * starts from. The constructor checks that the version is a semantic version, calling
 * common::fatal if it is not, before it fills the updater settings from it. context() copies the
 * main window's fields into a single window entry. It also adds the content security policy, page
 * capability, assets and icons.
 */
#include "launcher/config/app_config.h"

#include <cctype>

#include <fmt/format.h>

#include "common/fatal.h"
#include "launcher/config/capability.h"
#include "launcher/config/window_icon.h"
#include "launcher/edition/edition.h"

namespace launcher {

namespace {

// A numeric part is one or more ASCII digits with no leading zero: "0" and "10" pass, "01" and an
// empty part fail.
bool is_number(std::string_view part) {
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Accepts dot-separated identifiers made of letters, digits and hyphens; an empty identifier
// anywhere, as in "a..b" or "a.", fails. When no dot is left, dot - start exceeds the rest and
// substr takes the remainder.
bool is_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view id = text.substr(start, dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

// The build suffix after '+' is cut first, so a '-' inside it is not taken for a prerelease:
// "1.2.3-rc.1+b.5" checks "b.5", then "rc.1", then "1.2.3".
bool is_semantic_version(std::string_view text) {
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!is_identifiers(text.substr(plus + 1))) return false;
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        if (!is_identifiers(text.substr(dash + 1))) return false;
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    return is_number(text.substr(0, first)) && is_number(text.substr(first + 1, second - first - 1)) &&
           is_number(text.substr(second + 1));
}

std::string content_security_policy() {
    return fmt::format("default-src 'self'; connect-src 'self' ipc: {}; style-src 'self' 'unsafe-inline'; "
                       "img-src 'self' data:",
                       shell::page_origin);
}

std::string updater_endpoint() { return std::string(web_url()) + "/download/latest.json"; }

AppConfig::AppConfig(std::shared_ptr<const AssetTable> table) : assets(std::move(table)) {
    if (!is_semantic_version(version)) common::fatal(fmt::format("invalid application version `{}`", version));
    updater.endpoints = {updater_endpoint()};
    updater.pubkey = std::string(updater_public_key);
    updater.install_mode = "passive";
    updater.current_version = version;
}

shell::Context AppConfig::context() const {
    shell::Context context;
    context.product_name = product_name;
    context.version = version;
    context.identifier = identifier;
    shell::WindowConfig window;
    window.label = main_window.label;
    window.url = main_window.url;
    window.title = main_window.title;
    window.width = main_window.width;
    window.height = main_window.height;
    window.min_size = {{main_window.min_width, main_window.min_height}};
    window.center = main_window.centered;
    window.decorations = main_window.decorations;
    window.background = main_window.background;
    context.windows = {window};
    context.content_security_policy = content_security_policy();
    context.updater = updater;
    context.capability = page_capability();
    context.assets = assets;
    // Each icon image's bytes are copied into a new entry of its own.
    for (auto image : window_icon_images()) context.window_icons.emplace_back(image.begin(), image.end());
    context.option_list_css = option_list_css;
#ifdef NDEBUG
    context.developer_tools = false;
#else
    context.developer_tools = true;
#endif
    return context;
}

}  // namespace launcher
