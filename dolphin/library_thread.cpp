#include "dolphin/library_thread.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "common/fatal.h"

namespace dolphin_logger {
namespace {

thread_local std::string t_thread_name;

void run_guarded(std::string name, const std::function<void()>& body) noexcept {
    t_thread_name = std::move(name);
    const std::string os_name = t_thread_name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
    try {
        try {
            body();
        } catch (const common::Panic&) {
            throw;
        } catch (...) {
            // An exception nobody expected is a fatal error of this thread as well.
            common::fatal("unexpected exception escaped a library thread");
        }
    } catch (const common::Panic&) {
        // Reported by the panic hook already; the thread ends here, the process goes on.
    } catch (...) {
    }
}

}  // namespace

common::Result<std::thread> spawn_library_thread(std::string name, std::function<void()> body) {
    try {
        const std::string os_name = name.substr(0, 15);
        std::thread thread(
            [name = std::move(name), body = std::move(body)]() mutable noexcept { run_guarded(std::move(name), body); });
        // Named from here as well: until the thread names itself it shows its creator's name, and
        // whoever looks after this call returns must see its own.
        pthread_setname_np(thread.native_handle(), os_name.c_str());
        return thread;
    } catch (const std::system_error& e) {
        return std::unexpected(common::Error::from_errno(e.code().value()));
    }
}

const std::string& current_thread_name() noexcept { return t_thread_name; }

}  // namespace dolphin_logger
