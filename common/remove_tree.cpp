#include "common/remove_tree.h"
#include "common/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/fd.h"

namespace common {
namespace {

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A folder being emptied: who it is, its name in the folder above it, and the names still to
// remove in it (all read before any is removed, so that removing never disturbs the reading).
struct Level {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    std::vector<std::string> names;
};

// Opens `name` in `parent` as a folder without following a link and reads its names.
Result<Level> open_level(int parent, const std::string& name, dev_t device, Fd& opened) {
    opened = TRY(Fd::open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (common::sys::fstat(opened.get(), &st) != 0) return std::unexpected(Error::last_os_error());
    if (st.st_dev != device) return std::unexpected(Error::from_errno(EXDEV));
    Level level{st.st_dev, st.st_ino, name, {}};
    level.names = TRY(folder_entries(opened.get()));
    return level;
}

}  // namespace

Result<std::vector<std::string>> folder_entries(int dir_fd) {
    const int for_stream = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (for_stream < 0) return std::unexpected(Error::last_os_error());
    std::unique_ptr<DIR, CloseDir> stream;
    do {
        stream.reset(::fdopendir(for_stream));
    } while (!stream && errno == EINTR);
    if (!stream) {
        const int code = errno;
        ::close(for_stream);
        return std::unexpected(Error::from_errno(code));
    }
    // The stream starts where the descriptor stands, which an earlier reading may have moved.
    ::rewinddir(stream.get());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            continue;
        }
        if (errno == 0) return names;
        // An interrupted read of the folder moved nothing: the next read goes on where it stood.
        if (errno != EINTR) return std::unexpected(Error::last_os_error());
    }
}

Result<void> remove_entry_at(int dir_fd, const std::string& name) {
    // Anything but a folder goes with its name; unlink never follows a link.
    if (common::sys::unlinkat(dir_fd, name.c_str(), 0) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return std::unexpected(Error::last_os_error());

    struct stat top {};
    if (common::sys::fstatat(dir_fd, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(Error::last_os_error());
    if (!S_ISDIR(top.st_mode)) return std::unexpected(Error::from_errno(EPERM));
    // An explicit stack, and one descriptor open at a time (the deepest folder's): a tree nested
    // deeper than the call stack or the descriptor limit allows is removed all the same. The way
    // back up goes through "..", checked to be the folder that was come down from.
    std::vector<Level> stack;
    Fd current;
    stack.push_back(TRY(open_level(dir_fd, name, top.st_dev, current)));
    while (!stack.empty()) {
        Level& level = stack.back();
        if (!level.names.empty()) {
            const std::string entry = std::move(level.names.back());
            level.names.pop_back();
            if (common::sys::unlinkat(current.get(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR && errno != EPERM) return std::unexpected(Error::last_os_error());
            Fd child;
            stack.push_back(TRY(open_level(current.get(), entry, top.st_dev, child)));
            current = std::move(child);
            continue;
        }
        const std::string done = std::move(level.name);
        stack.pop_back();
        int parent = dir_fd;
        if (!stack.empty()) {
            Fd up = TRY(Fd::open_at(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            struct stat st {};
            if (common::sys::fstat(up.get(), &st) != 0) return std::unexpected(Error::last_os_error());
            if (st.st_dev != stack.back().device || st.st_ino != stack.back().inode)
                return std::unexpected(Error("a folder was moved while it was being removed"));
            current = std::move(up);
            parent = current.get();
        } else {
            current.reset();
        }
        if (common::sys::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(Error::last_os_error());
    }
    return {};
}

}  // namespace common
