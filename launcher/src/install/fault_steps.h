#pragma once
// Test-only FsSteps that count every step and fail the chosen ones with EIO, so that a test can
// make any rename, move or removal of an install fail and look at what is left.

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "launcher/src/install/fs_steps.h"

namespace launcher::installer::testing {

class FaultSteps : public FsSteps {
public:
    std::set<int> fail_at;  // 1-based step numbers that fail
    // Also fails every step for which this says so (given "op from to").
    std::function<bool(const std::string& step)> fail_if;
    int calls = 0;
    std::vector<std::string> steps;  // "op from [to]" of every step, in order
    int failures = 0;

    common::Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        TRY_VOID(count("rename_no_replace " + from.string() + " " + to.string()));
        return FsSteps::rename_no_replace(from, to);
    }
    common::Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        TRY_VOID(count("rename_replace " + from.string() + " " + to.string()));
        return FsSteps::rename_replace(from, to);
    }
    common::Result<void> remove_tree(const std::filesystem::path& path) override {
        TRY_VOID(count("remove_tree " + path.string()));
        return FsSteps::remove_tree(path);
    }
    common::Result<void> create_folders(const std::filesystem::path& path) override {
        TRY_VOID(count("create_folders " + path.string()));
        return FsSteps::create_folders(path);
    }
    common::Result<void> create_empty_file(const std::filesystem::path& path) override {
        TRY_VOID(count("create_empty_file " + path.string()));
        return FsSteps::create_empty_file(path);
    }
    common::Result<void> sync_disk(const std::filesystem::path& folder) override {
        TRY_VOID(count("sync_disk " + folder.string()));
        return FsSteps::sync_disk(folder);
    }

private:
    common::Result<void> count(std::string step) {
        ++calls;
        bool fail = fail_at.contains(calls) || (fail_if && fail_if(step));
        steps.push_back(std::move(step));
        if (!fail) return {};
        ++failures;
        return std::unexpected(common::Error::from_errno(EIO));
    }
};

}  // namespace launcher::installer::testing
