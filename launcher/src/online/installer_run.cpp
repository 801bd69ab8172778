#include "launcher/src/online/installer_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "launcher/src/practice/process.h"

namespace launcher::online {

common::Result<PrivateInstaller> create_private_installer() {
    std::string folder = (std::filesystem::temp_directory_path() / "tandro-hq-update-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return std::unexpected(common::Error::last_os_error());  // mode 0700
    PrivateInstaller out{folder, std::filesystem::path(folder) / "installer", common::Fd()};
    out.fd = common::Fd(::open(out.program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.fd.valid()) {
        common::Error err = common::Error::last_os_error();
        ::rmdir(folder.c_str());
        return std::unexpected(std::move(err));
    }
    return out;
}

common::Result<void> spawn_installer(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.stdin_mode = Stdio::Null;
    options.session = Session::New;
    // Another thread's child may briefly hold a copy of the write descriptor (until its exec
    // closes it), which makes starting the file fail with ETXTBSY: try again a few times.
    for (int attempt = 0;; ++attempt) {
        auto child = spawn_process(options);
        if (child) return {};  // the installer outlives us; nobody waits for it
        if (child.error().os_code() != ETXTBSY || attempt == 20) return std::unexpected(child.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

common::Result<std::filesystem::path> start_installer(std::span<const std::uint8_t> bytes,
                                                      const std::vector<std::string>& args) {
    PrivateInstaller target = TRY(create_private_installer());
    {
        common::Fd fd = std::move(target.fd);
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        TRY_VOID(common::write_all(fd.get(), view));
        if (::fsync(fd.get()) != 0) return std::unexpected(common::Error::last_os_error());
    }
    TRY_VOID(spawn_installer(target.program, args));
    return target.program;
}

}  // namespace launcher::online
