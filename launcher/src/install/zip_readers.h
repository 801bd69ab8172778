#pragma once
// The other readers of a ZIP archive, run side by side with ours in the installation's tests and
// in the differential fuzzer: unzip, Python's zipfile, bsdtar (from the file and from a pipe) and
// 7-Zip, each as a real child program (argv, no shell), and what each one unpacked. Test code only.
//
// The readers run as on a desktop that reads names as UTF-8 (bsdtar refuses flagged non-ASCII
// names in the C locale). Each call is safe on any thread: its output goes to a file of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/src/install/install_test_support.h"
#include "launcher/src/install/zip_central.h"
#include "launcher/src/install/zip_path.h"

namespace launcher::installer::testing {

// What another reader makes of an archive: whether it unpacked it without an error, and the tree.
struct OtherReading {
    bool clean = false;
    std::string output;
    Tree tree;
};

// The environment of every reader: ours, with LC_ALL=C.UTF-8.
inline const std::vector<char*>& reader_environment() {
    static const std::vector<std::string> owned = [] {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("LC_ALL=")) vars.emplace_back(*e);
        vars.emplace_back("LC_ALL=C.UTF-8");
        return vars;
    }();
    static const std::vector<char*> pointers = [] {
        std::vector<char*> out;
        for (const auto& v : owned) out.push_back(const_cast<char*>(v.c_str()));
        out.push_back(nullptr);
        return out;
    }();
    return pointers;
}

// How a reader run ended: its exit status, or -1 when it could not start, was killed by a signal
// or ran out of `limit` (then killed).
struct ReaderRun {
    int status = -1;
    bool timed_out = false;
};

// What of a reader's output run_reader keeps: both streams (what it says), or its standard output
// alone (what it lists; warnings go to its errors).
enum class Kept { OutputAndErrors, Output };

// Runs `argv` with its standard input from `input_fd` (or /dev/null when negative), its output (and
// errors) into `*output` when given, and waits up to `limit`.
inline ReaderRun run_reader(const std::vector<std::string>& argv, std::string* output = nullptr, int input_fd = -1,
                            Kept kept = Kept::OutputAndErrors, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::string log = (fs::temp_directory_path() / "glisso-reader-XXXXXX").string();
    const int log_fd = ::mkostemp(log.data(), O_CLOEXEC);
    if (log_fd < 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    if (kept == Kept::Output)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), reader_environment().data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(log_fd);
    ReaderRun run;
    if (rc == 0) {
        // The child's end wakes the wait through a descriptor of the process, at once; the limit
        // bounds it.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd ended{pidfd, POLLIN, 0};
        if (pidfd >= 0 && ::poll(&ended, 1, static_cast<int>(limit.count())) == 0) {
            ::kill(pid, SIGKILL);
            run.timed_out = true;
        }
        if (pidfd >= 0) ::close(pidfd);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = WIFEXITED(status) && !run.timed_out ? WEXITSTATUS(status) : -1;
    }
    if (output) *output = read_file(log);
    fs::remove(log);
    return run;
}

inline OtherReading unzip_reading(const fs::path& archive, const fs::path& into) {
    OtherReading r;
    const int status = run_reader({"unzip", "-o", "-q", "-d", into.string(), archive.string()}, &r.output).status;
    // Of an empty archive unzip warns that it is empty, and that is all.
    r.clean = status == 0 || (status == 1 && r.output.ends_with("zipfile is empty\n"));
    r.tree = snapshot(into);
    return r;
}

inline OtherReading zipfile_reading(const fs::path& archive, const fs::path& into) {
    OtherReading r;
    r.clean = run_reader({"/usr/bin/python3", "-c",
                          "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1]) as z: z.extractall(sys.argv[2])",
                          archive.string(), into.string()},
                         &r.output)
                  .status == 0;
    r.tree = snapshot(into);
    return r;
}

// The archive's bytes into a pipe that `argv` reads as its standard input; the status is argv's.
// A thread of ours writes them (one program fewer to start than `cat`, for each reading).
inline ReaderRun run_reader_from_pipe(const fs::path& archive, const std::vector<std::string>& argv, std::string* output,
                                      Kept kept = Kept::OutputAndErrors) {
    const std::string bytes = read_file(archive);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    std::thread writer([&bytes, to = ends[1]] {
        // A reader that stops early closes the pipe: the write then fails (EPIPE) instead of
        // ending this process by SIGPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(to, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(to);
    });
    const ReaderRun run = run_reader(argv, output, ends[0], kept);
    // With the reader gone, closing the last read end wakes a write still blocked on a full pipe.
    ::close(ends[0]);
    writer.join();
    return run;
}

