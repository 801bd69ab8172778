#pragma once
// Test-only: a folder on a small tmpfs for the life of the object, to fill or make read-only, for
// the full and read-only disks a test needs for real. Where mounting is not allowed mounted() is
// false and why() says why.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "launcher/src/install/install_test_support.h"

namespace launcher::installer::testing {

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

    // The disk from now on read-only, what it holds kept.
    void make_read_only() const {
        ASSERT_EQ(::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    }
    // The folder `folder` on the disk made immutable, as `chattr +i` makes it: nothing may be made,
    // renamed or removed in it, and the system answers EPERM (not EACCES, not EROFS).
    void make_immutable(const fs::path& folder) const {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        int flags = 0;
        EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
        flags |= FS_IMMUTABLE_FL;
        EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
        ::close(fd);
    }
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

}  // namespace launcher::installer::testing
