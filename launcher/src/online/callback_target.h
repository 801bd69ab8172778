#pragma once
// The request target of the sign-in callback, read the way a browser's URL parser reads
// "http://127.0.0.1" followed by the target (WHATWG URL): the path normalised (dot segments,
// also percent-encoded ones, resolved; a backslash is a slash; characters outside the path set
// percent-encoded), and the query decoded as application/x-www-form-urlencoded. Pure, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace launcher::online {

struct CallbackTarget {
    std::string pathname;              // serialised path, e.g. "/callback"
    std::optional<std::string> state;  // value of the last pair named "state"
    std::optional<std::string> code;   // value of the last pair named "code"
};

// `target` must begin with "/" (an origin-form request target) and be valid UTF-8.
[[nodiscard]] CallbackTarget parse_callback_target(std::string_view target);

}  // namespace launcher::online
