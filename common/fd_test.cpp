#include "common/fd.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace common {
namespace {

// A file that holds more than its size says, as a file that grows while it is read does: the
// kernel's files report a size of 0 and give their bytes all the same. The size checked before
// reading lets such a file through; only the count kept while reading can stop it at the cap.
TEST(ReadSmallFile, AFileLongerThanItsSizeSaysStopsAtTheCapWhileBeingRead) {
    const std::filesystem::path file = "/proc/self/cmdline";  // stays the same for the process's life
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);
    const auto whole = read_file(file);
    ASSERT_TRUE(whole.has_value());
    const std::size_t length = whole->size();
    ASSERT_GT(length, 1U);

    const auto at_cap = read_small_file(file, length);
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error().text();
    EXPECT_EQ(*at_cap, *whole);

    for (const std::size_t cap : {length - 1, std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(cap);
        const auto over = read_small_file(file, cap);
        ASSERT_FALSE(over.has_value()) << over->size() << " bytes read";
        EXPECT_EQ(over.error().text(), file.native() + " is larger than " + std::to_string(cap) + " bytes");
    }
}

}  // namespace
}  // namespace common
