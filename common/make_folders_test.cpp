/*
 * Checks make_folders against a table of cases. Each case runs in a freshly emptied temporary
 * folder: its plant step sets up files, folders or links, then the folder asked for is made, the
 * error value is compared, and on success the folder is looked for on disk.
 */
#include "common/make_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "common/testing/files.h"

namespace common {
namespace {

namespace fs = std::filesystem;

class MakeFolders : public testing::TempDir {};

// Each row: what stands in the temporary folder, the folder asked for, and the error (0: made,
// and a folder now).
TEST_F(MakeFolders, MakesWhatIsMissingAndGivesTheFirstRefusal) {
    // The error is compared as a raw errno value. ENOTDIR stands for a file in the way at or above
    // the folder. ELOOP stands for a link to itself, whose stat fails with something other than
    // ENOENT, so it must be given back rather than mkdir's ENOENT.
    const struct {
        const char* label;
        std::function<void(const fs::path&)> plant;
        const char* folder;
        int error;
    } cases[] = {
        {"three missing", [](const fs::path&) {}, "a/b/c", 0},
        {"a trailing separator", [](const fs::path&) {}, "a/b/", 0},
        {"there already", [](const fs::path& d) { fs::create_directories(d / "a/b"); }, "a/b", 0},
        {"through a link to a folder", [](const fs::path& d) {
             fs::create_directories(d / "real");
             fs::create_directory_symlink(d / "real", d / "link");
         },
         "link/x", 0},
        {"a file where a folder above goes",
         [](const fs::path& d) { testing::write_file_text(d / "a", "x"); }, "a/b/c", ENOTDIR},
        {"a file where the folder goes", [](const fs::path& d) { testing::write_file_text(d / "a", "x"); }, "a",
         ENOTDIR},
        {"a link to itself above", [](const fs::path& d) { fs::create_symlink("loop", d / "loop"); }, "loop/x/y",
         ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row starts from an empty folder, so nothing planted by an earlier row can change
        // this row's outcome.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.plant(dir_);
        std::error_code ec = std::make_error_code(std::errc::interrupted);  // cleared on success
        make_folders(dir_ / c.folder, ec);
        EXPECT_EQ(ec.value(), c.error) << ec.message();
        // For the link row, is_directory follows "link" into "real", so the check passes only if
        // "x" was made through the link.
        if (c.error == 0) EXPECT_TRUE(fs::is_directory(dir_ / c.folder));
    }
}

}  // namespace
}  // namespace common
