#pragma once
// Test pages for the shell: an AssetSource over a folder of files (no compression), with the
// script hash sources given by the test.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/shell/assets.h"

namespace testing_shell {

inline std::filesystem::path pages_dir() { return std::filesystem::path(GLISSO_SOURCE_DIR) / "testing/shell/pages"; }

class DirAssets final : public shell::AssetSource {
public:
    explicit DirAssets(std::filesystem::path root, std::vector<std::string> hashes = {})
        : root_(std::move(root)), hashes_(std::move(hashes)) {}

    std::optional<std::string> get(std::string_view path) const override {
        if (!path.starts_with('/') || path.find("..") != std::string_view::npos) return std::nullopt;
        const auto file = root_ / std::filesystem::path(path.substr(1));
        if (!std::filesystem::is_regular_file(file)) return std::nullopt;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    std::vector<std::string> script_hashes(std::string_view) const override { return hashes_; }

private:
    std::filesystem::path root_;
    std::vector<std::string> hashes_;
};

}  // namespace testing_shell
