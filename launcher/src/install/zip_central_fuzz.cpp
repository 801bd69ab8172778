// libFuzzer target: an archive's central directory and local headers read from arbitrary bytes.
// The directory never claims more entries than its bytes can hold, and checking the entries
// (local headers anywhere, or nowhere) never reads past the end or crashes.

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
    auto entries = launcher::installer::read_central_directory(fd);
    if (!entries) return 0;
    if (entries->size() > size / 46) std::abort();  // each entry takes 46 bytes of the directory at least
    (void)launcher::installer::check_entries(fd, *entries);
    return 0;
}
