#pragma once
// Test-only: a folder on a FUSE file system for the life of the object, for the disk faults no
// real disk here gives on demand. Either fault_fs.py over a backing folder, failing the
// operations its rules name with their errors, or a FAT image through fusefat (a file system
// without Unix modes, as a FAT data folder is). Where FUSE cannot be mounted (no /dev/fuse, not
// allowed, fusefat missing) mounted() is false and why() says why.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/src/install/install_test_support.h"

namespace launcher::installer::testing {

class FuseDisk {
public:
    // fault_fs.py with `rules` (see there) over `backing`, mounted at `at`.
    static std::unique_ptr<FuseDisk> faulty(const fs::path& at, const fs::path& backing, const nlohmann::json& rules) {
        std::unique_ptr<FuseDisk> disk(new FuseDisk(at));
        fs::create_directories(backing);
        disk->start({"/usr/bin/python3", GLISSO_SOURCE_DIR + "/launcher/src/install/fault_fs.py", backing.string(),
                     at.string(), rules.dump()});
        return disk;
    }
    // A fresh FAT image of 64 MiB at `image`, mounted read-write at `at` by fusefat.
    static std::unique_ptr<FuseDisk> fat(const fs::path& at, const fs::path& image) {
        std::unique_ptr<FuseDisk> disk(new FuseDisk(at));
        if (!disk->why_.empty()) return disk;
        {
            std::ofstream(image, std::ios::binary | std::ios::trunc);
        }
        fs::resize_file(image, 64u << 20);
        if (run_program({"mkfs.vfat", image.string()}) != 0) {
            disk->why_ = "mkfs.vfat did not make the image";
            return disk;
        }
        // fusefat goes to the background once the file system is mounted.
        if (run_program({"fusefat", "-o", "rw+", image.string(), at.string()}) != 0) {
            disk->why_ = "fusefat did not mount the image";
            return disk;
        }
        disk->mounted_ = disk->wait_for_mount(-1);
        return disk;
    }

    ~FuseDisk() {
        if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
        if (child_ > 0) {
            if (!mounted_) ::kill(child_, SIGTERM);
            int status = 0;
            while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    FuseDisk(const FuseDisk&) = delete;
    FuseDisk& operator=(const FuseDisk&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string& why() const { return why_; }

private:
    explicit FuseDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        if (::access("/dev/fuse", R_OK | W_OK) != 0) why_ = "no usable /dev/fuse";
    }

    void start(const std::vector<std::string>& argv) {
        if (!why_.empty()) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&child_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            child_ = -1;
            why_ = "cannot start fault_fs.py";
            return;
        }
        mounted_ = wait_for_mount(child_);
    }

    // Waits until the mount shows in the mount table, or `child` (when there is one) has ended.
    bool wait_for_mount(pid_t child) {
        // Far above the slow case (a Python start under a busy machine); the mount is the event.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream mounts("/proc/self/mounts");
            std::string device, point, rest;
            while (mounts >> device >> point && std::getline(mounts, rest))
                if (point == at_.string()) return true;
            int status = 0;
            if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
                child_ = -1;
                why_ = "the file system ended before it was mounted";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why_ = "the file system was not mounted in time";
        return false;
    }

    fs::path at_;
    pid_t child_ = -1;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace launcher::installer::testing
