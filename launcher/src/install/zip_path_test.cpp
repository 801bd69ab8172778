/*
 * Table test of enclosed_path: each name is paired with the text that path::string() of its result
 * must equal, or with nothing when the name must be refused. A second test checks that
 * names_folder looks only at a trailing separator of either kind.
 */
#include "launcher/src/install/zip_path.h"

#include <gtest/gtest.h>

namespace launcher::installer {
namespace {

// An empty string in path means the destination folder itself ("a/.." gives it), which is not the
// same as nothing, the refusal.
struct NameCase {
    std::string name;
    std::optional<std::string> path;  // nothing: refused
};

TEST(EnclosedPath, JudgesNamesLexically) {
    const std::vector<NameCase> cases = {
        {"a.txt", "a.txt"},
        {"dir/sub/file", "dir/sub/file"},
        {"dir\\sub\\file", "dir/sub/file"},  // both separators
        {"mixed/sub\\file", "mixed/sub/file"},
        {"a/../b", "b"},
        {"a/./b//c", "a/b/c"},
        {"a/b/../../c", "c"},
        {"a/..", ""},  // the destination itself
        {"./x", "x"},
        {"dir/", "dir"},
        {"..x/y..", "..x/y.."},  // dots inside a component are ordinary
        {"ab:c", "ab:c"},        // not a drive: one letter only
        {"x:y", std::nullopt},   // drive-relative
        {"/abs", std::nullopt},
        {"\\abs", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},  // UNC
        {"\\\\?\\C:\\x", std::nullopt},          // verbatim
        {"C:x", std::nullopt},
        {"c:\\x", std::nullopt},
        {"../x", std::nullopt},
        {"..\\x", std::nullopt},
        {"..", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/..\\..\\x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {std::string("\0", 1), std::nullopt},
    };
    // Every case runs in the order listed, so the case that failed is named in its message.
    for (const auto& c : cases) {
        auto got = enclosed_path(c.name);
        if (!c.path) {
            // The streamed message is built only when the expectation fails, that is when got
            // holds a value, so got-> is reached only then.
            EXPECT_FALSE(got.has_value()) << "name " << c.name << " gave " << got->string();
        } else {
            // ASSERT ends the whole test at the first refused name, which also keeps the
            // dereference on the next line from running on an empty optional.
            ASSERT_TRUE(got.has_value()) << "name " << c.name << " was refused";
            EXPECT_EQ(got->string(), *c.path) << "name " << c.name;
        }
    }
}

TEST(EnclosedPath, FolderByTrailingSeparator) {
    EXPECT_TRUE(names_folder("a/"));
    EXPECT_TRUE(names_folder("a\\"));
    EXPECT_FALSE(names_folder("a"));
    EXPECT_FALSE(names_folder("a/b"));
    EXPECT_FALSE(names_folder(""));
}

}  // namespace
}  // namespace launcher::installer
