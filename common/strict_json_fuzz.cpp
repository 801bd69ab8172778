// libFuzzer target: the strict JSON reader on arbitrary bytes. Whatever it accepts must print and
// read back to the same value, and the record reader must accept it as the same value; nothing
// may crash, hang or recurse without bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto record_value = common::json::parse_record(bytes);
    if (record_value && record_value->is_object()) {
        auto record = common::json::RecordReader::of(*record_value);
        if (!record) std::abort();
        (void)record->optional_string({"language"});
        (void)record->optional_integer<std::uint8_t>({"n", "m"});
    }
    auto value = common::json::parse_strict(bytes);
    if (!value) {
        if (value.error().text().empty()) std::abort();
        return 0;
    }
    if (!record_value || record_value->dump() != value->dump()) std::abort();
    const std::string printed = value->dump();
    auto again = common::json::parse_strict(printed);
    if (!again || again->dump() != printed) std::abort();
    if (value->is_object()) {
        auto record = common::json::RecordReader::of(*value);
        if (!record) std::abort();
        (void)record->optional_string({"uid", "user_id"});
        (void)record->optional_integer<std::int32_t>({"n"});
    }
    return 0;
}
