#include "common/make_folders.h"
#include "common/sys.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace common {

void make_folders(const std::filesystem::path& folder, std::error_code& ec) {
    ec.clear();
    // Up from `folder` to the first that is there; each missing one to be made, top first.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder.lexically_normal();
    if (!at.has_filename() && at.has_relative_path()) at = at.parent_path();  // "a/b/" names "a/b"
    while (!at.empty()) {
        struct stat st {};
        if (common::sys::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                ec.assign(ENOTDIR, std::generic_category());
                return;
            }
            break;
        }
        if (errno != ENOENT) {
            ec.assign(errno, std::generic_category());
            return;
        }
        missing.push_back(at);
        const std::filesystem::path up = at.parent_path();
        if (up == at) break;
        at = up;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (common::sys::mkdir(it->c_str(), 0777) == 0) continue;
        const int code = errno;
        struct stat st {};
        // Made meanwhile by someone else: as good, if it is a folder.
        if (code == EEXIST && common::sys::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        ec.assign(code == EEXIST ? ENOTDIR : code, std::generic_category());
        return;
    }
}

}  // namespace common
