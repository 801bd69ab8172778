#pragma once
// The sign-in's callback responder: for each connection that the sign-in's loopback listener
// accepts, read one HTTP request head, check the path and the state, hand the code to the
// waiting sign-in and answer with a small bilingual page. Nothing is logged (the target carries
// the code) and nothing is reported back but the code.
//
// Threads: handle_login_callback blocks its caller for at most the head time limit plus the
// answer's write. start_login_callback hands the connection to the process's one callback
// thread, which serves every connection at once by polling them, holding only copies of what
// each needs, so a connection may outlive the sign-in that started it.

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
// Connections held at once, process-wide. Beyond this the oldest is closed unanswered, so a
// flood cannot run the process out of descriptors; a browser's callback, which sends its head
// at once, is answered long before it is the oldest.
inline constexpr int callback_connection_cap = 512;

enum class CallbackStatus { Ok, BadRequest, NotFound };

// The whole HTTP answer for a status, headers and body.
[[nodiscard]] std::string callback_response(CallbackStatus status);

// Serves one connection on the calling thread.
void handle_login_callback(common::Fd connection, const std::string& expected_state, const CodeQueue::Sender& codes,
                           CallbackLimits limits = {});

// Serves the connection on the callback thread (started when none runs); false (connection
// closed) when the connection or the thread cannot be set up.
bool start_login_callback(common::Fd connection, std::string expected_state, CodeQueue::Sender codes,
                          CallbackLimits limits = {});

// Connections held now (for tests of the cap).
[[nodiscard]] int running_callback_handlers();

}  // namespace launcher::online
