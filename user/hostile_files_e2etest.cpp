// The player's files as someone unlucky or hostile leaves them, with the library loaded as the
// emulator loads it: a FIFO, a link to /dev/zero or a 1 GiB file in place of user.json or a code
// list must not hold device creation or destroy; a full disk while a code is added loses no code;
// a stored code holding a NUL is left out instead of ending the emulator.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "testing/fakehost/child_process.h"
#include "testing/fakehost/fake_host.h"
#include "user/test_support.h"

namespace user {
namespace {

using namespace std::chrono_literals;
using fakehost::Library;

// Far above the few milliseconds these take; what matters is that they return at all.
constexpr auto kReturnsWithin = 30s;

GlsrxExiDevice* create_device(const Library& lib, const std::string& folder) {
    static std::string folder_text;
    folder_text = folder;
    ExiDeviceConfig config{"/games/melee.iso", folder_text.c_str(), "3.1.0", &fakehost::osd_to_first};
    return lib.glsrx_exi_device_create(&config);
}

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

enum class Hostile { Fifo, DevZeroLink, SparseGiB };

struct HostileCase {
    const char* name;
    const char* file;
    Hostile kind;
    const char* read_error;  // the ERROR line's message
    const char* reason;      // in its error field
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

void make_hostile(const std::string& path, Hostile kind) {
    switch (kind) {
    case Hostile::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
        break;
    case Hostile::DevZeroLink:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case Hostile::SparseGiB: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
        break;
    }
    }
}

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, AreReadErrorsAndNeverHoldTheDevice) {
    const HostileCase& c = GetParam();
    const fakehost::TempDir dir;
    make_hostile(dir.path() + "/" + c.file, c.kind);
    const auto run = fakehost::run_in_child(
        [&] {
            const auto& lib = Library::load();
            fakehost::start_logging(lib);
            auto started = std::chrono::steady_clock::now();
            GlsrxExiDevice* device = create_device(lib, dir.path());
            const auto create_ms = ms_since(started);
            // The watcher has made its first attempt once a read error is logged.
            const bool tried = test::eventually([&] {
                for (const auto& record : fakehost::log_records())
                    if (record.line.find(c.read_error) != std::string::npos) return true;
                return false;
            });
            const bool login = lib.glsrx_user_attempt_login(device);
            const auto codes = lib.glsrx_user_direct_codes_get_length(device, 1) +
                               lib.glsrx_user_direct_codes_get_length(device, 0);
            started = std::chrono::steady_clock::now();
            lib.glsrx_exi_device_destroy(device);
            const auto destroy_ms = ms_since(started);
            return nlohmann::json{{"create_ms", create_ms}, {"destroy_ms", destroy_ms}, {"tried", tried},
                                  {"login", login}, {"codes", codes}};
        },
        120s);
    ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.stderr_text;
    const auto& r = run.result;
    std::cout << c.name << ": create " << r["create_ms"] << " ms, destroy " << r["destroy_ms"] << " ms\n";
    EXPECT_LT(r["create_ms"].get<long long>(), std::chrono::milliseconds(kReturnsWithin).count());
    EXPECT_LT(r["destroy_ms"].get<long long>(), std::chrono::milliseconds(kReturnsWithin).count());
    EXPECT_EQ(r["tried"], true);
    EXPECT_EQ(r["login"], false);
    EXPECT_EQ(r["codes"], 0);
    bool logged = false;
    for (const auto& record : run.logs)
        if (record.line.find(c.read_error) != std::string::npos && record.line.find(c.reason) != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged) << "an ERROR line \"" << c.read_error << "\" naming \"" << c.reason << "\"";
}

std::vector<HostileCase> hostile_cases() {
    struct File {
        const char* name;
        const char* file;
        const char* read_error;
    };
    const File files[] = {{"UserFile", "user.json", "Unable to read user.json"},
                          {"DirectCodes", "direct-codes.json", "Unable to read direct codes file"},
                          {"TeamsCodes", "teams-codes.json", "Unable to read direct codes file"}};
    struct Kind {
        const char* name;
        Hostile kind;
        const char* reason;
    };
    const Kind kinds[] = {{"Fifo", Hostile::Fifo, "is not a regular file"},
                          {"DevZeroLink", Hostile::DevZeroLink, "is not a regular file"},
                          {"SparseGiB", Hostile::SparseGiB, "is larger than 16777216 bytes"}};
    static std::vector<std::string> names;  // the cases keep pointers into these
    names.reserve(9);
    std::vector<HostileCase> out;
    for (const auto& f : files)
        for (const auto& k : kinds) {
            names.push_back(std::string(f.name) + "As" + k.name);
            out.push_back(HostileCase{names.back().c_str(), f.file, k.kind, f.read_error, k.reason});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Library, HostileFiles, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// 313 codes, as the list of a player who has played a while, in a file that ends a few bytes
// short of four pages: one more code needs a fifth page, which the full disk does not have.
std::string many_codes() {
    std::string text = "[";
    for (int i = 0; i < 313; ++i) {
        if (i) text += ',';
        text += R"({"connectCode":"PLYR#)" + std::to_string(i) + R"(","lastPlayed":)" + std::to_string(1'700'000'000 + i) + "}";
    }
    text += "]";
    const std::size_t four_pages = 4 * 4096;
    if (text.size() + 8 < four_pages) text.insert(std::string_view(R"([{"connectCode":"PLYR#)").size(), four_pages - 8 - text.size(), 'X');
    return text;
}

// Needs root: the child makes its own mount namespace and mounts a 256 KiB tmpfs there, fills it,
// then adds a code. The list is rewritten through a temporary file, so the failed write leaves
// the old list whole for the next start, and takes its temporary file away.
TEST(CodeLists, AFullDiskWhileAddingACodeLosesNothing) {
    const fakehost::TempDir dir;
    const std::string folder = dir.path() + "/full";
    std::filesystem::create_directory(folder);
    const std::string codes = many_codes();
    const auto run = fakehost::run_in_child([&]() -> nlohmann::json {
        if (::unshare(CLONE_NEWNS) != 0) return {{"skip", std::string("unshare: ") + std::strerror(errno)}};
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return {{"skip", std::string("private mounts: ") + std::strerror(errno)}};
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0)
            return {{"skip", std::string("mount tmpfs: ") + std::strerror(errno)}};
        test::write_text(folder + "/direct-codes.json", codes);
        {
            // Fill what is left, to the last byte.
            const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            const std::string block(4096, 'x');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            while (::write(fd, block.data(), 1) > 0) {
            }
            ::close(fd);
        }
        const auto& lib = Library::load();
        fakehost::start_logging(lib);
        nlohmann::json out;
        GlsrxExiDevice* device = create_device(lib, folder);
        out["loaded"] = lib.glsrx_user_direct_codes_get_length(device, 1);
        lib.glsrx_user_direct_codes_add_or_update(device, 1, "NEW#1");
        out["in_memory"] = lib.glsrx_user_direct_codes_get_length(device, 1);
        lib.glsrx_exi_device_destroy(device);
        const std::string after = test::read_text(folder + "/direct-codes.json");
        out["file_intact"] = after == codes;
        out["file_bytes"] = after.size();
        out["temporary_left"] = std::filesystem::exists(folder + "/direct-codes.json.tmp");
        device = create_device(lib, folder);  // the next start
        out["reloaded"] = lib.glsrx_user_direct_codes_get_length(device, 1);
        lib.glsrx_exi_device_destroy(device);
        return out;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    if (run.result.contains("skip")) GTEST_SKIP() << "needs root to mount a small tmpfs: " << run.result["skip"];
    const auto& r = run.result;
    std::cout << "full disk: the list file holds " << r["file_bytes"] << " of " << codes.size()
              << " bytes after adding a code; the next start reads " << r["reloaded"] << " codes\n";
    EXPECT_EQ(r["loaded"], 313);
    EXPECT_EQ(r["in_memory"], 314) << "the list in memory keeps the new code";
    EXPECT_EQ(r["file_intact"], true);
    EXPECT_EQ(r["reloaded"], 313);
    EXPECT_EQ(r["temporary_left"], false) << "the failed write removes its temporary file";
    bool logged = false;
    for (const auto& record : run.logs)
        if (record.line.find("Unable to write direct codes to disk") != std::string::npos &&
            record.line.find("No space left on device") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST(CodeLists, AStoredCodeHoldingANulIsLeftOutAndTheRestKept) {
    const fakehost::TempDir dir;
    test::write_text(dir.path() + "/direct-codes.json",
                     R"([{"connectCode":"EVIL\u0000#1","lastPlayed":300},{"connectCode":"GOOD#2","lastPlayed":200},)"
                     R"({"connectCode":"GOOD#3","lastPlayed":100}])");
    const auto run = fakehost::run_in_child([&] {
        const auto& lib = Library::load();
        fakehost::start_logging(lib);
        GlsrxExiDevice* device = create_device(lib, dir.path());
        nlohmann::json out = nlohmann::json::array();
        const auto length = lib.glsrx_user_direct_codes_get_length(device, 1);
        for (std::uint64_t i = 0; i < length; ++i) {
            char* text = lib.glsrx_user_direct_codes_get_code_at_index(device, 1, i);
            out.push_back(text);
            lib.glsrx_user_direct_codes_free_code(text);
        }
        lib.glsrx_exi_device_destroy(device);
        return out;
    });
    ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.stderr_text;
    EXPECT_EQ(run.result, nlohmann::json({"GOOD#2", "GOOD#3"}));
    std::vector<std::string> warnings;
    for (const auto& record : run.logs)
        if (record.line.find("Skipping a direct code that holds a NUL byte") != std::string::npos)
            warnings.push_back(record.line);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(R"(code="EVIL\0#1")"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace user
