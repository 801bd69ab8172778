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

// A step on the installed folders: only the system can name its cause.
Caused<> on_folders(common::Result<void> result) { return with_cause(std::move(result), FailureCause::None); }

// Unpacks `archive` (from a source whose refusals mean `damaged`) as the new emulator build and
// swaps it in.
Caused<> install_dolphin(const fs::path& archive, FailureCause damaged, const fs::path& app_dir, FsSteps& steps) {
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
    TRY_VOID(on_folders(recover_stranded_player_data(new_dir, current, old, steps, build_file)));
    TRY_VOID(on_folders(remove_dir_if_present(new_dir, steps)));
    // A read error of the archive (or the archive gone) leaves it as unusable as a damaged one.
    TRY_VOID(with_cause(extract_zip(archive, new_dir), damaged, damaged));
    // The swap's own refusal is an unpacked archive without the emulator in it.
    TRY_VOID(with_cause(swap_dolphin_folder(new_dir, current, old, steps), damaged));
    if (first_install) TRY_VOID(on_folders(write_first_install_defaults(app_dir / "dolphin")));
    return {};
}

Caused<> install_pelko(const fs::path& archive, const fs::path& app_dir, FsSteps& steps) {
    fs::path current = app_dir / "pelko";
    fs::path new_dir = app_dir / "pelko.new";
    fs::path old = app_dir / "pelko.old";
    TRY_VOID(on_folders(remove_dir_if_present(new_dir, steps)));
    TRY_VOID(with_cause(extract_zip(archive, new_dir), FailureCause::DamagedBundle, FailureCause::DamagedBundle));
    if (!launcher::is_regular_file(new_dir / "python" / "python.exe"))
        return std::unexpected(Failure("python\\python.exe is not in pelko.zip", FailureCause::DamagedBundle));
    TRY_VOID(on_folders(remove_dir_if_present(old, steps)));
    if (path_exists(current)) TRY_VOID(on_folders(steps.rename_no_replace(current, old)));
    auto placed = steps.rename_no_replace(new_dir, current);
    if (!placed) {
        if (path_exists(old)) (void)steps.rename_no_replace(old, current);
        return on_folders(std::move(placed));
    }
    (void)remove_dir_if_present(old, steps);
    return {};
}

}  // namespace

Caused<> install_from_bundle(const fs::path& bundle_dir, const fs::path& app_dir, InstallParts parts, FsSteps& steps) {
    if (parts.dolphin) TRY_VOID(install_dolphin(bundle_dir / "dolphin.zip", FailureCause::DamagedBundle, app_dir, steps));
    if (parts.pelko) TRY_VOID(install_pelko(bundle_dir / "pelko.zip", app_dir, steps));
    return {};
}

Caused<> install_from_download(const fs::path& app_dir, FsSteps& steps) {
    fs::path part = app_dir / "dolphin.zip.part";
    TRY_VOID(install_dolphin(part, FailureCause::DamagedDownload, app_dir, steps));
    (void)delete_file(part);
    return {};
}

}  // namespace launcher::installer
