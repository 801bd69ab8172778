#pragma once
// Small file helpers of the installation, with errors in the launcher's display form.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/error.h"

namespace launcher::installer {

// "<strerror> (os error N)" for an operating-system code; the category's text otherwise.
[[nodiscard]] inline common::Error io_error(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return common::Error::from_errno(ec.value());
    return common::Error(ec.message());
}

// An error of kind "other": a text of our own, no operating-system code.
[[nodiscard]] inline common::Error other_error(std::string text) { return common::Error(std::move(text)); }

// Writes all bytes to `fd`, retrying interrupted and short writes.
[[nodiscard]] common::Result<void> write_all(int fd, const char* data, std::size_t size);

}  // namespace launcher::installer
