#include "launcher/src/install/zip_extract.h"
#include "common/sys.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <latch>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/cores.h"
#include "common/fd.h"
#include "common/keyed_hash.h"
#include "common/make_folders.h"
#include "launcher/src/app/runtime.h"
#include "launcher/src/install/file_io.h"
#include "launcher/src/install/zip_central.h"
#include "launcher/src/install/zip_path.h"

namespace launcher::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes now and reports a failure of the close (a delayed write error).
    [[nodiscard]] common::Result<void> close() {
        if (::close(release()) != 0 && errno != EINTR) return std::unexpected(common::Error::last_os_error());
        return {};
    }

private:
    int fd_;
};

using Written = std::expected<void, ExtractError>;

std::unexpected<ExtractError> in_destination(common::Error error) {
    return std::unexpected(ExtractError(std::move(error), ExtractSide::Destination));
}
std::unexpected<ExtractError> in_archive(common::Error error) {
    return std::unexpected(ExtractError(std::move(error), ExtractSide::Archive));
}

// The answers of a file system that cannot set Unix modes at all (FAT through FUSE: ENOSYS;
// others: EOPNOTSUPP). The files are usable without their modes.
bool cannot_set_modes(int code) { return code == ENOSYS || code == EOPNOTSUPP; }

// Whether files made in `folder` keep the modes they are made with: one made with no permission
// bits at all shows none there. A folder that shows bits of its own instead (the kernel's FAT,
// whose mount mask decides every file's mode) keeps none. A probe that cannot be made counts as
// keeping them, so that a refusal is taken for what it says.
bool folder_keeps_modes(const fs::path& folder) {
    static std::atomic<unsigned> serial{0};
    const fs::path probe = folder / fmt::format(".modes-probe-{}-{}", ::getpid(), serial.fetch_add(1));
    Fd made(common::sys::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0));
    if (made.get() < 0) return true;
    struct stat st {};
    const bool shown = common::sys::fstat(made.get(), &st) == 0;
    common::sys::unlink(probe.c_str());
    return !shown || (st.st_mode & 07777) == 0;
}

// The destination's first refusal of a mode, shared by the writers of one extraction; once one
// came, the others stop asking (the whole destination lies on that file system).
class ModesNotKept {
public:
    // `probe_folder`: where to ask whether the destination's file system keeps modes, a folder
    // on it that the extraction writes nothing into (the destination's parent).
    explicit ModesNotKept(fs::path probe_folder) : probe_folder_(std::move(probe_folder)) {}

    [[nodiscard]] bool refused() const { return refused_.load(std::memory_order_acquire); }

    // Whether the refusal `code` of a mode only says that the destination keeps none. EPERM is
    // that on the kernel's FAT but a real refusal elsewhere: the folder decides.
    [[nodiscard]] bool keeps_none(int code) const {
        if (cannot_set_modes(code)) return true;
        return code == EPERM && !folder_keeps_modes(probe_folder_);
    }
    void note(common::Error refusal) {
        std::lock_guard held(lock_);
        if (!first_) first_ = std::move(refusal);
        refused_.store(true, std::memory_order_release);
    }
    [[nodiscard]] std::optional<common::Error> first() {
        std::lock_guard held(lock_);
        return first_;
    }

private:
    fs::path probe_folder_;
    std::atomic<bool> refused_{false};
    std::mutex lock_;
    std::optional<common::Error> first_;
};

// The answers that only a name gives, in a destination the extraction made afresh: a file where
// a folder must go or the reverse, a name too long or not in the file system's encoding. The plan
// refuses every such name it can see; these come from a file system that folds names the plan
// keeps apart (case, Unicode forms), and are the archive's all the same.
bool refuses_the_name(int code) { return code == ENOTDIR || code == EISDIR || code == ENAMETOOLONG || code == EILSEQ; }

std::unexpected<ExtractError> made_in_destination(common::Error error) {
    const ExtractSide side = refuses_the_name(error.os_code()) ? ExtractSide::Archive : ExtractSide::Destination;
    return std::unexpected(ExtractError(std::move(error), side));
}

Written make_folders(const fs::path& folder) {
    std::error_code ec;
    common::make_folders(folder, ec);
    if (ec) return made_in_destination(io_error(ec));
    return {};
}

