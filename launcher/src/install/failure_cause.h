#pragma once
// Why an installation or a launcher update failed, as the page words it for the player. The cause
// travels beside the failure's display text (which stays what the log and the page's small print
// show); the page never reads the cause out of the text.
//
// The cause comes from the kind of failure, not from its words: an operating-system error by its
// code, anything else by the step that refused (the unpacking refuses a damaged archive, a
// download that does not get through is the network's). A new refusal of a step falls into that
// step's cause without a change here.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace launcher::installer {

enum class FailureCause {
    None,             // no cause of its own: a failure code ("busy", ...) or anything else
    NoSpace,          // the disk is full (or the user's quota)
    NoAccess,         // the launcher may not write where it installs
    DamagedBundle,    // the practice bundle beside the launcher is damaged or unreadable
    DamagedDownload,  // the downloaded file is damaged
    Network,          // the download did not get through
    BadSignature,     // the launcher update's signature does not verify
};

// The code the page gets: "noSpace", "noAccess", "damagedBundle", "damagedDownload", "network",
// "badSignature"; empty for None.
[[nodiscard]] std::string_view cause_code(FailureCause cause);

// The cause an operating-system error code names, or None.
[[nodiscard]] FailureCause os_error_cause(int os_code);

// A failure with its cause.
class Failure {
public:
    Failure(std::string text, FailureCause cause) : text_(std::move(text)), cause_(cause) {}
    // An error of a step: its operating-system code decides when it names a cause; any other
    // operating-system error is `unnamed_os`, and the step's own refusals (no system code) are
    // `refusal`.
    Failure(const common::Error& error, FailureCause refusal, FailureCause unnamed_os = FailureCause::None);

    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] FailureCause cause() const { return cause_; }

private:
    std::string text_;
    FailureCause cause_ = FailureCause::None;
};

// The result of a step, with its failure's cause.
template <class T = void>
using Caused = std::expected<T, Failure>;

// `result` with its error as a Failure (see there).
template <class T>
[[nodiscard]] Caused<T> with_cause(common::Result<T> result, FailureCause refusal,
                                   FailureCause unnamed_os = FailureCause::None) {
    if (!result) return std::unexpected(Failure(result.error(), refusal, unnamed_os));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace launcher::installer
