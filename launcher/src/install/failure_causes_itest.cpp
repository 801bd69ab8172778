// The table of install failures that the page words by their cause (failure_causes.json): each
// row is produced here by a real install, the practice bundle's through the command as the page
// calls it (the cause read from the page's "reject" item), the download's against a loopback
// HTTPS server. Full and read-only disks are small tmpfs mounts (skipped where mounting is not
// allowed).

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "launcher/src/install/download_server_fixture.h"
#include "launcher/src/install/install_command.h"
#include "launcher/src/install/page_scene.h"

namespace launcher::installer {
namespace {

using namespace testing;
using nlohmann::json;

struct ProducedFailure {
    std::string text;
    std::string cause;
    bool skipped = false;  // the scene needs a mount this run may not make
};

// A tmpfs mounted over a folder for the life of the object.
class TmpfsDisk {
public:
    TmpfsDisk(const fs::path& at, const std::string& options, unsigned long flags = 0) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~TmpfsDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    TmpfsDisk(const TmpfsDisk&) = delete;
    TmpfsDisk& operator=(const TmpfsDisk&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string& why() const { return why_; }

    // Takes every free block: one file grown until the disk refuses.
    void fill_blocks() const {
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    // Takes every free file slot: empty files until the disk refuses.
    void fill_inodes() const {
        for (int n = 0;; ++n) {
            const int fd = ::open((at_ / ("slot-" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                EXPECT_EQ(errno, ENOSPC);
                return;
            }
            ::close(fd);
        }
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

// The command's rejection as the page gets it.
ProducedFailure refused_install(PageScene& s) {
    auto refusal = s.install_refusal();
    if (!refusal) return {"<installed>", ""};
    return {refusal->first, refusal->second};
}

// The practice launcher's install with its data folder on a tmpfs of `options`, filled by `fill`.
ProducedFailure install_on_disk(const std::string& options, unsigned long flags, void (TmpfsDisk::*fill)() const) {
    PageScene s(true);
    TmpfsDisk disk(s.app_dir, options, flags);
    if (!disk.mounted()) return {disk.why(), "", true};
    if (fill) (disk.*fill)();
    return refused_install(s);
}

// The online launcher's download install, its failure with the cause code the page gets.
ProducedFailure failed_download_install(const std::function<json(const fs::path& dir)>& plan) {
    DownloadServer& server = DownloadServer::shared();
    TempDir dir;
    auto state = make_state(dir / "app", std::nullopt, server.ca_pem());
    server.set_plan(plan(dir.path()));
    auto installed = run_install(*state, [](const InstallProgress&) {}, ServiceConfig{true, server.base_url()});
    if (installed) return {"<installed>", ""};
    return {installed.error().text(), std::string(cause_code(installed.error().cause()))};
}

const std::map<std::string, std::function<ProducedFailure()>>& failure_scenes() {
    static const std::map<std::string, std::function<ProducedFailure()>> all = {
        {"the bundle's build is larger than the free space",
         [] { return install_on_disk("size=1m", 0, &TmpfsDisk::fill_blocks); }},
        {"the disk has no room for the new folder",
         [] { return install_on_disk("size=8m,nr_inodes=16", 0, &TmpfsDisk::fill_inodes); }},
        {"the data folder is on a read-only disk", [] { return install_on_disk("size=1m", MS_RDONLY, nullptr); }},
        {"the bundle's build archive is damaged",
         [] {
             PageScene s(true);
             write_file(s.bundle / "dolphin.zip", std::string(4096, 'x'));
             return refused_install(s);
         }},
        {"the bundle's build declares 2^62 bytes in 5",
         [] {
             PageScene s(true);
             EXPECT_EQ(python_zip(s.bundle / "dolphin.zip",
                                  {{"entries", json::array({{{"name", "Glisso_Dolphin.exe"}, {"data", "hello"},
                                                             {"method", "stored"}}})},
                                   {"zip64", true},
                                   {"declare_size64", {"Glisso_Dolphin.exe", std::uint64_t{1} << 62}}}),
                       0);
             return refused_install(s);
         }},
        {"the bundle's Pelko archive lacks its interpreter",
         [] {
             PageScene s(true);
             EXPECT_EQ(python_zip(s.bundle / "pelko.zip", {{"entries", json::array({{{"name", "readme.txt"},
                                                                                      {"data", "no python"}}})}}),
                       0);
             return refused_install(s);
         }},
        {"the bundle's description is wrong",
         [] {
             PageScene s(true);
             write_file(s.bundle / "bundle.json", R"(["only one"])");
             return refused_install(s);
         }},
        {"the downloaded archive is damaged",
         [] {
             return failed_download_install([](const fs::path& dir) {
                 write_file(dir / "damaged.zip", std::string(4096, 'x'));
                 return json{{"/downloads/windows", {{"body_file", (dir / "damaged.zip").string()}}}};
             });
         }},
        {"the download stops short",
         [] {
             return failed_download_install([](const fs::path& dir) {
                 write_file(dir / "build.zip", std::string(100000, 'b'));
                 return json{{"/downloads/windows", {{"body_file", (dir / "build.zip").string()}, {"length", "short"}}}};
             });
         }},
        {"another install runs",
         [] {
             PageScene s(true);
             s.state->install_running = true;
             return refused_install(s);
         }},
        {"nothing to install from",
         [] {
             PageScene s(false);
             return refused_install(s);
         }},
    };
    return all;
}

TEST(FailureCauses, TheTableHoldsWhatTheLauncherProduces) {
    const json table = json::parse(read_file(GLISSO_SOURCE_DIR "/launcher/src/install/failure_causes.json"));
    std::size_t rows = 0;
    for (const auto& row : table.at("failures")) {
        const auto name = row.at("case").get<std::string>();
        SCOPED_TRACE(name);
        ++rows;
        const auto scene = failure_scenes().find(name);
        ASSERT_NE(scene, failure_scenes().end()) << "no scene produces this row";
        const ProducedFailure produced = scene->second();
        if (produced.skipped) {
            std::cout << "[ SKIPPED  ] " << name << ": cannot mount a small tmpfs here: " << produced.text << "\n";
            continue;
        }
        EXPECT_EQ(produced.text, row.at("text").get<std::string>());
        EXPECT_EQ(produced.cause, row.at("cause").get<std::string>());
    }
    EXPECT_EQ(rows, failure_scenes().size()) << "a scene without its row in the table";
}

}  // namespace
}  // namespace launcher::installer