// bsdtar reads an archive it can seek from its directory, and one from a pipe by walking the local
// headers as a stream.
inline OtherReading bsdtar_reading(const fs::path& archive, const fs::path& into, bool from_pipe) {
    OtherReading r;
    fs::create_directories(into);
    const ReaderRun run = from_pipe ? run_reader_from_pipe(archive, {"bsdtar", "-xf", "-", "-C", into.string()}, &r.output)
                                    : run_reader({"bsdtar", "-xf", archive.string(), "-C", into.string()}, &r.output);
    r.clean = run.status == 0;
    r.tree = snapshot(into);
    return r;
}

inline OtherReading sevenzip_reading(const fs::path& archive, const fs::path& into) {
    // Debian's `7z` is a shell script that runs this program: one start fewer for each reading.
    static const std::string program = fs::exists("/usr/lib/p7zip/7z") ? "/usr/lib/p7zip/7z" : "7z";
    OtherReading r;
    r.clean = run_reader({program, "x", "-y", "-bd", "-o" + into.string(), archive.string()}, &r.output).status == 0;
    r.tree = snapshot(into);
    return r;
}

// The names a reader gives the entries, in the order it lists them (directory order here), where
// it renames names: zipfile decodes names without the UTF-8 flag as code page 437, bsdtar composes
// flagged ones, unzip writes flagged names from MS-DOS in Latin-1 of code page 437 (and drops the
// byte 0xFF as it writes them). 7-Zip takes every accepted name as it stands: none.
inline std::optional<std::vector<std::string>> names_read_by(const std::string& reader, const fs::path& archive) {
    std::string listed;
    ReaderRun run;
    if (reader == "unzip")
        run = run_reader({"unzip", "-Z1", archive.string()}, &listed, -1, Kept::Output);
    else if (reader == "zipfile")
        run = run_reader({"/usr/bin/python3", "-c",
                          "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)",
                          archive.string()},
                         &listed, -1, Kept::Output);
    else if (reader == "bsdtar")
        run = run_reader({"bsdtar", "-tf", archive.string()}, &listed, -1, Kept::Output);
    else if (reader == "bsdtar from a pipe")
        run = run_reader_from_pipe(archive, {"bsdtar", "-tf", "-"}, &listed, Kept::Output);
    else
        return std::nullopt;
    if (run.status != 0) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1)
        names.push_back(listed.substr(at, end - at));
    if (reader == "unzip")
        for (std::string& name : names) std::erase(name, '\xff');
    return names;
}

// Our tree as a reader that renames the entries' names to `theirs` makes it: the path of each
// name, and of each folder on its way, under the reader's name. Only a fixed renaming may pass:
// one that gives a path two names, or two paths one name (one entry in another's place), gives
// nothing, and `why` says what broke it.
inline std::optional<Tree> renamed(const Tree& ours, const std::vector<CentralEntry>& entries,
                                   const std::vector<std::string>& theirs, std::string& why) {
    if (theirs.size() != entries.size()) {
        why = "the reader lists " + std::to_string(theirs.size()) + " names of " + std::to_string(entries.size());
        return std::nullopt;
    }
    std::map<std::string, std::string> to, from;
    const auto parts = [](const std::string& name) {
        std::vector<std::string> out;
        if (auto path = enclosed_path(name))
            for (const auto& part : *path) out.push_back(part.string());
        return out;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto mine = parts(entries[i].name), other = parts(theirs[i]);
        if (mine.size() != other.size()) {
            why = entries[i].name + " read as " + theirs[i];
            return std::nullopt;
        }
        std::string a, b;
        for (std::size_t k = 0; k < mine.size(); ++k) {
            a += (k ? "/" : "") + mine[k];
            b += (k ? "/" : "") + other[k];
            const auto [there, fresh] = to.emplace(a, b);
            const auto [back, fresh_back] = from.emplace(b, a);
            if (there->second != b || back->second != a) {
                why = "no fixed renaming: " + a + " read as " + b;
                return std::nullopt;
            }
        }
    }
    Tree out;
    for (const auto& [path, node] : ours) {
        const auto found = to.find(path);
        out[found == to.end() ? path : found->second] = node;
    }
    return out;
}

// A tree as one line: each file with its size, folders with a slash.
inline std::string shown_tree(const Tree& tree) {
    std::string out;
    for (const auto& [name, node] : tree)
        out += " " + name + (node.type == 'f' ? "(" + std::to_string(node.content.size()) + ")" : node.type == 'd' ? "/" : "@");
    return out;
}

}  // namespace launcher::installer::testing
