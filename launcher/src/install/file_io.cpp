/*
 * Writes a whole buffer to a descriptor, looping until every byte is out, retrying interrupted
 * writes and returning any other failure as the system's error.
 */
#include "launcher/src/install/file_io.h"
#include "common/sys.h"

#include <unistd.h>

#include <cerrno>

namespace launcher::installer {

common::Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = common::sys::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::Error::last_os_error());
        }
        // A short write moves on by what was written: 10 of 25 bytes leaves 15 for the next call.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace launcher::installer
