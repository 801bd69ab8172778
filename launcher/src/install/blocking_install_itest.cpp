#include "launcher/src/install/blocking_install.h"

#include <gtest/gtest.h>

#include "launcher/src/install/fault_steps.h"
#include "launcher/src/install/folder_swap.h"
#include "launcher/src/install/install_test_support.h"

namespace launcher::installer {
namespace {

using namespace testing;
using nlohmann::json;

json file_entry(std::string name, std::string data, int mode = 0100644) {
    return {{"name", std::move(name)}, {"data", std::move(data)}, {"mode", mode}};
}

// A data folder and a practice bundle whose archives are made by Python's zipfile.
struct BundleScene {
    TempDir dir;
    fs::path app = dir / "app";
    fs::path bundle = dir / "practice";

    BundleScene() {
        fs::create_directories(app);
        fs::create_directories(bundle);
    }
    void dolphin_zip(const std::string& exe, json extra = json::array()) {
        json entries = json::array({file_entry("Korvel/Glisso_Dolphin.exe", exe, 0100755),
                                    file_entry("Korvel/User/Config/GFX.ini", "[Settings]\n")});
        for (auto& e : extra) entries.push_back(e);
        ASSERT_EQ(python_zip(bundle / "dolphin.zip", {{"entries", entries}}), 0);
    }
    void pelko_zip(const std::string& python, bool with_python = true) {
        json entries = json::array({file_entry("app/training/practice_online.py", "# script\n")});
        if (with_python) entries.push_back(file_entry("python/python.exe", python, 0100755));
        ASSERT_EQ(python_zip(bundle / "pelko.zip", {{"entries", entries}}), 0);
    }
    std::string exe() const { return read_file(app / "dolphin" / "Glisso_Dolphin.exe"); }
    std::string python() const { return read_file(app / "pelko" / "python" / "python.exe"); }
};

TEST(InstallFromBundle, FirstInstallThenAnUpdateKeepsThePlayersSettings) {
    BundleScene s;
    s.dolphin_zip("build 1");
    s.pelko_zip("pelko 1");
    auto first = install_from_bundle(s.bundle, s.app, {true, true});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(s.exe(), "build 1");
    EXPECT_EQ(s.python(), "pelko 1");
    EXPECT_EQ(fs::status(s.app / "dolphin" / "Glisso_Dolphin.exe").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(s.app / "pelko" / "python" / "python.exe").permissions(), fs::perms(0755));
    EXPECT_TRUE(fs::is_regular_file(s.app / "dolphin" / "portable.txt"));
    std::string ini = read_file(s.app / "dolphin" / "User" / "Config" / "Dolphin.ini");
    for (std::string key : {"AdapterRumble0", "AdapterRumble3", "Fullscreen"})
        EXPECT_NE(ini.find(key), std::string::npos) << ini;

    // The player changes settings; an update of both must not write the defaults again.
    const std::string players_ini = "[Core]\nSIDevice0 = 6\n";
    write_file(s.app / "dolphin" / "User" / "Config" / "Dolphin.ini", players_ini);
    write_file(s.app / "dolphin" / "User" / "Glisso" / "user.json", R"({"uid":"u"})");
    s.dolphin_zip("build 2");
    s.pelko_zip("pelko 2");
    ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {true, true}));
    EXPECT_EQ(s.exe(), "build 2");
    EXPECT_EQ(s.python(), "pelko 2");
    EXPECT_EQ(read_file(s.app / "dolphin" / "User" / "Config" / "Dolphin.ini"), players_ini);
    EXPECT_EQ(read_file(s.app / "dolphin" / "User" / "Glisso" / "user.json"), R"({"uid":"u"})");
    for (std::string left : {"dolphin.new", "dolphin.old", "pelko.new", "pelko.old"})
        EXPECT_FALSE(fs::exists(s.app / left)) << left;
}

TEST(InstallFromBundle, OnlyWhatIsAskedFor) {
    BundleScene s;
    s.dolphin_zip("build 1");
    s.pelko_zip("pelko 1");
    ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {true, true}));
    Tree before = snapshot(s.app);

    // Nothing asked: nothing touched, not even the archives are read.
    fs::remove_all(s.bundle);
    ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {false, false}));
    EXPECT_EQ(snapshot(s.app), before);

    fs::create_directories(s.bundle);
    s.pelko_zip("pelko 2");
    ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {false, true}));
    EXPECT_EQ(s.exe(), "build 1");
    EXPECT_EQ(s.python(), "pelko 2");

    auto missing = install_from_bundle(s.bundle, s.app, {true, false});  // no dolphin.zip now
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(s.exe(), "build 1");
}

