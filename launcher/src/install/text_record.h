#pragma once
// Reading the small JSON records of the installation (bundle.json, the latest-build answer):
// every field a required text, given either as an object (keys in any order, other keys
// skipped whatever their value, each field at most once) or as an array of exactly the fields'
// count of texts in field order. Read through the project's strict JSON reader.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace launcher::installer {

// The field values in the order of `fields`, or an error whose text is the reader's message.
// `what` names the record in messages ("struct Bundle").
[[nodiscard]] common::Result<std::vector<std::string>> read_text_record(std::string_view bytes, std::string_view what,
                                                                        std::span<const std::string_view> fields);

}  // namespace launcher::installer
