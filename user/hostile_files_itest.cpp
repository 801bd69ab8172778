// The player's files in forms that would hold or exhaust a plain reader: a FIFO, a link to
// /dev/zero, a 1 GiB sparse file, a code holding a NUL. Each is a read error (or a left-out code)
// that comes back at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "testing/fakehost/child_process.h"
#include "user/direct_codes.h"
#include "user/test_support.h"

namespace user {
namespace {

using glisso_hq_api::test::LogWatch;
using namespace std::chrono_literals;

void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }
void make_zero_link(const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }
void make_sparse_gib(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
}

TEST(HostileCodeLists, AreReadErrorsThatComeBackAtOnce) {
    const struct {
        const char* name;
        void (*make)(const std::string&);
        const char* reason;
    } cases[] = {{"fifo", make_fifo, "is not a regular file"},
                 {"/dev/zero link", make_zero_link, "is not a regular file"},
                 {"1 GiB sparse file", make_sparse_gib, "is larger than 16777216 bytes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fakehost::TempDir dir;
        const std::string file = dir.path() + "/direct-codes.json";
        c.make(file);
        const LogWatch log;
        const auto started = std::chrono::steady_clock::now();
        auto loading = std::async(std::launch::async, [&] { return DirectCodeList::load(file).len(); });
        // Far above the milliseconds it takes; a reader that blocks never comes back at all.
        if (loading.wait_for(30s) != std::future_status::ready) {
            // A writer lets a load held in the open of a FIFO go, so that the test can end.
            const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            FAIL() << "the load is held";
        }
        std::cout << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
                  << " ms\n";
        EXPECT_EQ(loading.get(), 0U);
        const auto errors = test::lines_starting(log, "ERROR[GLISSO_EXT_ONLINE]: message=Unable to read direct codes file error=");
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    }
}

TEST(HostileCodeLists, ACodeHoldingANulIsLeftOutAndTheRestKept) {
    const fakehost::TempDir dir;
    const std::string file = dir.path() + "/direct-codes.json";
    test::write_text(file, R"([{"connectCode":"EVIL\u0000#1","lastPlayed":300},{"connectCode":"GOOD#2","lastPlayed":200},)"
                           R"({"connectCode":"GOOD#3","lastPlayed":100}])");
    const LogWatch log;
    const auto list = DirectCodeList::load(file);
    ASSERT_EQ(list.len(), 2U);
    EXPECT_EQ(list.get(0), "GOOD#2");
    EXPECT_EQ(list.get(1), "GOOD#3");
    const auto warnings = test::lines_starting(log, "WARN[GLISSO_EXT_ONLINE]: message=Skipping a direct code that holds a NUL byte");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(R"(code="EVIL\0#1")"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace user
