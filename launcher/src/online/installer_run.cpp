/*
 * Places a downloaded installer in a private temporary folder and starts it, and sweeps away
 * earlier such folders once they are old and untouched. start_installer creates the folder with
 * mkdtemp and the file exclusively inside it, then writes and syncs the bytes. It closes the write
 * descriptor before spawning the program in a new session with standard input from null.
 * remove_stale_update_folders scans the temporary directory through descriptors. It removes only
 * directories named with the prefix plus six letters or digits, owned by the effective user, and
 * with nothing modified since now minus min_age.
 */
#include "launcher/src/online/installer_run.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "common/remove_tree.h"
#include "launcher/src/practice/process.h"

namespace launcher::online {
namespace {

bool is_update_folder_name(std::string_view name) {
    // Six characters match the XXXXXX that mkdtemp fills.
    if (!name.starts_with(update_folder_prefix) || name.size() != update_folder_prefix.size() + 6) return false;
    for (const char c : name.substr(update_folder_prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::chrono::system_clock::time_point modified(const struct stat& st) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Whether nothing in the update folder `name` (the folder itself, or an entry in it) changed
// after `since`. What cannot be looked at counts as changed.
bool left_alone_since(int temp_dir, const std::string& name, std::chrono::system_clock::time_point since) {
    // O_NOFOLLOW makes a symlink of that name fail to open, which counts as changed and so keeps
    // it.
    auto folder = common::Fd::open_at(temp_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (!folder) return false;
    struct stat st {};
    // The folder's own time moves when entries are added or removed inside it.
    if (common::sys::fstat(folder->get(), &st) != 0 || modified(st) > since) return false;
    auto entries = common::folder_entries(folder->get());
    if (!entries) return false;
    for (const std::string& entry : *entries)
        if (common::sys::fstatat(folder->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || modified(st) > since) return false;
    return true;
}

}  // namespace

std::size_t remove_stale_update_folders(const std::filesystem::path& temp_dir, std::chrono::system_clock::time_point now,
                                        std::chrono::seconds min_age) {
    // A temporary directory that cannot be opened or listed removes nothing.
    auto dir = common::Fd::open(temp_dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!dir) return 0;
    auto names = common::folder_entries(dir->get());
    if (!names) return 0;
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        if (!is_update_folder_name(name)) continue;
        struct stat st {};
        // Not following links means a symlink named like a folder fails the directory test below
        // and is skipped.
        if (common::sys::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (!left_alone_since(dir->get(), name, now - min_age)) continue;
        // Only removals that succeed are counted.
        if (common::remove_entry_at(dir->get(), name)) ++removed;
    }
    return removed;
}

common::Result<PrivateInstaller> create_private_installer() {
    std::string folder = (std::filesystem::temp_directory_path() / (std::string(update_folder_prefix) + "XXXXXX")).string();
    // mkdtemp replaces the X's in place, so `folder` then holds the real path.
    if (!::mkdtemp(folder.data())) return std::unexpected(common::Error::last_os_error());  // mode 0700
    PrivateInstaller out{folder, std::filesystem::path(folder) / "installer", common::Fd()};
    // O_EXCL with O_NOFOLLOW fails if anything already sits at that name; mode 0700 lets only the
    // owner run it.
    out.fd = common::Fd(common::sys::open(out.program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.fd.valid()) {
        // The error is captured before rmdir, which could otherwise overwrite errno.
        common::Error err = common::Error::last_os_error();
        common::sys::rmdir(folder.c_str());
        return std::unexpected(std::move(err));
    }
    return out;
}

common::Result<void> spawn_installer(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.stdin_mode = Stdio::Null;
    options.session = Session::New;
    // Another thread's child may briefly hold a copy of the write descriptor (until its exec
    // closes it), which makes starting the file fail with ETXTBSY: try again a few times.
    for (int attempt = 0;; ++attempt) {
        auto child = spawn_process(options);
        if (child) return {};  // the installer outlives us; nobody waits for it
        // Attempts 0 to 20 give at most 21 tries 10 ms apart, about 200 ms of waiting; any other
        // error returns at once.
        if (child.error().os_code() != ETXTBSY || attempt == 20) return std::unexpected(child.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

common::Result<std::filesystem::path> start_installer(std::span<const std::uint8_t> bytes,
                                                      const std::vector<std::string>& args) {
    PrivateInstaller target = TRY(create_private_installer());
    {
        // Moved into this scope so the write descriptor closes before the spawn; an open writer
        // would make starting the file fail with ETXTBSY.
        common::Fd fd = std::move(target.fd);
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        TRY_VOID(common::write_all(fd.get(), view));
        if (common::sys::fsync(fd.get()) != 0) return std::unexpected(common::Error::last_os_error());
    }
    TRY_VOID(spawn_installer(target.program, args));
    // The folder is left for the running installer; a later remove_stale_update_folders deletes it
    // once it has been untouched for min_age.
    return target.program;
}

}  // namespace launcher::online