// Writes one file entry; its folder exists.
Written extract_file(int archive, const CentralEntry& entry, const fs::path& target, ModesNotKept& modes) {
    // O_NOFOLLOW: whatever lies at the target, we never write through a link.
    Fd out(common::sys::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.get() < 0) return made_in_destination(common::Error::last_os_error());
    bool write_failed = false;
    auto copied = read_entry_data(archive, entry, kChunk, [&](const char* data, std::size_t size) {
        auto written = write_all(out.get(), data, size);
        write_failed = !written;
        return written;
    });
    if (!copied)
        return std::unexpected(
            ExtractError(std::move(copied.error()), write_failed ? ExtractSide::Destination : ExtractSide::Archive));
    if (auto mode = unix_file_mode(entry); mode && !modes.refused()) {
        if (common::sys::fchmod(out.get(), *mode) != 0) {
            const int code = errno;
            if (!modes.keeps_none(code)) return in_destination(common::Error::from_errno(code));
            modes.note(common::Error::from_errno(code));
        }
    }
    if (auto closed = out.close(); !closed) return in_destination(closed.error());
    return {};
}

// Refuses an archive whose entries would not fit on the destination's file system (measured
// at its nearest existing folder) before anything is written. The extraction stops at the first
// entry it cannot read, so that entry's size and those after it (which nothing bounds) do not
// count: such an archive is refused for that entry, not for the disk.
common::Result<void> check_free_space(const std::vector<CentralEntry>& entries, const fs::path& destination) {
    std::uint64_t needed = 0;
    for (const auto& e : entries) {
        if (!check_readable(e)) break;
        needed += std::min<std::uint64_t>(e.size, UINT64_MAX - needed);
    }
    fs::path probe = destination;
    struct statvfs vfs {};
    while (::statvfs(probe.c_str(), &vfs) != 0) {
        if (errno != ENOENT || !probe.has_relative_path() || probe == probe.parent_path()) return {};
        probe = probe.parent_path();
    }
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Refused as the file system would refuse the first write that does not fit: the cause is
    // the same full disk.
    if (needed > free)
        return std::unexpected(common::Error(
            fmt::format("not enough free space to unpack {}: {} bytes needed, {} bytes free",
                        destination.filename().string(), needed, free),
            ENOSPC));
    return {};
}

// An entry as it will be written: its path inside the destination, kept as text (a path object
// holds each of its components besides: a few hundred bytes more per entry of a large archive).
struct Planned {
    const CentralEntry* entry;
    std::string relative;  // generic form
    bool folder;
};

// The entries in archive order up to the first one refused by its name or its method, and that
// refusal: the entries before it are still written, as they would be one by one. An archive
// whose names cannot all become files and folders side by side is refused as a whole instead
// (`refused`): nothing of it is written.
struct Plan {
    std::vector<Planned> entries;
    common::Result<void> stop;
    common::Result<void> refused;
};

// The longest names the destination's file system takes (measured at its nearest existing
// folder, as the destination itself has often not been made yet).
struct NameLimits {
    std::size_t component = NAME_MAX;
    std::size_t path = PATH_MAX;
};

NameLimits name_limits(const fs::path& destination) {
    NameLimits limits;
    for (fs::path probe = destination;; probe = probe.parent_path()) {
        errno = 0;
        const long longest = ::pathconf(probe.c_str(), _PC_NAME_MAX);
        if (longest > 0) {
            limits.component = static_cast<std::size_t>(longest);
            return limits;
        }
        if (errno != ENOENT || !probe.has_relative_path() || probe == probe.parent_path()) return limits;
    }
}

