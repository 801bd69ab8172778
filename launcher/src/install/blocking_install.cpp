#include "launcher/src/install/blocking_install.h"

#include <optional>

#include <fmt/format.h>

#include "launcher/src/emulator/dolphin_settings.h"
#include "launcher/src/emulator/ini_failure.h"
#include "launcher/src/install/folder_swap.h"
#include "launcher/src/install/file_io.h"
#include "launcher/src/install/zip_extract.h"
#include "launcher/src/app/log.h"
#include "launcher/src/app/paths.h"

namespace launcher::installer {

namespace fs = std::filesystem;

namespace {

// A step on the installed folders: the launcher's own side.
Caused<> on_folders(common::Result<void> result) { return on_own_side(std::move(result)); }

// What one install has said in the log already, so that it says each thing once.
struct InstallNotes {
    bool modes_logged = false;
};

// Unpacks `archive` into `new_dir`. What the archive's side refuses or cannot give (its names
// included) leaves the source `damaged`, whatever the system said but a resource that ran short;
// what the destination refuses is the data folder's own failure.
Caused<> unpack(const fs::path& archive, const fs::path& new_dir, FailureCause damaged, InstallNotes& notes) {
    auto extracted = extract_zip(archive, new_dir);
    if (!extracted) {
        const ExtractError& error = extracted.error();
        if (error.side() == ExtractSide::Destination) return std::unexpected(own_side_failure(error));
        return std::unexpected(source_failure(error, damaged));
    }
    if (extracted->modes_not_kept && !notes.modes_logged) {
        notes.modes_logged = true;
        log_info(fmt::format("install: file modes not kept in {} ({}); the files keep the default mode",
                             new_dir.string(), extracted->modes_not_kept->text()));
    }
    return {};
}

// The record that a first install's defaults are still to be written to the emulator's settings.
// Made before the first install touches anything and removed once the defaults are written, so an
// install that failed (or was cut off) after the new build took its place writes them at the next
// install, which by the emulator's executable alone would no longer count as a first one.
fs::path defaults_pending_path(const fs::path& app_dir) { return app_dir / "dolphin.defaults-pending"; }

// Whether the defaults are still to be written. A record the system cannot tell about (an I/O
// error, no access) stops the install before anything is touched: guessing either way would give
// the defaults to a player's own settings, or none to a new build.
Caused<bool> defaults_pending(const fs::path& app_dir) {
    const fs::path record = defaults_pending_path(app_dir);
    auto kind = file_kind(record);
    if (!kind) return std::unexpected(own_file_failure("install", FileStep::Read, record, kind.error()));
    return *kind != FileKind::Absent;
}

// Writes the first install's defaults, then drops the record. The failure of either names its file;
// a record that cannot be removed leaves the defaults to be written again, which only adds keys
// still missing.
Caused<> write_pending_defaults(const fs::path& app_dir, FsSteps& steps) {
    auto written = write_first_install_defaults(dolphin_folder(app_dir));
    if (!written) return std::unexpected(ini_file_failure("install", written.error()));
    const fs::path record = defaults_pending_path(app_dir);
    if (auto removed = steps.remove_tree(record); !removed)
        log_line(LogLevel::Error, fmt::format("install: {}: {}", record.string(), removed.error().text()));
    return {};
}

// Unpacks `archive` (from a source whose refusals mean `damaged`) as the new emulator build and
// swaps it in.
Caused<> install_dolphin(const fs::path& archive, FailureCause damaged, const fs::path& app_dir, FsSteps& steps,
                         InstallNotes& notes) {
    fs::path new_dir = app_dir / "dolphin.new";
    fs::path current = app_dir / "dolphin";
    fs::path old = app_dir / "dolphin.old";
    // A failed roll-back can leave the player's build as dolphin.old: that is no first install,
    // and its settings must not get the first-install defaults.
    const bool pending = TRY(defaults_pending(app_dir));
    // An executable the system would not let us look at is no sign of a first install.
    const auto has_exe = [](const fs::path& exe) -> Caused<bool> {
        return TRY(on_own_side(file_kind(exe))) == FileKind::Regular;
    };
    const bool first_install =
        pending || (!TRY(has_exe(dolphin_exe_path(app_dir))) && !TRY(has_exe(old / "Glisso_Dolphin.exe")));
    if (first_install && !pending) {
        const fs::path record = defaults_pending_path(app_dir);
        if (auto made = steps.create_empty_file(record); !made)
            return std::unexpected(own_file_failure("install", FileStep::Write, record, made.error()));
    }
    // A carry that stopped half way (a crash) leaves the new build's own files in its `User`
    // beside the player's stranded ones; the archive tells them apart. Read only when needed.
    std::optional<ArchiveFiles> archive_files;
    const BuildFileCheck build_file = [&](const fs::path& file) {
        if (!archive_files) archive_files = ArchiveFiles::open(archive);
        return archive_files->holds_entry(file.lexically_relative(new_dir), file);
    };
    TRY_VOID(on_folders(recover_stranded_player_data(new_dir, current, old, steps, build_file)));
    TRY_VOID(on_folders(remove_dir_if_present(new_dir, steps)));
    TRY_VOID(unpack(archive, new_dir, damaged, notes));
    // The swap's own refusal is an unpacked archive without the emulator in it; its system
    // errors are the data folder's.
    TRY_VOID(on_own_side(swap_dolphin_folder(new_dir, current, old, steps), damaged));
    if (first_install) TRY_VOID(write_pending_defaults(app_dir, steps));
    return {};
}

Caused<> install_pelko(const fs::path& archive, const fs::path& app_dir, FsSteps& steps, InstallNotes& notes) {
    fs::path current = app_dir / "pelko";
    fs::path new_dir = app_dir / "pelko.new";
    fs::path old = app_dir / "pelko.old";
    TRY_VOID(on_folders(remove_dir_if_present(new_dir, steps)));
    TRY_VOID(unpack(archive, new_dir, FailureCause::DamagedBundle, notes));
    // Looked at by its kind: a look the system refused is the data folder's fault, not the archive's.
    if (TRY(on_own_side(file_kind(new_dir / "python" / "python.exe"))) != FileKind::Regular)
        return std::unexpected(Failure("python\\python.exe is not in pelko.zip", FailureCause::DamagedBundle));
    TRY_VOID(on_folders(remove_dir_if_present(old, steps)));
    if (TRY(on_own_side(file_kind(current))) != FileKind::Absent) TRY_VOID(on_folders(steps.rename_no_replace(current, old)));
    auto placed = steps.rename_no_replace(new_dir, current);
    if (!placed) {
        if (path_exists(old)) (void)steps.rename_no_replace(old, current);
        return on_folders(std::move(placed));
    }
    (void)remove_dir_if_present(old, steps);
    return {};
}

}  // namespace

namespace {

// The caller records the install in launcher.json once this returns: what it records must be on
// the disk first, or a power cut could leave a record of a build whose files never got there.
// One syncfs of the data folder's file system costs less than a sync of every unpacked file and
// folder, and covers the swap's renames too.
Caused<> make_durable(const fs::path& app_dir, FsSteps& steps) { return on_folders(steps.sync_disk(app_dir)); }

}  // namespace

Caused<> install_from_bundle(const fs::path& bundle_dir, const fs::path& app_dir, InstallParts parts, FsSteps& steps) {
    InstallNotes notes;
    if (parts.dolphin)
        TRY_VOID(install_dolphin(bundle_dir / "dolphin.zip", FailureCause::DamagedBundle, app_dir, steps, notes));
    if (parts.pelko) TRY_VOID(install_pelko(bundle_dir / "pelko.zip", app_dir, steps, notes));
    if (parts.dolphin || parts.pelko) TRY_VOID(make_durable(app_dir, steps));
    return {};
}

Caused<> install_from_download(const fs::path& app_dir, FsSteps& steps) {
    fs::path part = app_dir / "dolphin.zip.part";
    InstallNotes notes;
    TRY_VOID(install_dolphin(part, FailureCause::DamagedDownload, app_dir, steps, notes));
    TRY_VOID(make_durable(app_dir, steps));
    (void)delete_file(part);
    return {};
}

}  // namespace launcher::installer
