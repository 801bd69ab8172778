// The application configuration handed to the shell.

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "launcher/config/app_config.h"
#include "launcher/config/capability.h"
#include "launcher/edition/edition.h"

namespace launcher {
namespace {

// Decodes Base64 with OpenSSL's block decoder, which works in groups of four characters and counts
// padding as output bytes. Each trailing '=' adds one zero byte, which the loop drops, so "YQ=="
// first decodes to three bytes and ends as one.
std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative count means the text is not valid Base64.
    EXPECT_GE(n, 0);
    out.resize(static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=') {
        out.pop_back();
        text.remove_suffix(1);
    }
    return out;
}

// Width, height, bit depth and colour type from a PNG's header chunk; none for anything else.
std::optional<std::array<unsigned, 4>> png_header(const std::vector<std::uint8_t>& png) {
    // The eight-byte PNG signature, then the IHDR chunk's length (13) and type, which open every
    // PNG. The width, height, depth and colour type end at byte 25, so anything under 26 bytes is
    // rejected.
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (png.size() < 26 || !std::equal(std::begin(signature), std::end(signature), png.begin())) return std::nullopt;
    // PNG stores its numbers big-endian. The width starts at byte 16 and the height at 20, right
    // after the chunk type; depth and colour type are single bytes at 24 and 25.
    const auto be32 = [&](std::size_t at) {
        return unsigned{png[at]} << 24 | unsigned{png[at + 1]} << 16 | unsigned{png[at + 2]} << 8 | unsigned{png[at + 3]};
    };
    return std::array<unsigned, 4>{be32(16), be32(20), png[24], png[25]};
}

TEST(AppConfig, GivesTheWindowItsIconAt32And128Pixels) {
    const auto context = AppConfig(std::make_shared<AssetTable>(embedded_asset_data())).context();
    ASSERT_EQ(context.window_icons.size(), 2u);
    // 8-bit RGBA (colour type 6) squares, smallest first.
    EXPECT_EQ(png_header(context.window_icons[0]), (std::array<unsigned, 4>{32, 32, 8, 6}));
    EXPECT_EQ(png_header(context.window_icons[1]), (std::array<unsigned, 4>{128, 128, 8, 6}));
}

TEST(AppConfig, DescribesTheLauncherForTheShell) {
    AppConfig config(std::make_shared<AssetTable>(embedded_asset_data()));
    const auto context = config.context();
    EXPECT_EQ(context.product_name, "Korvel");
    EXPECT_EQ(context.version, "0.2.2");
    EXPECT_EQ(context.identifier, "hq.tandro.launcher");
    EXPECT_EQ(config.package_name, "tandro-hq-launcher");
    EXPECT_EQ(config.package_description, "Korvel launcher: sets up and starts the Korvel build of Glisso Dolphin");
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& window = context.windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Korvel");
    EXPECT_EQ(std::pair(window.width, window.height), std::pair(960, 780));
    EXPECT_EQ(window.min_size, std::optional(std::pair(760, 560)));
    EXPECT_TRUE(window.center);
    EXPECT_FALSE(window.decorations);
    // The page's own background, shown before it paints.
    EXPECT_EQ(window.background, std::optional<std::string>("#0d0f14"));
    // The configured policy has no script-src, because the shell appends one with the page's
    // script hashes when it serves a document.
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; connect-src 'self' ipc: korvel://localhost; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:");
    // The manifest address is built from web_url() rather than fixed text, and it must stay on
    // https.
    EXPECT_EQ(context.updater.endpoints, std::vector<std::string>{std::string(web_url()) + "/download/latest.json"});
    EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
    EXPECT_EQ(context.updater.install_mode, "passive");
    EXPECT_EQ(context.updater.current_version, "0.2.2");
    EXPECT_EQ(context.assets, config.assets);
    // 21 is the length of launcher_commands, so adding or removing a launcher command changes this
    // count.
    EXPECT_EQ(context.capability.app_commands.size(), 21u);
    EXPECT_EQ(context.capability.shell_commands,
              (std::vector<std::string>{"window:close", "window:minimize", "window:start_dragging",
                                        "window:toggle_maximize"}));
    // App and shell commands are checked against separate lists. A window command is refused as an
    // app command, and a window operation that is not listed is refused as a shell command.
    EXPECT_TRUE(context.capability.allows_app("install_launcher_update"));
    EXPECT_FALSE(context.capability.allows_app("window:minimize"));
    EXPECT_FALSE(context.capability.allows_shell("window:set_size"));
}

TEST(AppConfig, PublicKeyIsTheCommittedMinisignKeyFile) {
    // 152 Base64 characters make 38 groups of four, which decode to 114 bytes with no padding.
    ASSERT_EQ(updater_public_key.size(), 152u);
    const auto file = base64_decode(updater_public_key);
    // The committed key file is read from the source tree, so the test fails whenever the embedded
    // constant and the file differ.
    std::ifstream in(std::filesystem::path(GLISSO_SOURCE_DIR) / "launcher/config/updater_key.pub", std::ios::binary);
    std::ostringstream committed;
    committed << in.rdbuf();
    EXPECT_EQ(file, committed.str());
    ASSERT_EQ(file.size(), 114u);
    const auto newline = file.find('\n');
    const std::string comment = file.substr(0, newline);
    // The key line is the second line without its final newline: it runs from just after the first
    // newline to one byte before the end.
    const std::string key_line = file.substr(newline + 1, file.size() - newline - 2);
    EXPECT_EQ(file.back(), '\n');
    ASSERT_TRUE(comment.starts_with("untrusted comment: "));
    // 56 characters decode to 42 bytes, laid out as minisign does: the two-byte algorithm tag, an
    // eight-byte key id and a 32-byte Ed25519 public key.
    ASSERT_EQ(key_line.size(), 56u);
    const auto key = base64_decode(key_line);
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    // The comment names the key id (bytes 2..9, stored little-endian) in 16 hex digits.
    std::string id_hex;
    // Walking from byte 9 down to byte 2 prints the id's most significant byte first. This turns
    // the stored little-endian order into the hex digits that end the comment line.
    for (int i = 9; i >= 2; --i) id_hex += fmt::format("{:02X}", static_cast<unsigned char>(key[i]));
    EXPECT_TRUE(comment.ends_with(id_hex)) << comment;
}

TEST(AppConfig, VersionTexts) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The invalid cases each break one rule: two or four parts, a leading zero, an empty
    // pre-release after '-', a non-numeric part, an empty part, a 'v' prefix, or empty text.
    const std::vector<Case> cases = {
        {"0.2.2", true},    {"1.0.0-rc.1", true}, {"1.0.0+build.5", true}, {"10.20.30", true},
        {"0.2", false},     {"01.2.3", false},    {"1.2.3-", false},       {"1.2.x", false},
        {"", false},        {"1..3", false},      {"1.2.3.4", false},      {"v1.2.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_semantic_version(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace launcher