// The components of a planned path (its generic form: no empty, "." or ".." component).
std::vector<std::string_view> path_parts(std::string_view relative) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < relative.size();) {
        std::size_t end = relative.find('/', at);
        if (end == std::string_view::npos) end = relative.size();
        if (end > at) parts.push_back(relative.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The paths an archive's entries make, as a tree of components, each a file or a folder with the
// name of the entry that made it first. Its size and the work of each entry grow with the names'
// bytes, whatever their depth. Kept flat for the archives of a million entries: a node is a view
// of its component in the planned path (so the Planned given to add() must stay where it is while
// the tree lives) and the table holds node numbers, open addressing under the keyed hash.
class PathTree {
public:
    // How an entry meets one before it: as a file where a folder is (or the reverse), as a
    // second file of one path, or (folding case) under a name that differs only in case.
    enum class Meets { FileAndFolder, FileTwice, InOtherCase };
    struct Meeting {
        Meets how;
        const std::string* first;  // the name of the entry met
    };

    // `fold_case`: letters compared folded, as a file system that folds them (Windows') compares.
    explicit PathTree(bool fold_case) : fold_case_(fold_case) {}

    // Adds `p` (not the destination itself as a file); the first entry it meets, if any.
    std::optional<Meeting> add(const Planned& p) { return add(p.relative, p.folder, p.entry->name); }

    // Adds the path `relative` (which must stay where it is while the tree lives) of the entry
    // named `name`.
    std::optional<Meeting> add(std::string_view relative, bool folder, const std::string& name) {
        std::uint32_t parent = kRoot;
        const std::vector<std::string_view> parts = path_parts(relative);
        for (auto part = parts.begin(); part != parts.end(); ++part) {
            // Every component is a folder but a file entry's last.
            const bool file = !folder && std::next(part) == parts.end();
            const std::uint64_t hash = hash_of(parent, *part);
            std::uint32_t* slot = find_slot(parent, *part, hash);
            if (*slot == kEmpty) {
                *slot = static_cast<std::uint32_t>(nodes_.size());
                nodes_.push_back(Node{*part, &name, hash, parent, file});
                if (nodes_.size() * 2 > slots_.size()) grow();
                parent = static_cast<std::uint32_t>(nodes_.size() - 1);
                continue;
            }
            const Node& met = nodes_[*slot];
            if (met.part != *part) return Meeting{Meets::InOtherCase, met.name};
            if (met.file != file) return Meeting{Meets::FileAndFolder, met.name};
            if (file) return Meeting{Meets::FileTwice, met.name};
            parent = *slot;
        }
        return std::nullopt;
    }

private:
    static constexpr std::uint32_t kRoot = UINT32_MAX;
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    struct Node {
        std::string_view part;
        const std::string* name;
        std::uint64_t hash;
        std::uint32_t parent;
        bool file;
    };

    [[nodiscard]] std::uint64_t hash_of(std::uint32_t parent, std::string_view part) const {
        const std::string key = fold_case_ ? case_folded(part) : std::string(part);
        // The parent's number is no secret, but the component's keyed hash is: names from outside
        // cannot be computed to share a slot.
        return common::keyed_hash(key) ^ (std::uint64_t{parent} * 0x9E3779B97F4A7C15u);
    }
    [[nodiscard]] bool same(std::string_view a, std::string_view b) const {
        if (a == b) return true;
        return fold_case_ && case_folded(a) == case_folded(b);
    }
    // The slot that holds this component of `parent`, or the empty slot where it would go.
    std::uint32_t* find_slot(std::uint32_t parent, std::string_view part, std::uint64_t hash) {
        if (slots_.empty()) slots_.assign(16, kEmpty);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            std::uint32_t& slot = slots_[at];
            if (slot == kEmpty) return &slot;
            const Node& node = nodes_[slot];
            if (node.hash == hash && node.parent == parent && same(node.part, part)) return &slot;
        }
    }
    void grow() {
        std::vector<std::uint32_t> slots(slots_.size() * 2, kEmpty);
        const std::size_t mask = slots.size() - 1;
        for (std::uint32_t n = 0; n < nodes_.size(); ++n) {
            std::size_t at = nodes_[n].hash & mask;
            while (slots[at] != kEmpty) at = (at + 1) & mask;
            slots[at] = n;
        }
        slots_ = std::move(slots);
    }

    bool fold_case_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> slots_;
};

// The refusal of `p` beside what the entries before it in `made` made, or success. Names are
// compared as every reader reads them (zip_names.h): a name another reader renames is added under
// each of its readings, kept in `readings` while the tree lives. A second file of one path is the
// reader's to judge.
common::Result<void> check_landing(const Planned& p, PathTree& made, std::deque<std::string>& readings) {
    const std::string& name = p.entry->name;
    if (!p.folder && p.relative.empty())
        return std::unexpected(other_error(fmt::format("zip entry names no file: '{}'", shown_name(name))));
    std::vector<std::string_view> paths{p.relative};
    if (!read_alike(name)) {
        paths.clear();
        for (std::string& path : TRY(name_readings(*p.entry))) paths.push_back(readings.emplace_back(std::move(path)));
    }
    for (std::string_view path : paths) {
        const auto met = made.add(path, p.folder, name);
        if (!met || met->how == PathTree::Meets::FileTwice) continue;
        // Two readings of one name are that name's.
        if (met->how == PathTree::Meets::InOtherCase && met->first == &name) continue;
        if (met->how == PathTree::Meets::InOtherCase)
            return std::unexpected(other_error(fmt::format("zip entries {} and {} differ only in case, which Windows takes for one name",
                                                           shown_name(*met->first), shown_name(name))));
        return std::unexpected(other_error(fmt::format("zip entries {} and {} make one path a file and a folder",
                                                       shown_name(*met->first), shown_name(name))));
    }
    return {};
}

// The refusal of a name the destination's file system would refuse as too long, or success.
common::Result<void> check_length(const Planned& p, const fs::path& destination, const NameLimits& limits) {
    const std::vector<std::string_view> parts = path_parts(p.relative);
    const bool too_long = destination.native().size() + 1 + p.relative.size() + 1 > limits.path ||
                          std::any_of(parts.begin(), parts.end(),
                                      [&](std::string_view part) { return part.size() > limits.component; });
    if (!too_long) return {};
    return std::unexpected(other_error(fmt::format("zip entry name too long for the disk: {}", shown_name(p.entry->name))));
}

// Everything here is decided from the names alone, before anything is written: a name that
// could only fail on the disk (a file where a folder must go, a file with no name, a name the
// file system cannot hold) is the archive's fault, whatever the system would have answered.
Plan plan_entries(const std::vector<CentralEntry>& entries, const fs::path& destination) {
    Plan plan;
    plan.entries.reserve(entries.size());
    const NameLimits limits = name_limits(destination);
    // Folding case: on Windows, the launcher's home, two names that differ only in case are one.
    PathTree made(true);
    std::deque<std::string> readings;
    for (const CentralEntry& entry : entries) {
        if (auto readable = check_readable(entry); !readable) {
            plan.stop = std::unexpected(readable.error());
            break;
        }
        const std::string& name = entry.name;
        std::optional<fs::path> relative;
        if (name.find('\0') == std::string::npos) relative = enclosed_path(name);
        if (!relative) {
            plan.stop = std::unexpected(other_error(fmt::format("unsafe path in zip: {}", shown_name(name))));
            break;
        }
        // Planned in its place (the room was reserved above, so it never moves): the tree keeps
        // views of its path.
        const Planned& planned = plan.entries.emplace_back(Planned{&entry, relative->generic_string(), names_folder(name)});
        // The length first: it bounds the work of the rest.
        auto fits = check_length(planned, destination, limits);
        if (fits) fits = check_landing(planned, made, readings);
        if (!fits) {
            plan.entries.pop_back();
            plan.refused = std::move(fits);
            break;
        }
    }
    return plan;
}

// Whether the files may be written all at once: each has a target of its own that no entry needs
// as a folder. Otherwise the order decides what lands ("a/../b" after "b" replaces it; a file
// "a" before "a/c" makes "a/c" fail), so the entries must go one by one. Compared with ASCII
// letters folded, as the destination may lie on a file system that folds them.
bool files_independent(const std::vector<Planned>& plan) {
    PathTree made(true);
    return std::none_of(plan.begin(), plan.end(), [&](const Planned& p) { return made.add(p).has_value(); });
}

// Beyond this many, writers mostly wait for the disk and the file system's locks.
constexpr std::size_t kMaxWriters = 8;

// Writes the files on this thread and on helpers from the blocking pool. The result is what one
// by one would give: the error of the first failing file in archive order, every file before it
// written. No file after a failure is started; one already being written may finish.
Written write_files_at_once(int archive, const std::vector<const Planned*>& files, const fs::path& destination,
                            ModesNotKept& modes) {
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::size_t failed_at = SIZE_MAX;
    Written failure;
    const auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= files.size()) return;
            {
                std::lock_guard held(lock);
                if (i > failed_at) return;
            }
            Written written;
            try {
                written = extract_file(archive, *files[i]->entry, destination / files[i]->relative, modes);
            } catch (const std::bad_alloc&) {
                // On a helper nothing could catch it: it becomes this entry's error, the system's
                // shortage as the system words it.
                written = in_destination(common::Error::from_errno(ENOMEM));
            } catch (const std::exception& e) {
                written = in_destination(other_error(e.what()));
            }
            if (!written) {
                std::lock_guard held(lock);
                if (i < failed_at) {
                    failed_at = i;
                    failure = std::move(written);
                }
                return;
            }
        }
    };
    const std::size_t helpers = std::min({files.size(), common::usable_cores(), kMaxWriters}) - (files.empty() ? 0 : 1);
    std::latch finished(static_cast<std::ptrdiff_t>(helpers));
    for (std::size_t h = 0; h < helpers; ++h) {
        // A helper the pool refuses leaves its share to the others and to this thread.
        auto posted = blocking_pool().post([&] {
            struct Done {
                std::latch& latch;
                ~Done() { latch.count_down(); }
            } done{finished};
            work();
        });
        if (!posted) finished.count_down();
    }
    work();
    finished.wait();
    return failure;
}

