#include "launcher/src/install/folder_swap.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "launcher/src/install/fault_steps.h"
#include "launcher/src/install/install_test_support.h"

namespace launcher::installer {
namespace {

using namespace testing;

const std::map<std::string, std::string> kPlayerUser = {
    {"Config/Dolphin.ini", "[Core]\nAdapterRumble0 = True\n[Display]\nFullscreen = False\n"},
    {"Glisso/user.json", "{\"uid\":\"u-1\",\"playKey\":\"secret\",\"displayName\":\"Ann\",\"connectCode\":\"ANN#1\"}"},
    {"Config/GCPadNew.ini", "[GCPad1]\nDevice = SDL/0/pad\n"},
    {"Wii", "the player's file where the new build has a folder"},
    {"Load/Textures/GALE01/tex.png", "png bytes"},  // the player's folder where the new build has a file
    {"StateSaves/", ""},
};
const std::map<std::string, std::string> kBuildUser = {
    {"Config/Dolphin.ini", "[Core]\nfrom the build\n"},
    {"Config/GFX.ini", "[Settings]\nfrom the build\n"},
    {"Wii/shared2/sys/SYSCONF", "build"},
    {"Load", "the build's file"},
};

// Where the player's `User` data really lies.
enum class UserForm { Folder, LinkInside, LinkOutside };

// app/dolphin: the player's build with their data (and a link out of the tree);
// app/dolphin.new: the new build, at its top level or in one sub-folder.
struct Scene {
    TempDir dir;
    fs::path app = dir / "app";
    fs::path current = app / "dolphin";
    fs::path new_dir = app / "dolphin.new";
    fs::path old = app / "dolphin.old";
    fs::path outside = dir / "outside";

    fs::path player_user;  // the folder that holds the player's data (a link's target)

