// The table of install failures that the page words by their cause (failure_causes.json): each
// row is produced here by a real install, the practice bundle's through the command as the page
// calls it (the cause read from the page's "reject" item), the download's against a loopback
// HTTPS server. Full, read-only and immutable disks are small tmpfs mounts, and a data or bundle
// folder whose disk fails one operation is a FUSE file system that fails it (a row whose disk
// cannot be mounted here is reported as skipped).

#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "launcher/src/app/paths.h"
#include "launcher/src/install/download_server_fixture.h"
#include "launcher/src/install/failure_table.h"
#include "launcher/src/install/fuse_disk.h"
#include "launcher/src/install/install_command.h"
#include "launcher/src/install/page_scene.h"
#include "launcher/src/install/state_fixture.h"
#include "launcher/src/install/tmpfs_disk.h"
#include "launcher/src/install/zip_extract.h"

namespace launcher::installer {
namespace {

using namespace testing;
using nlohmann::json;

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

// The practice launcher's install with its data folder on a FUSE file system that fails the
// operations `rules` name (fault_fs.py).
ProducedFailure install_on_faulty_disk(const json& rules) {
    PageScene s(true);
    auto disk = FuseDisk::faulty(s.app_dir, s.dir / "backing", rules);
    if (!disk->mounted()) return {disk->why(), "", true};
    return refused_install(s);
}

// The practice launcher's install with its bundle folder on a FUSE file system that fails the
// operations `rules` name: the same system errors on the side the install reads from.
ProducedFailure install_from_faulty_bundle(const json& rules) {
    PageScene s(true);
    fs::rename(s.bundle, s.dir / "bundle-backing");
    auto disk = FuseDisk::faulty(s.bundle, s.dir / "bundle-backing", rules);
    if (!disk->mounted()) return {disk->why(), "", true};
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

// The rules of fault_fs.py that fail `op` on paths holding `path` with `code`.
json fails(const std::string& op, const std::string& path, int code) {
    return json::array({{{"op", op}, {"path", path}, {"errno", code}}});
}

const FailureScenes& failure_scenes() {
    static const FailureScenes all = {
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
        {"an I/O error while the new build is written",
         [] { return install_on_faulty_disk(fails("write", "/dolphin.new/", EIO)); }},
        {"a full disk while the settings are saved after the install",
         [] { return install_on_faulty_disk(fails("write", "/launcher.json.tmp", ENOSPC)); }},
        {"an I/O error while the settings are saved after the install",
         [] { return install_on_faulty_disk(fails("write", "/launcher.json.tmp", EIO)); }},
        {"a mount point where the new build goes",
         [] {
             PageScene s(true);
             TmpfsDisk in_the_way(s.app_dir / "dolphin.new", "size=1m");
             if (!in_the_way.mounted()) return ProducedFailure{in_the_way.why(), "", true};
             return refused_install(s);
         }},
        {"a file's mode cannot be set for a disk fault",
         [] { return install_on_faulty_disk(fails("chmod", "/Glisso_Dolphin.exe", EIO)); }},
        {"an I/O error while the bundle's build is read",
         [] { return install_from_faulty_bundle(fails("read", "/dolphin.zip", EIO)); }},
        {"the bundle's build archive may not be read",
         [] { return install_from_faulty_bundle(fails("open", "/dolphin.zip", EACCES)); }},
        {"the file-size limit is reached while the new build is written",
         [] {
             // The real limit, as the launcher meets it: SIGXFSZ ignored, so the write fails with
             // EFBIG; nothing of the new build is left behind.
             PageScene s(true);
             const auto before = std::signal(SIGXFSZ, SIG_IGN);
             rlimit limit{};
             EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
             const rlimit small{1024, limit.rlim_max};
             EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
             auto produced = refused_install(s);
             ::setrlimit(RLIMIT_FSIZE, &limit);
             std::signal(SIGXFSZ, before);
             EXPECT_FALSE(fs::exists(s.app_dir / "dolphin.new"));
             EXPECT_FALSE(fs::exists(s.app_dir / "dolphin"));
             return produced;
         }},
        {"the user's quota is used up while the new build is written",
         [] { return install_on_faulty_disk(fails("write", "/dolphin.new/", EDQUOT)); }},
        {"the data folder may not be changed",
         [] {
             PageScene s(true);
             TmpfsDisk disk(s.app_dir, "size=8m");
             if (!disk.mounted()) return ProducedFailure{disk.why(), "", true};
             disk.make_immutable(s.app_dir);
             return refused_install(s);
         }},
        {"the system's file table is full while the new build is written",
         [] { return install_on_faulty_disk(fails("create", "/dolphin.new/", ENFILE)); }},
        {"too many files open to read the bundle's build",
         [] { return install_from_faulty_bundle(fails("open", "/dolphin.zip", EMFILE)); }},
        {"no memory to read the bundle's build",
         [] { return install_from_faulty_bundle(fails("read", "/dolphin.zip", ENOMEM)); }},
        {"too many files open to read the bundle's description",
         [] { return install_from_faulty_bundle(fails("open", "/bundle.json", EMFILE)); }},
        {"the bundle's build makes one path a file and a folder",
         [] {
             PageScene s(true);
             EXPECT_EQ(python_zip(s.bundle / "dolphin.zip",
                                  {{"entries", json::array({{{"name", "Glisso_Dolphin.exe"}, {"data", "build"}},
                                                            {{"name", "x"}, {"data", "file"}},
                                                            {{"name", "x/"}, {"data", ""}}})}}),
                       0);
             return refused_install(s);
         }},
        {"the downloaded build holds a file with no name",
         [] {
             return failed_download_install([](const fs::path& dir) {
                 EXPECT_EQ(python_zip(dir / "nameless.zip",
                                      {{"entries", json::array({{{"name", "Glisso_Dolphin.exe"}, {"data", "build"}},
                                                                {{"name", ""}, {"data", "nameless"}}})}}),
                           0);
                 return json{{"/downloads/windows", {{"body_file", (dir / "nameless.zip").string()}}}};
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

GLISSO_FAILURE_TABLE_TESTS(FailureCauses, GLISSO_SOURCE_DIR + "/launcher/src/install/failure_causes.json",
                           failure_scenes)

// A first install whose defaults could not be given to the emulator's settings (Dolphin.ini could
// not be read, or had no room) fails worded by that cause with the file named in the log, leaving
// the file as it was; the next install, though the emulator's executable is there by then, writes
// them and is done; the install after that leaves the player's settings alone. The emulator folder
// has lost its executable but kept the player's settings: an install then is a first one.
TEST(FirstInstallDefaults, AFailedStepIsDoneAgainAtTheNextInstall) {
    const struct {
        const char* name;
        json rules;
        std::string text;
        std::string cause;
    } cases[] = {
        {"an I/O error reading Dolphin.ini", fails("read", "Config/Dolphin.ini", EIO), "Input/output error (os error 5)",
         "readFault"},
        {"no access to read Dolphin.ini", fails("open", "Config/Dolphin.ini", EACCES),
         "Permission denied (os error 13)", "readFault"},
        {"no room for Dolphin.ini", fails("create", "Dolphin.ini.tmp", ENOSPC), "No space left on device (os error 28)",
         "noSpace"},
    };
    const std::string players = "[Core]\nAdapterRumble1 = True\n";
    const std::string with_defaults =
        "[Core]\nAdapterRumble1 = True\nAdapterRumble0 = False\nAdapterRumble2 = False\nAdapterRumble3 = False\n\n"
        "[Display]\nFullscreen = True\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageScene s(true);
        CapturedLog log(s.dir / "outside");
        const fs::path backing = s.dir / "backing";
        const fs::path ini = s.app_dir / "dolphin/User/Config/Dolphin.ini";
        write_file(backing / "dolphin/User/Config/Dolphin.ini", players);
        {
            auto disk = FuseDisk::faulty(s.app_dir, backing, c.rules);
            if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
            EXPECT_EQ(s.install_refusal(), std::pair(c.text, c.cause));
        }
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR install: " + ini.string() + ": " + c.text), lines.end())
            << ::testing::PrintToString(lines);
        // The disk mended: the same data folder, off the faulty disk.
        fs::remove(s.app_dir);
        fs::rename(backing, s.app_dir);
        ASSERT_TRUE(launcher::is_regular_file(dolphin_exe_path(s.app_dir)));
        EXPECT_EQ(read_file(ini), players);

        ASSERT_EQ(s.install(), Answer(shell::Json(nullptr)));
        EXPECT_EQ(read_file(ini), with_defaults);
        EXPECT_EQ(log.lines().back(), R"(INFO install: done (build Some("bundle:demo-1"), Pelko Some("demo-1")))");

        // A later install is no first one: the player's own settings stay as they are.
        write_file(ini, players);
        s.write_labels("demo-2", "demo-1");
        ASSERT_EQ(s.install(), Answer(shell::Json(nullptr)));
        EXPECT_EQ(read_file(ini), players);
    }
}

// An update whose look at the player's User (in the build set aside) the disk refuses stops by
// that cause and gives the build its name back: the player's settings stay in the emulator folder,
// never left in the set-aside build that an install removes.
TEST(UpdateInstall, AUserFolderTheDiskWillNotShowStaysThePlayers) {
    PageScene s(true);
    ASSERT_EQ(s.install(), Answer(shell::Json(nullptr)));
    const std::string players = "[Core]\nAdapterRumble1 = True\n";
    write_file(s.app_dir / "dolphin/User/Config/Dolphin.ini", players);
    const fs::path backing = s.dir / "backing";
    fs::rename(s.app_dir, backing);
    fs::create_directories(s.app_dir);
    s.write_labels("demo-2", "demo-1");
    {
        auto disk = FuseDisk::faulty(s.app_dir, backing, fails("getattr", "/dolphin.old/User", EIO));
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
        EXPECT_EQ(s.install_refusal(), std::pair(std::string("Input/output error (os error 5)"), std::string("diskFault")));
    }
    fs::remove(s.app_dir);
    fs::rename(backing, s.app_dir);
    EXPECT_EQ(read_file(s.app_dir / "dolphin/User/Config/Dolphin.ini"), players);
    EXPECT_FALSE(fs::exists(s.app_dir / "dolphin.old"));
}

// A real FAT folder (fusefat) refuses every mode with ENOSYS: the archive's files land there
// whole, without their modes, and the extraction says why.
TEST(FileModes, ARealFatFolderTakesTheFilesWithoutTheirModes) {
    TempDir dir;
    ASSERT_EQ(run_program({"/usr/bin/python3", GLISSO_SOURCE_DIR + "/testing/standins/make_archives.py",
                           (dir / "practice").string()}),
              0);
    auto disk = FuseDisk::fat(dir / "fat", dir / "fat.img");
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a FAT image here: " << disk->why();
    auto extracted = extract_zip(dir / "practice" / "pelko.zip", dir / "fat" / "pelko.new");
    ASSERT_TRUE(extracted) << extracted.error().text();
    ASSERT_TRUE(extracted->modes_not_kept);
    EXPECT_EQ(extracted->modes_not_kept->text(), "Function not implemented (os error 38)");
    EXPECT_EQ(read_file(dir / "fat" / "pelko.new" / "python" / "python.exe"),
              read_file(GLISSO_SOURCE_DIR + "/testing/standins/pelko_standin.py"));
    EXPECT_NE(read_file(dir / "fat" / "pelko.new" / "app" / "training" / "practice_online.py"), "");
}

// A data folder on a file system that keeps no Unix modes: FAT through FUSE answers ENOSYS (as
// above), the kernel's FAT EPERM (its files show the mount's bits, not those they were made
// with), others EOPNOTSUPP. The install goes on without the archives' modes (both archives carry
// them) and says so in one log line. (fusefat itself cannot hold an install: a renamed folder
// loses its files there.)
TEST(FileModes, AFolderThatKeepsNoModesStillInstallsAndSaysSoOnce) {
    struct Case {
        int code;
        std::string refusal;  // the system's text the log line carries
    };
    const std::vector<Case> cases = {
        {ENOSYS, "Function not implemented (os error 38)"},
        {EPERM, "Operation not permitted (os error 1)"},
        {EOPNOTSUPP, "Operation not supported (os error 95)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        PageScene s(true);
        auto disk = FuseDisk::faulty(s.app_dir, s.dir / "backing",
                                     json::array({{{"op", "chmod"}, {"path", "/"}, {"errno", c.code}},
                                                  {{"op", "modes"}, {"path", "/"}, {"mode", 0755}}}));
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
        CapturedLog log(s.dir.path());
        auto answer = s.install();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(read_file(s.app_dir / "pelko" / "python" / "python.exe"),
                  read_file(GLISSO_SOURCE_DIR + "/testing/standins/pelko_standin.py"));
        EXPECT_TRUE(fs::is_regular_file(s.app_dir / "dolphin" / "Glisso_Dolphin.exe"));
        EXPECT_NE(s.settings_file().find("\"bundle:demo-1\""), std::string::npos) << s.settings_file();
        std::vector<std::string> said;
        for (const auto& line : log.lines())
            if (line.find("file modes") != std::string::npos) said.push_back(line);
        ASSERT_EQ(said.size(), 1u) << "once per install, though both archives carry modes";
        EXPECT_EQ(said[0], "INFO install: file modes not kept in " + (s.app_dir / "dolphin.new").string() + " (" +
                               c.refusal + "); the files keep the default mode");
    }
}

// EPERM where the folder does keep modes (its files show the bits they were made with) is a
// refusal, not a file system without modes: the install fails with it and Pelko is not put in
// place, where taking it for "no modes" had left Pelko's interpreter unrunnable behind an
// "Installed".
TEST(FileModes, ARefusedModeOnAFolderThatKeepsThemFailsTheInstall) {
    PageScene s(true);
    auto disk = FuseDisk::faulty(s.app_dir, s.dir / "backing",
                                 fails("chmod", "/python.exe", EPERM));
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount its disk here: " << disk->why();
    auto refusal = s.install_refusal();
    ASSERT_TRUE(refusal) << "installed";
    EXPECT_EQ(refusal->first, "Operation not permitted (os error 1)");
    EXPECT_EQ(refusal->second, "noAccess");
    EXPECT_FALSE(fs::exists(pelko_python_path(s.app_dir)));
}

}  // namespace
}  // namespace launcher::installer