Written extract_entries(int archive, const Plan& plan, const fs::path& destination, ModesNotKept& modes) {
    // The destination's own path is the data folder's, not a name of the archive.
    std::error_code ec;
    common::make_folders(destination, ec);
    if (ec) return in_destination(io_error(ec));
    // What stopped the plan is the archive's: a name or a method it holds.
    Written stop;
    if (!plan.stop) stop = in_archive(plan.stop.error());
    if (!files_independent(plan.entries)) {
        for (const Planned& p : plan.entries) {
            const fs::path target = destination / p.relative;
            TRY_VOID(make_folders(p.folder ? target : target.parent_path()));
            if (!p.folder) TRY_VOID(extract_file(archive, *p.entry, target, modes));
        }
        return stop;
    }
    // Folders first, in archive order (no file is anyone's folder); then the files at once.
    std::vector<const Planned*> files;
    std::optional<fs::path> made;  // the last folder made: entries of one folder tend to follow each other
    for (const Planned& p : plan.entries) {
        fs::path folder = p.folder ? fs::path(p.relative) : fs::path(p.relative).parent_path();
        if (folder != made) {
            if (auto ok = make_folders(destination / folder); !ok) {
                stop = std::move(ok);
                break;
            }
            made = std::move(folder);
        }
        if (!p.folder) files.push_back(&p);
    }
    TRY_VOID(write_files_at_once(archive, files, destination, modes));
    return stop;
}

}  // namespace

