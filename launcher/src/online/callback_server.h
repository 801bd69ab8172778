#pragma once
// The sign-in's callback responder: for each connection that the sign-in's loopback listener
// accepts, read one HTTP request head, check the path and the state, hand the code to the
// waiting sign-in and answer with a small bilingual page. Nothing is logged (the target carries
// the code) and nothing is reported back but the code.
//
// Threads: handle_login_callback blocks its caller for at most the head time limit plus the
// answer's write. start_login_callback runs it on a detached thread of its own, holding only
// copies of what it needs, so a handler may outlive the sign-in that started it.

#include <chrono>
#include <cstddef>
#include <string>

#include "launcher/src/online/code_queue.h"
#include "common/fd.h"

namespace launcher::online {

struct CallbackLimits {
    std::chrono::milliseconds head_timeout{10'000};  // from the handler's start
};

// The head may be this long in total (exactly this many bytes is accepted).
inline constexpr std::size_t callback_head_limit = 8192;
// Handlers running at once, process-wide. A connection beyond this is closed unanswered, so a
// flood of idle connections cannot pile up threads.
inline constexpr int callback_connection_cap = 32;

enum class CallbackStatus { Ok, BadRequest, NotFound };

// The whole HTTP answer for a status, headers and body.
[[nodiscard]] std::string callback_response(CallbackStatus status);

// Serves one connection on the calling thread.
void handle_login_callback(common::Fd connection, const std::string& expected_state, const CodeQueue::Sender& codes,
                           CallbackLimits limits = {});

// Starts handle_login_callback on a detached thread; false (connection closed) when the cap
// is reached or no thread can be started.
bool start_login_callback(common::Fd connection, std::string expected_state, CodeQueue::Sender codes,
                          CallbackLimits limits = {});

// Handlers running now (for tests of the cap).
[[nodiscard]] int running_callback_handlers();

}  // namespace launcher::online
