#pragma once
// Making a folder and the folders above it that are missing. std::filesystem's
// create_directories looks at each folder above with stat and takes any failure there for a
// missing folder: a look the system refused (no memory, no access, an I/O error) then comes back
// as the "No such file or directory" of the next folder's mkdir, and its cause is lost. Here the
// first refusal is the error.

#include <filesystem>
#include <system_error>

namespace common {

// Makes `folder` and every missing folder above it (mode 0777 less the umask). `ec` is cleared,
// or set to the first error the system gave: a folder above that could not be looked at, a
// mkdir refused, or ENOTDIR where something other than a folder stands in the way.
void make_folders(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace common