std::expected<Extracted, ExtractError> extract_zip(const fs::path& archive, const fs::path& destination) {
    int fd = common::sys::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return in_archive(common::Error::last_os_error());
    common::Fd owned(fd);
    // Every name, size and byte comes from this one reading of the archive.
    auto entries = read_archive(fd);
    if (!entries) return in_archive(entries.error());
    // The archive's own faults come before the disk's: an archive refused by its names is
    // refused so on any disk.
    const Plan plan = plan_entries(*entries, destination);
    if (!plan.refused) return in_archive(plan.refused.error());
    if (auto room = check_free_space(*entries, destination); !room) return in_destination(room.error());

    // A failed extraction leaves nothing behind: a partial build could fill the disk until the
    // next install, and nobody can use it.
    struct stat before {};
    const bool existed = common::sys::lstat(destination.c_str(), &before) == 0;
    ModesNotKept modes(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
    auto extracted = extract_entries(fd, plan, destination, modes);
    if (!extracted) {
        if (!existed) {
            std::error_code ec;
            common::sys::remove_all(destination, ec);
        }
        return std::unexpected(std::move(extracted.error()));
    }
    return Extracted{modes.first()};
}

ArchiveFiles ArchiveFiles::open(const fs::path& archive) {
    ArchiveFiles files;
    common::Fd fd(common::sys::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return files;
    auto entries = read_archive(fd.get());
    if (!entries) return files;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const std::string& name = (*entries)[i].name;
        if (names_folder(name) || name.find('\0') != std::string::npos) continue;
        if (auto relative = enclosed_path(name)) files.by_path_[relative->generic_string()] = i;
    }
    files.archive_ = std::move(fd);
    files.entries_ = std::move(*entries);
    return files;
}

bool ArchiveFiles::holds_entry(const fs::path& relative, const fs::path& file) const {
    const auto found = by_path_.find(relative.lexically_normal().generic_string());
    if (found == by_path_.end()) return false;
    const CentralEntry& entry = entries_[found->second];
    common::Fd in(common::sys::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!in.valid() || common::sys::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != entry.size)
        return false;
    // The entry's data against the file's bytes, piece by piece; a read error, a CRC mismatch or
    // a difference stops the comparison.
    std::array<char, 64 * 1024> ours{};
    const auto compared = read_entry_data(archive_.get(), entry, ours.size(), [&](const char* data, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = common::sys::read(in.get(), ours.data() + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return common::Result<void>(std::unexpected(other_error("file differs")));
            got += static_cast<std::size_t>(n);
        }
        if (std::memcmp(ours.data(), data, size) != 0)
            return common::Result<void>(std::unexpected(other_error("file differs")));
        return common::Result<void>{};
    });
    char extra = 0;
    return compared && common::sys::read(in.get(), &extra, 1) == 0;
}

}  // namespace launcher::installer
