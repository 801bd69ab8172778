/*
 * Starts the opener as a child with posix_spawnp. The child gets stdin from /dev/null, descriptors
 * 3 and up closed, every signal at its default and none blocked, in a new session. A detached
 * thread then waits for the child. Each setup call and the spawn return their error number, which
 * becomes the Error.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/spawn.h"
#include "user/system_browser.h"

extern char** environ;

namespace user {
namespace {

using common::FileActions;
using common::SpawnAttr;

void reap(pid_t pid) {
    int status = 0;
    // Waits again only when a signal interrupts waitpid. A reaped child or any other error ends
    // the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

common::Result<void> open_with_program(const std::string& program, const std::string& address) {
    FileActions fa;
    SpawnAttr sa;
    int rc = ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    // The emulator's descriptors (sockets, files) stay out of the browser.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&sa.attr, &all);
    // An empty mask, so the signals blocked in the spawning thread are not inherited.
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&sa.attr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    if (rc != 0) return std::unexpected(common::Error::from_errno(rc));

    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(common::Error::from_errno(rc));
    try {
        std::thread(reap, pid).detach();
    } catch (const std::system_error&) {
        // No thread for the reaper: wait here rather than leave a zombie behind.
        reap(pid);
    }
    return {};
}

common::Result<void> open_in_system_browser(const std::string& address) { return open_with_program("xdg-open", address); }

}  // namespace user
