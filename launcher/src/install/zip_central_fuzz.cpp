// libFuzzer target: an archive read from arbitrary bytes, its end records, central directory and
// local headers. Reading never reads past the end or crashes; an archive that reads well never
// claims more entries than its bytes can hold, nor more bytes to unpack than its own bytes can give,
// and its entries' compressed bytes, lying one after another, never add up to more than the file.
// No name it keeps is longer than a file system takes, and each shows in a short text.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "launcher/src/install/zip_central.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("zip", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    auto entries = launcher::installer::read_archive(fd);
    if (!entries) return 0;
    if (entries->size() > size / 46) std::abort();  // each entry takes 46 bytes of the directory at least
    // Entries' data never overlap, and deflate gives at most 1,032 bytes of each.
    std::uint64_t unpacked = 0, compressed = 0;
    for (const auto& entry : *entries) {
        if (entry.name.size() > launcher::installer::kLongestName) std::abort();
        if (launcher::installer::shown_name(entry.name).size() > 4 * 120 + 3) std::abort();  // \xNN for each byte at worst
        compressed += entry.compressed_size;
        if (launcher::installer::check_readable(entry)) unpacked += entry.size;
    }
    if (unpacked > std::uint64_t{1032} * size || compressed > size) std::abort();
    return 0;
}
