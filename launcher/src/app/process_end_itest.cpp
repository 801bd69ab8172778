// The end of the process while a worker of the launcher still hashes a disc image: every exit
// handler runs under it, and libcrypto is still whole after the last one, so the worker meets
// nothing freed. Each run is a fresh process (this program run again for the one scene), so that
// nothing an earlier test started stands in for the launcher's own start.

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/src/app/runtime.h"
#include "launcher/src/disc/iso_check.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* scene_variable = "LAUNCHER_PROCESS_END_SCENE";

// Registered before anything in the process has used libcrypto, so it runs after every exit
// handler registered later, libcrypto's own included: the digest of "abc" still comes out right.
void after_every_exit_handler() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool whole = EVP_Digest("abc", 3, digest, &length, EVP_sha1(), nullptr) == 1 && length == 20 &&
                       digest[0] == 0xa9 && digest[19] == 0x9d;
    ::_exit(whole ? 0 : 3);
}

// The scene, in the child: a blocking-pool task hashes a full-sized image over and over while the
// main thread ends the process the ordinary way.
TEST(ProcessEnd, Scene) {
    const char* folder = std::getenv(scene_variable);
    if (!folder) GTEST_SKIP() << "run by ProcessEnd.LibcryptoOutlivesTheWorkersThatStillHash";
    std::atexit(after_every_exit_handler);
    const fs::path image = fs::path(folder) / "melee.iso";
    std::atomic<bool> hashing{false};
    ASSERT_TRUE(blocking_pool().post([&hashing, image] {
        for (;;) {
            (void)check_iso_file(image.string());
            hashing = true;
        }
    }));
    while (!hashing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::exit(0);
}

TEST(ProcessEnd, LibcryptoOutlivesTheWorkersThatStillHash) {
    const fs::path folder = fs::temp_directory_path() / ("process-end-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        std::ofstream image(folder / "melee.iso", std::ios::binary);
        image << std::string("GALE01\0\2", 8) << std::string(2048, 'x');
    }
    fs::resize_file(folder / "melee.iso", 64u << 20);
    for (int run = 0; run < 3; ++run) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv(scene_variable, folder.c_str(), 1);
            ::execl("/proc/self/exe", "process_end_scene", "--gtest_filter=ProcessEnd.Scene", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "3: libcrypto was torn down under the worker";
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace launcher
