#include "launcher/src/install/blocking_install.h"

#include <optional>

#include "launcher/src/emulator/dolphin_settings.h"
#include "launcher/src/install/folder_swap.h"
#include "launcher/src/install/file_io.h"
#include "launcher/src/install/zip_extract.h"
#include "launcher/src/app/paths.h"

namespace launcher::installer {

namespace fs = std::filesystem;

namespace {

// Unpacks `archive` as the new emulator build and swaps it in.
common::Result<void> install_dolphin(const fs::path& archive, const fs::path& app_dir, FsSteps& steps) {
    fs::path new_dir = app_dir / "dolphin.new";
    fs::path current = app_dir / "dolphin";
    fs::path old = app_dir / "dolphin.old";
    // A failed roll-back can leave the player's build as dolphin.old: that is no first install,
    // and its settings must not get the first-install defaults.
    bool first_install = !launcher::is_regular_file(dolphin_exe_path(app_dir)) &&
                         !launcher::is_regular_file(old / "Glisso_Dolphin.exe");
    // A carry that stopped half way (a crash) leaves the new build's own files in its `User`
    // beside the player's stranded ones; the archive tells them apart. Read only when needed.
    std::optional<ArchiveFiles> archive_files;
    const BuildFileCheck build_file = [&](const fs::path& file) {
        if (!archive_files) archive_files = ArchiveFiles::open(archive);
        return archive_files->holds_entry(file.lexically_relative(new_dir), file);
    };
    TRY_VOID(recover_stranded_player_data(new_dir, current, old, steps, build_file));
    TRY_VOID(remove_dir_if_present(new_dir, steps));
    TRY_VOID(extract_zip(archive, new_dir));
    TRY_VOID(swap_dolphin_folder(new_dir, current, old, steps));
    if (first_install) TRY_VOID(write_first_install_defaults(app_dir / "dolphin"));
    return {};
}

common::Result<void> install_pelko(const fs::path& archive, const fs::path& app_dir, FsSteps& steps) {
    fs::path current = app_dir / "pelko";
    fs::path new_dir = app_dir / "pelko.new";
    fs::path old = app_dir / "pelko.old";
    TRY_VOID(remove_dir_if_present(new_dir, steps));
    TRY_VOID(extract_zip(archive, new_dir));
    if (!launcher::is_regular_file(new_dir / "python" / "python.exe"))
        return std::unexpected(other_error("python\\python.exe is not in pelko.zip"));
    TRY_VOID(remove_dir_if_present(old, steps));
    if (path_exists(current)) TRY_VOID(steps.rename_no_replace(current, old));
    auto placed = steps.rename_no_replace(new_dir, current);
    if (!placed) {
        if (path_exists(old)) (void)steps.rename_no_replace(old, current);
        return placed;
    }
    (void)remove_dir_if_present(old, steps);
    return {};
}

}  // namespace

common::Result<void> install_from_bundle(const fs::path& bundle_dir, const fs::path& app_dir, InstallParts parts,
                                         FsSteps& steps) {
    if (parts.dolphin) TRY_VOID(install_dolphin(bundle_dir / "dolphin.zip", app_dir, steps));
    if (parts.pelko) TRY_VOID(install_pelko(bundle_dir / "pelko.zip", app_dir, steps));
    return {};
}

common::Result<void> install_from_download(const fs::path& app_dir, FsSteps& steps) {
    fs::path part = app_dir / "dolphin.zip.part";
    TRY_VOID(install_dolphin(part, app_dir, steps));
    (void)delete_file(part);
    return {};
}

}  // namespace launcher::installer
