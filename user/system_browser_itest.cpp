// Opening an address with a real opener program: the address reaches it as one argument whatever
// it holds (no shell), in a session of its own, with stdin from /dev/null.

#include "user/system_browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fakehost/child_process.h"
#include "user/test_support.h"

namespace user {
namespace {

TEST(SystemBrowser, TheAddressIsOneArgumentAndNoShellSeesIt) {
    const fakehost::TempDir dir;
    const std::string opener = dir.path() + "/opener";
    const std::string record = dir.path() + "/record";
    // Records its arguments one per line, then its session id and whether stdin is /dev/null.
    test::write_text(opener, "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".part'\n"
                             "cut -d' ' -f6 /proc/$$/stat >> '" + record + ".part'\n"
                             "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo devnull >> '" + record + ".part'\n"
                             "mv '" + record + ".part' '" + record + "'\n");
    ::chmod(opener.c_str(), 0755);

    const std::string address = "https://web.glisso.test/l?a=1&b=2;touch " + dir.path() + "/pwned $(id) `id` 'q\"";
    ASSERT_TRUE(open_with_program(opener, address));
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record); }));
    const std::string lines = test::read_text(record);
    const std::string sid = std::to_string(::getsid(0));
    EXPECT_TRUE(lines.starts_with(address + "\n")) << lines;
    EXPECT_EQ(lines.find(address + "\n" + sid + "\n"), std::string::npos) << "the opener runs in a session of its own";
    EXPECT_TRUE(lines.ends_with("\ndevnull\n")) << lines;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
}

TEST(SystemBrowser, AMissingOpenerIsAnError) {
    const auto opened = open_with_program("glisso-no-such-opener", "https://web.glisso.test/");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find("(os error 2)"), std::string::npos) << opened.error().text();
}

}  // namespace
}  // namespace user
