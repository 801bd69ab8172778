// libFuzzer target: arbitrary bytes as the callback's request head, through the real handler on
// a socket pair. The answer must be empty or one of the three fixed answers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/src/online/callback_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher::online;
    if (size > 16384) return 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    if (::send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    ::shutdown(sv[1], SHUT_WR);
    CodeQueue queue;
    handle_login_callback(common::Fd(sv[0]), "state", queue.sender(), CallbackLimits{std::chrono::milliseconds(50)});
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(sv[1]);
    if (!answer.empty() && answer != callback_response(CallbackStatus::Ok) &&
        answer != callback_response(CallbackStatus::BadRequest) && answer != callback_response(CallbackStatus::NotFound))
        std::abort();
    if (answer == callback_response(CallbackStatus::Ok) && !queue.try_take()) std::abort();
    return 0;
}
