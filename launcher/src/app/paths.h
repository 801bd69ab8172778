#pragma once
// Paths in the launcher's data folder that several parts share. Pure joins: nothing is touched.

#include <filesystem>

#include "common/error.h"

namespace launcher {

// dolphin/Glisso_Dolphin.exe
[[nodiscard]] std::filesystem::path dolphin_exe_path(const std::filesystem::path& app_dir);
// pelko/python/python.exe
[[nodiscard]] std::filesystem::path pelko_python_path(const std::filesystem::path& app_dir);
// dolphin/User/Glisso/user.json
[[nodiscard]] std::filesystem::path user_json_path(const std::filesystem::path& app_dir);

// True for an existing regular file (links followed); anything else, errors included, is false.
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);

enum class FileKind { Absent, Regular, Other };

// What `path` names, links followed: Absent when nothing is there (ENOENT, ENOTDIR). When the
// system could not tell (no search permission on a folder, a link loop, an I/O error, too many
// open files), its error: the player must learn that it was no missing file.
[[nodiscard]] common::Result<FileKind> file_kind(const std::filesystem::path& path);

}  // namespace launcher