TEST(InstallFromBundle, PelkoWithoutItsInterpreterIsRefused) {
    BundleScene s;
    s.dolphin_zip("build 1");
    s.pelko_zip("pelko 1");
    ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {true, true}));
    Tree pelko = snapshot(s.app / "pelko");

    s.dolphin_zip("build 2");
    s.pelko_zip("", false);
    auto refused = install_from_bundle(s.bundle, s.app, {true, true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "python\\python.exe is not in pelko.zip");
    EXPECT_EQ(snapshot(s.app / "pelko"), pelko);
    EXPECT_EQ(s.exe(), "build 2");  // the emulator part had already succeeded
}

TEST(InstallFromBundle, EveryFailingPelkoStepKeepsAWorkingPelko) {
    for (int n = 1;; ++n) {
        SCOPED_TRACE("failing step " + std::to_string(n));
        BundleScene s;
        s.pelko_zip("pelko 1");
        ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {false, true}));
        s.pelko_zip("pelko 2");
        FaultSteps steps;
        steps.fail_at = {n};
        auto installed = install_from_bundle(s.bundle, s.app, {false, true}, steps);
        if (steps.failures == 0) {
            ASSERT_TRUE(installed);
            EXPECT_EQ(s.python(), "pelko 2");
            break;
        }
        std::string python = s.python();
        EXPECT_TRUE(python == "pelko 1" || python == "pelko 2") << steps.steps.at(n - 1);
        // A failed sync of the disk comes after the swap: the new Pelko is there, but not recorded.
        if (!installed && !steps.steps.at(n - 1).starts_with("sync_disk")) {
            EXPECT_EQ(python, "pelko 1") << steps.steps.at(n - 1);
        }
        ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {false, true}));  // the next install works
        EXPECT_EQ(s.python(), "pelko 2");
    }
}

// What an install put in place reaches the disk before the install returns, after which its caller
// records it in launcher.json: the last step is one sync of the data folder's disk, after every
// rename of the swaps; a sync that fails fails the install (nothing is recorded) as a disk fault.
TEST(InstallFromBundle, WhatWasInstalledIsOnTheDiskBeforeTheInstallReturns) {
    for (const bool download : {false, true}) {
        SCOPED_TRACE(download ? "download" : "bundle");
        BundleScene s;
        s.dolphin_zip("build 1");
        s.pelko_zip("pelko 1");
        if (download) fs::copy_file(s.bundle / "dolphin.zip", s.app / "dolphin.zip.part");
        auto install = [&](FsSteps& steps) {
            return download ? install_from_download(s.app, steps) : install_from_bundle(s.bundle, s.app, {true, true}, steps);
        };
        FaultSteps steps;
        const auto installed = install(steps);
        ASSERT_TRUE(installed) << installed.error().text();
        ASSERT_FALSE(steps.steps.empty());
        EXPECT_EQ(steps.steps.back(), "sync_disk " + s.app.string());
        EXPECT_EQ(std::count_if(steps.steps.begin(), steps.steps.end(),
                                [](const std::string& step) { return step.starts_with("sync_disk"); }),
                  1);

        if (download) fs::copy_file(s.bundle / "dolphin.zip", s.app / "dolphin.zip.part");
        FaultSteps failing;
        failing.fail_if = [](const std::string& step) { return step.starts_with("sync_disk"); };
        const auto unsynced = install(failing);
        ASSERT_FALSE(unsynced);
        EXPECT_EQ(unsynced.error().text(), "Input/output error (os error 5)");
        EXPECT_EQ(unsynced.error().cause(), FailureCause::DiskFault);
    }
}

