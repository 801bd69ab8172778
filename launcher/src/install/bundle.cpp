/*
 * Reads bundle.json into a Bundle, decides which installed parts it must replace, and gives its
 * log form. read_bundle only reads the file and hands the bytes to parse_bundle.
 */
#include "launcher/src/install/bundle.h"

#include <array>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/text.h"
#include "launcher/src/install/text_record.h"
#include "launcher/src/app/paths.h"

namespace launcher::installer {

common::Result<Bundle> parse_bundle(std::string_view bytes) {
    static constexpr std::array<std::string_view, 2> kFields{"dolphin", "pelko"};
    // The record's fields come back in kFields order, so index 0 is the dolphin label whatever
    // order the JSON gave.
    auto fields = TRY(read_text_record(bytes, "struct Bundle", kFields));
    return Bundle{std::move(fields[0]), std::move(fields[1])};
}

common::Result<Bundle> read_bundle(const std::filesystem::path& bundle_dir) {
    // A FIFO or a device in the bundle's place reads as a damaged bundle, at once.
    std::string bytes = TRY(common::read_small_file(bundle_dir / "bundle.json"));
    return parse_bundle(bytes);
}

InstallParts bundle_needs(const Bundle& bundle, const std::filesystem::path& app_dir,
                          const std::optional<std::string>& installed_version,
                          const std::optional<std::string>& pelko_version) {
    InstallParts parts;
    // The emulator's recorded identity carries the bundle: prefix, so an identity recorded another
    // way, such as a downloaded build's, never matches and asks for a reinstall.
    parts.dolphin = !launcher::is_regular_file(dolphin_exe_path(app_dir)) || !installed_version ||
                    *installed_version != "bundle:" + bundle.dolphin;
    parts.pelko = !launcher::is_regular_file(pelko_python_path(app_dir)) || !pelko_version || *pelko_version != bundle.pelko;
    return parts;
}

std::string bundle_log_text(const Bundle& bundle) {
    return fmt::format("Bundle {{ dolphin: {}, pelko: {} }}", common::debug_quote(bundle.dolphin),
                       common::debug_quote(bundle.pelko));
}

}  // namespace launcher::installer