    void make_previous_build(UserForm form = UserForm::Folder,
                             const std::map<std::string, std::string>& data = kPlayerUser) {
        make_tree(current, {{"Glisso_Dolphin.exe", "old build"}, {"portable.txt", ""}, {"Sys/old.txt", "old"}});
        player_user = form == UserForm::Folder       ? current / "User"
                      : form == UserForm::LinkInside ? current / "UserData"
                                                     : dir / "elsewhere" / "UserData";
        make_tree(player_user, data);
        if (form == UserForm::LinkInside) fs::create_directory_symlink("UserData", current / "User");
        if (form == UserForm::LinkOutside) fs::create_directory_symlink(player_user, current / "User");
        make_tree(outside, {{"keep.txt", "outside the tree"}});
        fs::create_directory_symlink(outside, player_user / "Linked");
    }
    fs::path make_new_build(bool in_subfolder) {
        fs::path root = in_subfolder ? new_dir / "Korvel-1.2" : new_dir;
        make_tree(root, {{"Glisso_Dolphin.exe", "new build"}, {"Sys/new.txt", "new"}});
        make_tree(root / "User", kBuildUser);
        return root;
    }
};

std::string exe_of(const fs::path& dolphin) { return read_file(dolphin / "Glisso_Dolphin.exe"); }

// Every entry of `part` is in `whole`, byte for byte.
void expect_contains(const Tree& whole, const Tree& part) {
    for (const auto& [name, node] : part) {
        auto it = whole.find(name);
        ASSERT_NE(it, whole.end()) << name;
        EXPECT_EQ(it->second, node) << name;
    }
}

TEST(SwapDolphinFolder, CarriesThePlayersDataIntoTheNewBuild) {
    for (bool in_subfolder : {false, true}) {
        SCOPED_TRACE(in_subfolder ? "build in one sub-folder" : "build at the top");
        Scene s;
        s.make_previous_build();
        s.make_new_build(in_subfolder);
        Tree player = snapshot(s.current / "User");

        auto swapped = swap_dolphin_folder(s.new_dir, s.current, s.old);
        ASSERT_TRUE(swapped) << swapped.error().text();

        EXPECT_EQ(exe_of(s.current), "new build");
        EXPECT_TRUE(fs::is_regular_file(s.current / "portable.txt"));
        EXPECT_FALSE(fs::exists(s.current / "Sys" / "old.txt"));
        EXPECT_FALSE(fs::exists(s.new_dir));
        EXPECT_FALSE(fs::exists(s.old));
        Tree user = snapshot(s.current / "User");
        expect_contains(user, player);
        EXPECT_EQ(user.at("Config/GFX.ini").content, "[Settings]\nfrom the build\n");  // other names stay
        EXPECT_EQ(user.at("Wii").type, 'f');          // the player's file replaced the build's folder
        EXPECT_EQ(user.at("Load").type, 'd');         // the player's folder replaced the build's file
        EXPECT_EQ(user.at("Linked").type, 'l');       // moved as a link, never followed
        EXPECT_EQ(snapshot(s.outside).size(), 1u);
        EXPECT_EQ(read_file(s.outside / "keep.txt"), "outside the tree");
    }
}

TEST(SwapDolphinFolder, FirstInstallMakesItPortable) {
    Scene s;
    fs::path root = s.make_new_build(true);
    write_file(root / "portable.txt", "kept as it is");
    ASSERT_TRUE(swap_dolphin_folder(s.new_dir, s.current, s.old));
    EXPECT_EQ(exe_of(s.current), "new build");
    EXPECT_EQ(read_file(s.current / "portable.txt"), "kept as it is");
    EXPECT_EQ(snapshot(s.current / "User"), [] {
        TempDir d;
        make_tree(d.path(), kBuildUser);
        return snapshot(d.path());
    }());

    Scene bare;
    bare.make_new_build(false);
    ASSERT_TRUE(swap_dolphin_folder(bare.new_dir, bare.current, bare.old));
    EXPECT_TRUE(fs::is_regular_file(bare.current / "portable.txt"));
    EXPECT_TRUE(fs::is_empty(bare.current / "portable.txt"));
}

TEST(SwapDolphinFolder, RefusesABuildWithoutTheExecutable) {
    struct Case {
        std::string label;
        std::map<std::string, std::string> files;
    };
    const std::vector<Case> cases = {
        {"two top folders", {{"a/Glisso_Dolphin.exe", "x"}, {"b/readme.txt", "x"}}},
        {"one top folder without it", {{"a/Dolphin.exe", "x"}}},
        {"nested too deep", {{"a/b/Glisso_Dolphin.exe", "x"}}},
        {"executable is a folder", {{"Glisso_Dolphin.exe/", ""}}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Scene s;
        s.make_previous_build();
        make_tree(s.new_dir, c.files);
        Tree before = snapshot(s.current);
        auto swapped = swap_dolphin_folder(s.new_dir, s.current, s.old);
        ASSERT_FALSE(swapped);
        EXPECT_EQ(swapped.error().text(), "Glisso_Dolphin.exe is not in the download");
        EXPECT_EQ(snapshot(s.current), before);
        EXPECT_FALSE(fs::exists(s.old));
    }
}

// An executable the system would not let us look at (here a link to itself: ELOOP) is the
// system's error, named by its code, not an executable missing from the download; nothing moves.
TEST(SwapDolphinFolder, AnExecutableThatCannotBeLookedAtIsTheSystemsError) {
    for (const bool in_subfolder : {false, true}) {
        SCOPED_TRACE(in_subfolder ? "in a subfolder" : "at the top");
        Scene s;
        s.make_previous_build();
        const fs::path root = in_subfolder ? s.new_dir / "Korvel-1.2" : s.new_dir;
        fs::create_directories(root);
        fs::create_symlink("Glisso_Dolphin.exe", root / "Glisso_Dolphin.exe");
        Tree before = snapshot(s.current);
        auto swapped = swap_dolphin_folder(s.new_dir, s.current, s.old);
        ASSERT_FALSE(swapped);
        EXPECT_EQ(swapped.error().os_code(), ELOOP) << swapped.error().text();
        EXPECT_EQ(snapshot(s.current), before);
        EXPECT_FALSE(fs::exists(s.old));
    }
}

// Any single step of the swap may fail (a rename, a move of the player's files, a removal):
// the player's User folder must come out of every failure byte for byte, and the next install
// must work over whatever was left.
TEST(SwapDolphinFolder, EveryFailingStepKeepsThePlayersData) {
    for (bool in_subfolder : {false, true}) {
        SCOPED_TRACE(in_subfolder ? "build in one sub-folder" : "build at the top");
        int failures_seen = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE("failing step " + std::to_string(n));
            Scene s;
            s.make_previous_build();
            s.make_new_build(in_subfolder);
            Tree previous = snapshot(s.current);
            Tree player = snapshot(s.current / "User");

            FaultSteps steps;
            steps.fail_at = {n};
            auto swapped = swap_dolphin_folder(s.new_dir, s.current, s.old, steps);
            if (steps.failures == 0) {
                ASSERT_TRUE(swapped);
                break;  // n is past the last step
            }
            ++failures_seen;
            ASSERT_TRUE(fs::is_directory(s.current)) << steps.steps.at(n - 1);
            if (exe_of(s.current) == "old build") {
                ASSERT_FALSE(swapped);
                EXPECT_EQ(snapshot(s.current), previous) << "failed: " << steps.steps.at(n - 1);
            } else {
                EXPECT_EQ(exe_of(s.current), "new build");
                expect_contains(snapshot(s.current / "User"), player);
            }
            EXPECT_EQ(read_file(s.outside / "keep.txt"), "outside the tree");

            // The next install starts again from a fresh unpack.
            ASSERT_TRUE(remove_dir_if_present(s.new_dir));
            s.make_new_build(in_subfolder);
            auto again = swap_dolphin_folder(s.new_dir, s.current, s.old);
            ASSERT_TRUE(again) << again.error().text();
            EXPECT_EQ(exe_of(s.current), "new build");
            expect_contains(snapshot(s.current / "User"), player);
        }
        EXPECT_GT(failures_seen, 10);
    }
}

// A roll-back whose own last rename fails leaves the player's build as dolphin.old; the next
// install must take it back rather than remove it.
TEST(SwapDolphinFolder, AFailedRollBackIsRecoveredByTheNextInstall) {
    Scene s;
    s.make_previous_build();
    s.make_new_build(false);
    Tree player = snapshot(s.current / "User");

    FaultSteps steps;
    std::string to_current = " " + s.current.string();
    steps.fail_if = [&](const std::string& step) {
        return step.starts_with("rename_no_replace") && step.ends_with(to_current);  // both renames to dolphin
    };
    ASSERT_FALSE(swap_dolphin_folder(s.new_dir, s.current, s.old, steps));
    ASSERT_EQ(steps.failures, 2);
    ASSERT_FALSE(fs::exists(s.current));
    EXPECT_EQ(snapshot(s.old / "User"), player);

    ASSERT_TRUE(remove_dir_if_present(s.new_dir));
    s.make_new_build(false);
    ASSERT_TRUE(swap_dolphin_folder(s.new_dir, s.current, s.old));
    EXPECT_EQ(exe_of(s.current), "new build");
    expect_contains(snapshot(s.current / "User"), player);
}

// A final rename that fails, then a roll-back step that fails too, strands the player's
// Dolphin.ini in the new build; the launcher then writes a fresh one (saving the emulator
// settings) before the next install recovers. The stranded original is kept under a new name
// beside the fresh one, never removed with the new build.
TEST(SwapDolphinFolder, AStrandedFileWhoseNameIsTakenIsKeptUnderANewName) {
    Scene s;
    s.make_previous_build();
    const fs::path root = s.make_new_build(false);
    const std::string original = kPlayerUser.at("Config/Dolphin.ini");

    FaultSteps steps;
    const std::string final_rename = "rename_no_replace " + root.string() + " " + s.current.string();
    const std::string ini_back = "rename_no_replace " + (root / "User/Config/Dolphin.ini").string() + " " +
                                 (s.old / "User/Config/Dolphin.ini").string();
    steps.fail_if = [&](const std::string& step) { return step == final_rename || step == ini_back; };
    ASSERT_FALSE(swap_dolphin_folder(s.new_dir, s.current, s.old, steps));
    ASSERT_EQ(steps.failures, 2);
    ASSERT_EQ(read_file(root / "User/Config/Dolphin.ini"), original);  // stranded
    ASSERT_FALSE(fs::exists(s.current / "User/Config/Dolphin.ini"));

    write_file(s.current / "User/Config/Dolphin.ini", "[Core]\nwritten afresh\n");
    // A stranded file with the same bytes as the one that took its name is not kept twice.
    write_file(root / "User/Config/GCPadNew.ini", kPlayerUser.at("Config/GCPadNew.ini"));
    auto recovered = recover_stranded_player_data(s.new_dir, s.current, s.old);
    ASSERT_TRUE(recovered) << recovered.error().text();
    ASSERT_TRUE(remove_dir_if_present(s.new_dir));  // what the next install does next

    Tree user = snapshot(s.current / "User");
    EXPECT_EQ(user.at("Config/Dolphin.ini").content, "[Core]\nwritten afresh\n");
    ASSERT_TRUE(user.contains("Config/Dolphin.ini.recovered"));
    EXPECT_EQ(user.at("Config/Dolphin.ini.recovered").content, original);
    EXPECT_FALSE(user.contains("Config/GCPadNew.ini.recovered"));

    // A second stranding of the same name takes the next free name.
    make_tree(s.new_dir / "User/Config", {{"Dolphin.ini", "[Core]\nsecond\n"}});
    make_tree(s.new_dir, {{"Glisso_Dolphin.exe", "new build"}});
    write_file(carrying_marker(s.current), "");
    ASSERT_TRUE(recover_stranded_player_data(s.new_dir, s.current, s.old));
    EXPECT_EQ(read_file(s.current / "User/Config/Dolphin.ini.recovered-2"), "[Core]\nsecond\n");
}

// A User linked to another file system cannot have its contents renamed into the new build:
// the link itself is carried, and a failed swap leaves it where it was.
TEST(SwapDolphinFolder, AUserLinkedToAnotherFileSystemIsCarriedAsTheLink) {
    struct ShmDir {
        fs::path path;
        ShmDir() {
            std::string pattern = "/dev/shm/glisso-swap-XXXXXX";
            if (::mkdtemp(pattern.data())) path = pattern;
        }
        ~ShmDir() {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
    };
    for (bool fail_final_rename : {false, true}) {
        SCOPED_TRACE(fail_final_rename ? "final rename fails" : "swap succeeds");
        Scene s;
        ShmDir other;
        struct stat here {}, there {};
        ASSERT_EQ(::stat(s.dir.path().c_str(), &here), 0);
        if (other.path.empty() || ::stat(other.path.c_str(), &there) != 0 || here.st_dev == there.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
        const fs::path player_user = other.path / "UserData";
        make_tree(s.current, {{"Glisso_Dolphin.exe", "old build"}, {"portable.txt", ""}});
        make_tree(player_user, kPlayerUser);
        fs::create_directory_symlink(player_user, s.current / "User");
        const Tree player = snapshot(player_user);
        const fs::path root = s.make_new_build(false);

        FaultSteps steps;
        const std::string final_rename = "rename_no_replace " + root.string() + " " + s.current.string();
        steps.fail_if = [&](const std::string& step) { return fail_final_rename && step == final_rename; };
        auto swapped = swap_dolphin_folder(s.new_dir, s.current, s.old, steps);
        if (fail_final_rename) {
            ASSERT_FALSE(swapped);
            EXPECT_EQ(exe_of(s.current), "old build");
        } else {
            ASSERT_TRUE(swapped) << swapped.error().text();
            EXPECT_EQ(exe_of(s.current), "new build");
            EXPECT_FALSE(fs::exists(s.old));
        }
        ASSERT_TRUE(fs::is_symlink(s.current / "User"));
        EXPECT_EQ(fs::read_symlink(s.current / "User"), player_user);
        EXPECT_EQ(snapshot(player_user), player);
        EXPECT_FALSE(fs::exists(carrying_marker(s.current)));
    }
}

const char* form_name(UserForm form) {
    return form == UserForm::Folder ? "User folder" : form == UserForm::LinkInside ? "User linked inside" : "User linked outside";
}

// Every file of `player` lies somewhere under `root` with its path inside `User` and its bytes.
void expect_somewhere(const fs::path& root, const Tree& player) {
    std::vector<std::pair<std::string, Node>> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) found.emplace_back(it->path().string(), Node{});
    for (const auto& [name, node] : player) {
        if (node.type != 'f') continue;
        bool there = false;
        for (const auto& [path, _] : found)
            if (path.ends_with("/" + name) && read_file(path) == node.content) there = true;
        EXPECT_TRUE(there) << "player file lost: " << name;
    }
}

// A linked User is carried through the link: its contents land in the new build's real User
// folder, and nothing of the player's stays behind in a folder that is then removed.
TEST(SwapDolphinFolder, CarriesALinkedUserThroughTheLink) {
    for (UserForm form : {UserForm::LinkInside, UserForm::LinkOutside}) {
        for (bool in_subfolder : {false, true}) {
            SCOPED_TRACE(std::string(form_name(form)) + (in_subfolder ? ", build in one sub-folder" : ""));
            Scene s;
            s.make_previous_build(form);
            s.make_new_build(in_subfolder);
            Tree player = snapshot(s.player_user);
            ASSERT_TRUE(swap_dolphin_folder(s.new_dir, s.current, s.old));
            EXPECT_EQ(exe_of(s.current), "new build");
            ASSERT_TRUE(is_real_folder(s.current / "User"));
            expect_contains(snapshot(s.current / "User"), player);
            EXPECT_FALSE(fs::exists(s.old));
            EXPECT_FALSE(fs::exists(carrying_marker(s.current)));
        }
    }
}

// Any two steps of the swap may fail, a roll-back step among them: no player file may be lost
// in between, and the next install (which first gives back what a failed roll-back stranded in
// the new build) must end with the player's whole User data in place.
TEST(SwapDolphinFolder, EveryPairOfFailingStepsKeepsThePlayersData) {
    // The layout of the new build changes only which folder is renamed (the single-step test
    // covers both); the pairs run with the build in one sub-folder, which has the most steps,
    // and a smaller User folder (a nested file, and a file where the build has a folder), so
    // that the number of pairs stays small.
    const std::map<std::string, std::string> player_data = {
        {"Config/Dolphin.ini", kPlayerUser.at("Config/Dolphin.ini")},
        {"Glisso/user.json", kPlayerUser.at("Glisso/user.json")},
        {"Wii", kPlayerUser.at("Wii")},
    };
    for (UserForm form : {UserForm::Folder, UserForm::LinkInside, UserForm::LinkOutside}) {
        for (bool in_subfolder : {true}) {
            SCOPED_TRACE(std::string(form_name(form)) + (in_subfolder ? ", build in one sub-folder" : ""));
            int total = 0;
            {
                Scene s;
                s.make_previous_build(form, player_data);
                s.make_new_build(in_subfolder);
                FaultSteps counting;
                ASSERT_TRUE(swap_dolphin_folder(s.new_dir, s.current, s.old, counting));
                total = counting.calls;
            }
            for (int a = 1; a <= total; ++a) {
                // Only steps that a run failing at `a` still takes can fail second.
                int taken = 0;
                {
                    Scene s;
                    s.make_previous_build(form, player_data);
                    s.make_new_build(in_subfolder);
                    FaultSteps steps;
                    steps.fail_at = {a};
                    (void)swap_dolphin_folder(s.new_dir, s.current, s.old, steps);
                    taken = steps.calls;
                }
                for (int b = a + 1; b <= taken; ++b) {
                    SCOPED_TRACE("failing steps " + std::to_string(a) + " and " + std::to_string(b));
                    Scene s;
                    s.make_previous_build(form, player_data);
                    s.make_new_build(in_subfolder);
                    Tree player = snapshot(s.player_user);

                    FaultSteps steps;
                    steps.fail_at = {a, b};
                    (void)swap_dolphin_folder(s.new_dir, s.current, s.old, steps);
                    expect_somewhere(s.dir.path(), player);

                    auto recovered = recover_stranded_player_data(s.new_dir, s.current, s.old);
                    ASSERT_TRUE(recovered) << recovered.error().text();
                    ASSERT_TRUE(remove_dir_if_present(s.new_dir));
                    s.make_new_build(in_subfolder);
                    auto again = swap_dolphin_folder(s.new_dir, s.current, s.old);
                    ASSERT_TRUE(again) << again.error().text();
                    EXPECT_EQ(exe_of(s.current), "new build");
                    expect_contains(snapshot(s.current / "User"), player);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

TEST(MoveTree, MergesAndNeverFollowsLinks) {
    TempDir dir;
    make_tree(dir / "src", {{"a.txt", "new a"}, {"sub/b.txt", "new b"}, {"dirlink-target/", ""}});
    make_tree(dir / "dst", {{"a.txt", "old a"}, {"keep.txt", "keep"}, {"sub/c.txt", "c"}});
    make_tree(dir / "outside", {{"o.txt", "o"}});
    // A link in the target where the source has a folder: replaced, not followed.
    fs::create_directory_symlink(dir / "outside", dir / "dst" / "dirlink-target");
    make_tree(dir / "src" / "dirlink-target", {{"in.txt", "in"}});

    MoveJournal journal;
    ASSERT_TRUE(move_tree(dir / "src", dir / "dst", real_fs_steps(), &journal));
    Tree dst = snapshot(dir / "dst");
    EXPECT_EQ(dst.at("a.txt").content, "new a");
    EXPECT_EQ(dst.at("keep.txt").content, "keep");
    EXPECT_EQ(dst.at("sub/b.txt").content, "new b");
    EXPECT_EQ(dst.at("sub/c.txt").content, "c");
    EXPECT_EQ(dst.at("dirlink-target").type, 'd');
    EXPECT_EQ(dst.at("dirlink-target/in.txt").content, "in");
    EXPECT_EQ(snapshot(dir / "outside").size(), 1u);
    // The source folders stay behind, emptied.
    EXPECT_TRUE(fs::is_directory(dir / "src" / "sub"));
    EXPECT_TRUE(fs::is_empty(dir / "src" / "sub"));
    EXPECT_EQ(journal.size(), 3u);

    ASSERT_TRUE(move_back(journal));
    EXPECT_EQ(read_file(dir / "src" / "a.txt"), "new a");
    EXPECT_EQ(read_file(dir / "src" / "dirlink-target" / "in.txt"), "in");
}

// The marker and portable.txt are made by name in folders a player can reach: what stands there
// gives way, and nothing is written through it.
TEST(FolderHelpers, AnEmptyFileNeverWritesThroughWhatStandsAtItsName) {
    enum class Planted { Nothing, OwnFile, LinkToFile, DanglingLink, LinkToFolder, SecondName, Fifo, Folder };
    const struct {
        const char* name;
        Planted planted;
    } cases[] = {
        {"nothing", Planted::Nothing},           {"a file of ours with content", Planted::OwnFile},
        {"a link to a file", Planted::LinkToFile}, {"a link to a missing name", Planted::DanglingLink},
        {"a link to a folder", Planted::LinkToFolder}, {"a second name of a file", Planted::SecondName},
        {"a FIFO", Planted::Fifo},               {"a folder with content", Planted::Folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "app" / "dolphin.moving";
        const fs::path outside = dir / "outside";
        make_tree(outside, {{"precious.txt", "the player's file"}});
        fs::create_directories(target.parent_path());
        switch (c.planted) {
            case Planted::Nothing: break;
            case Planted::OwnFile: write_file(target, "left over"); break;
            case Planted::LinkToFile: fs::create_symlink(outside / "precious.txt", target); break;
            case Planted::DanglingLink: fs::create_symlink(outside / "made-through-the-link", target); break;
            case Planted::LinkToFolder: fs::create_directory_symlink(outside, target); break;
            case Planted::SecondName: fs::create_hard_link(outside / "precious.txt", target); break;
            case Planted::Fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
            case Planted::Folder: make_tree(target, {{"inside.txt", "x"}}); break;
        }

        ASSERT_TRUE(real_fs_steps().create_empty_file(target));

        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(read_file(outside / "precious.txt"), "the player's file");
        EXPECT_FALSE(fs::exists(outside / "made-through-the-link"));
    }
}

TEST(FolderHelpers, RemoveListAndDelete) {
    TempDir dir;
    EXPECT_TRUE(remove_dir_if_present(dir / "absent"));
    make_tree(dir / "tree", {{"a/b/c.txt", "x"}, {"d/", ""}, {"file.txt", "x"}});
    fs::create_directory_symlink(dir / "tree" / "d", dir / "tree" / "link-to-d");
    auto subfolders = list_subfolders(dir / "tree");
    ASSERT_TRUE(subfolders);
    std::set<std::string> names;
    for (const auto& p : *subfolders) names.insert(p.filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a", "d", "link-to-d"}));
    EXPECT_FALSE(list_subfolders(dir / "absent"));

    ASSERT_TRUE(remove_dir_if_present(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));

    // A folder never silently replaces another one, not even an empty one.
    make_tree(dir / "from", {{"keep.txt", "k"}});
    fs::create_directories(dir / "empty");
    auto renamed = real_fs_steps().rename_no_replace(dir / "from", dir / "empty");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().os_code(), EEXIST);
    EXPECT_EQ(read_file(dir / "from" / "keep.txt"), "k");
    EXPECT_TRUE(fs::is_empty(dir / "empty"));

    write_file(dir / "f", "x");
    EXPECT_TRUE(delete_file(dir / "f"));
    auto missing = delete_file(dir / "f");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace launcher::installer
