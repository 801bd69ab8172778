/*
 * Turns each archive failure into the one line of text that reaches the log. `Display` has one
 * call operator per alternative of the error variant, and `ArchiveError::display` hands the stored
 * variant to `std::visit`, which calls the operator for whichever alternative is held. Offsets
 * formatted with `{:x}` come out in lowercase hexadecimal without leading zeros; sizes and counts
 * come out in decimal. A new alternative in the variant needs its own operator here, or the visit
 * does not compile.
 */
#include "hsd/archive_error.h"

#include <fmt/format.h>

namespace hsd {
namespace {

using namespace archive_error;

struct Display {
    std::string operator()(const Truncated& e) const {
        return fmt::format("archive is truncated: needed {} bytes, have {}", e.needed, e.have);
    }
    // `header` is the file's size word and `actual` the buffer's full length; a 72-byte file whose
    // word says 64 reads "header says the file is 64 bytes but it is 72".
    std::string operator()(const SizeMismatch& e) const {
        return fmt::format("header says the file is {} bytes but it is {}", e.header, e.actual);
    }
    std::string operator()(const PointerOutOfRange& e) const {
        // Both values are data offsets, so they are printed in hexadecimal.
        return fmt::format("pointer at data offset 0x{:x} targets 0x{:x}, outside the data section", e.field, e.target);
    }
    std::string operator()(const RootOutOfRange& e) const {
        return fmt::format("root {} targets 0x{:x}, outside the data section", e.name, e.offset);
    }
    std::string operator()(const Straddle& e) const {
        return fmt::format("field at data offset 0x{:x} straddles a struct boundary", e.offset);
    }
    std::string operator()(const MalformedChain& e) const {
        return fmt::format("external reference {} has a malformed chain at data offset 0x{:x}", e.name, e.offset);
    }
    std::string operator()(const NoLocations& e) const {
        return fmt::format("external reference {} has no locations", e.name);
    }
    std::string operator()(const MalformedLink& e) const {
        return fmt::format("malformed link symbol {}: {}", e.symbol, e.reason);
    }
    std::string operator()(const DiscRead& e) const {
        return fmt::format("could not read disc file {}: {}", e.file, e.reason);
    }
    std::string operator()(const NoStructAt& e) const {
        return fmt::format("disc file {} has no struct starting at file offset 0x{:x}", e.file, e.offset);
    }
    std::string operator()(const Unresolved& e) const {
        return fmt::format("link {} does not resolve in the disc file: {}", e.symbol, e.reason);
    }
    std::string operator()(const HashMismatch& e) const {
        return fmt::format("linked asset {} does not match its recorded hash (expected {}, found {})", e.symbol,
                           e.expected, e.found);
    }
    std::string operator()(const TooLarge& e) const {
        return fmt::format("the archive would be {} bytes, more than its 32-bit size fields can hold", e.size);
    }
    // The byte figure is derived: the limit times kBytesPerWorkUnit (32), so a limit of 1000 also
    // reports 32000 bytes.
    std::string operator()(const WorkLimit& e) const {
        return fmt::format("resolving the links would visit more than {} structs and pointers (or copy and hash more "
                           "than {} bytes)",
                           e.limit, e.limit * kBytesPerWorkUnit);
    }
    std::string operator()(const NamesTooLong& e) const {
        return fmt::format("the root and reference names would take {} bytes, far more than the string table holds",
                           e.bytes);
    }
};

}  // namespace

std::string ArchiveError::display() const { return std::visit(Display{}, variant_); }

}  // namespace hsd
