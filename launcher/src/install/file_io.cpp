#include "launcher/src/install/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace launcher::installer {

common::Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::Error::last_os_error());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

common::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(common::Error::last_os_error());
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            common::Error err = common::Error::last_os_error();
            ::close(fd);
            return std::unexpected(std::move(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace launcher::installer
