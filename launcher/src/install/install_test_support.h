#pragma once
// Helpers for the installation's tests only: temporary folders, real child programs (Python's
// zipfile, Info-ZIP zip and unzip), and snapshots of folder trees to compare byte for byte.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace launcher::installer::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "glisso-install-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

// Runs a program with argv (no shell), optionally in `cwd`, its output to /dev/null unless
// `output` is given; returns its exit status (-1 when it could not run).
inline int run_program(const std::vector<std::string>& argv, const fs::path& cwd = {}, std::string* output = nullptr) {
    fs::path log = fs::temp_directory_path() / ("glisso-run-" + std::to_string(::getpid()) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) {
        std::ifstream in(log, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        *output = ss.str();
    }
    fs::remove(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds `out` with Python's zipfile from a spec (see zip_fixture.py). Returns the exit status.
inline int python_zip(const fs::path& out, const nlohmann::json& spec) {
    fs::path spec_file = out.string() + ".spec.json";
    write_file(spec_file, spec.dump());
    int rc = run_program({"/usr/bin/python3", GLISSO_SOURCE_DIR + "/launcher/src/install/zip_fixture.py", out.string(),
                          spec_file.string()});
    fs::remove(spec_file);
    return rc;
}

// One entry of a folder tree as found on disk (links not followed).
struct Node {
    char type = '?';       // 'd' folder, 'f' file, 'l' link; 'p', 's', 'c', 'b' FIFO, socket, devices
    std::string content;   // file bytes, or the link's target
    unsigned mode = 0;     // permission bits
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// How a failed comparison shows a node: its type, mode, size and first bytes.
inline void PrintTo(const Node& node, std::ostream* out) {
    *out << node.type << " " << std::oct << node.mode << std::dec << " " << node.content.size() << " bytes";
    if (!node.content.empty()) {
        std::string shown = node.content.substr(0, 24);
        for (char& c : shown)
            if (c < ' ' || c > '~') c = '.';
        *out << " \"" << shown << (node.content.size() > 24 ? "...\"" : "\"");
    }
}

inline Tree snapshot(const fs::path& root) {
    Tree tree;
    if (!fs::exists(fs::symlink_status(root))) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        Node node;
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        node.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            node.type = 'l';
            node.content = fs::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            node.type = 'd';
        } else if (!S_ISREG(st.st_mode)) {
            // A device, FIFO or socket that a reader made: never opened (a FIFO would block).
            node.type = S_ISFIFO(st.st_mode) ? 'p' : S_ISSOCK(st.st_mode) ? 's' : S_ISCHR(st.st_mode) ? 'c' : 'b';
        } else {
            node.type = 'f';
            node.content = read_file(it->path());
        }
        tree[it->path().lexically_relative(root).string()] = node;
    }
    return tree;
}

// The tree with only the permission bits that the launcher takes from an archive: each file's
// owner bits (read, write, execute). Folders' modes are not the archive's.
inline Tree applied_modes(Tree tree) {
    for (auto& [_, node] : tree) node.mode = node.type == 'f' ? node.mode & 0700 : 0;
    return tree;
}

// The tree without permission bits, for comparisons where modes do not matter.
inline Tree without_modes(Tree tree) {
    for (auto& [_, node] : tree) node.mode = 0;
    return tree;
}

// Builds a folder tree: names ending in '/' are folders, others files with the given bytes.
inline void make_tree(const fs::path& root, const std::map<std::string, std::string>& entries) {
    fs::create_directories(root);
    for (const auto& [name, bytes] : entries) {
        if (name.ends_with('/'))
            fs::create_directories(root / name);
        else
            write_file(root / name, bytes);
    }
}

// Zips the contents of `folder` into `out` with Info-ZIP zip (recursive, no extra attributes).
inline int info_zip(const fs::path& out, const fs::path& folder, std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv{"zip", "-q", "-r", "-X"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.push_back(out.string());
    argv.push_back(".");
    return run_program(argv, folder);
}

}  // namespace launcher::installer::testing