TEST(InstallFromDownload, DeletesTheArchiveOnlyAfterSuccess) {
    BundleScene s;
    s.dolphin_zip("downloaded");
    fs::copy_file(s.bundle / "dolphin.zip", s.app / "dolphin.zip.part");
    ASSERT_TRUE(install_from_download(s.app));
    EXPECT_EQ(s.exe(), "downloaded");
    EXPECT_FALSE(fs::exists(s.app / "dolphin.zip.part"));

    write_file(s.app / "dolphin.zip.part", "not an archive");
    auto failed = install_from_download(s.app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Not a zip archive: no end of central directory");
    EXPECT_TRUE(fs::exists(s.app / "dolphin.zip.part"));
    EXPECT_EQ(s.exe(), "downloaded");
}

// A failed install whose roll-back also fails leaves some of the player's files in the new build
// inside dolphin.new; the next install must give them back before it removes that folder.
TEST(InstallFromBundle, TheNextInstallGivesBackWhatAFailedRollBackStranded) {
    BundleScene s;
    s.dolphin_zip("build 1");
    ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {true, false}));
    const std::map<std::string, std::string> player = {{"Config/Dolphin.ini", "[Core]\nSIDevice0 = 6\n"},
                                                       {"Glisso/user.json", "{\"uid\":\"u-1\"}"},
                                                       {"GC/USA/Card A/save.gci", "save bytes"}};
    make_tree(s.app / "dolphin" / "User", player);

    s.dolphin_zip("build 2");
    FaultSteps steps;
    const std::string into_current = " " + (s.app / "dolphin").string();
    const std::string back_to_old = " " + (s.app / "dolphin.old" / "User").string();
    steps.fail_if = [&](const std::string& step) {
        // The new build cannot take the name; neither can anything go back into the old User.
        return step.starts_with("rename_no_replace") &&
               (step.ends_with(into_current) || step.find(back_to_old) != std::string::npos);
    };
    ASSERT_FALSE(install_from_bundle(s.bundle, s.app, {true, false}, steps));
    ASSERT_GT(steps.failures, 2);

    s.dolphin_zip("build 3");
    auto next = install_from_bundle(s.bundle, s.app, {true, false});
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(s.exe(), "build 3");
    for (const auto& [name, bytes] : player)
        EXPECT_EQ(read_file(s.app / "dolphin" / "User" / name), bytes) << name;
    EXPECT_FALSE(fs::exists(s.app / "dolphin.new"));
}

// Steps that stop the install as a crash would: at the chosen step, before it is taken, nothing
// more happens (no roll-back runs; the exception leaves every function at once).
struct Crash {};
class CrashingSteps : public FsSteps {
public:
    int crash_at = 0;  // 1-based; 0 never
    int calls = 0;
    common::Result<void> rename_no_replace(const fs::path& from, const fs::path& to) override {
        step();
        return FsSteps::rename_no_replace(from, to);
    }
    common::Result<void> rename_replace(const fs::path& from, const fs::path& to) override {
        step();
        return FsSteps::rename_replace(from, to);
    }
    common::Result<void> remove_tree(const fs::path& path) override {
        step();
        return FsSteps::remove_tree(path);
    }
    common::Result<void> create_folders(const fs::path& path) override {
        step();
        return FsSteps::create_folders(path);
    }
    common::Result<void> create_empty_file(const fs::path& path) override {
        step();
        return FsSteps::create_empty_file(path);
    }

private:
    void step() {
        if (++calls == crash_at) throw Crash{};
    }
};

// A crash at any step of an update, then the next install of the same bundle: the player's files
// are all in place, and none of the new build's own files (those the carry had not replaced yet,
// same names as the player's) is kept beside them as a "recovered" copy.
TEST(InstallFromBundle, ACrashAtAnyStepLeavesNoCopyOfTheBuildsOwnFiles) {
    const std::map<std::string, std::string> player = {{"Config/Dolphin.ini", "[Core]\nSIDevice0 = 6\n"},
                                                       {"Config/GFX.ini", "[Settings]\nplayer's\n"},
                                                       {"Config/Hotkeys.ini", "[Hotkeys]\nplayer's\n"},
                                                       {"Glisso/user.json", "{\"uid\":\"u-1\"}"}};
    const json build_user = json::array({file_entry("Korvel/User/Config/Hotkeys.ini", "[Hotkeys]\nthe build's\n"),
                                         file_entry("Korvel/User/Config/Dolphin.ini", "[Core]\nthe build's\n")});
    int total = 0;
    for (int n = 1; total == 0 || n <= total; ++n) {
        SCOPED_TRACE("crash at step " + std::to_string(n));
        BundleScene s;
        s.dolphin_zip("build 1");
        ASSERT_TRUE(install_from_bundle(s.bundle, s.app, {true, false}));
        make_tree(s.app / "dolphin" / "User", player);
        s.dolphin_zip("build 2", build_user);

        CrashingSteps crashing;
        crashing.crash_at = n;
        bool crashed = false;
        try {
            (void)install_from_bundle(s.bundle, s.app, {true, false}, crashing);
        } catch (const Crash&) {
            crashed = true;
        }
        if (!crashed) {
            total = n - 1;  // every step has had its crash
            EXPECT_GT(total, 5);
            break;
        }
        auto next = install_from_bundle(s.bundle, s.app, {true, false});
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(s.exe(), "build 2");
        Tree user = snapshot(s.app / "dolphin" / "User");
        for (const auto& [name, bytes] : player) {
            ASSERT_TRUE(user.contains(name)) << name;
            EXPECT_EQ(user.at(name).content, bytes) << name;
        }
        for (const auto& [name, node] : user) EXPECT_EQ(name.find(".recovered"), std::string::npos) << name;
        EXPECT_FALSE(fs::exists(s.app / "dolphin.new"));
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace launcher::installer
