#pragma once
// Why an installation or a launcher update failed, as the page words it for the player. The cause
// travels beside the failure's display text (which stays what the log and the page's small print
// show); the page never reads the cause out of the text.
//
// The cause comes from what failed, not from its words nor from the step it failed in. What an
// install reads from (an archive, the bundle's description) that cannot be read or is refused is
// that source's damage, whatever the system said. An operating-system error on the launcher's
// own side (writing, renaming, removing in its folders, saving its settings) keeps the cause the
// system names (a full disk, no access) and is a disk fault otherwise: never the source's damage
// and never the network. A file of its own that it only reads (the emulator's settings) that the
// system cannot read is a read fault. A resource of the system that ran short (open files,
// memory) is that on either side: no source is damaged by it and no disk failed. Anything else is
// named by the step that refused (a download that does not get through is the network's). A
// program the launcher starts (Pelko's interpreter, the emulator, an update's installer) that
// cannot be started is that, whatever else the system said: its file is no disk the launcher
// writes to; a system short of what a new process needs is short of it there too.

#include <exception>
#include <expected>
#include <filesystem>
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
    DiskFault,        // the system failed another way on the launcher's own side (an I/O error, ...)
    StartFailed,      // a program the launcher starts could not be started
    SystemLimit,      // the system ran short of a resource: open files (EMFILE, ENFILE), memory, processes or threads (EAGAIN)
    ReadFault,        // a file of the launcher's own could not be read (an I/O error, ...)
};

// The code the page gets: "noSpace", "noAccess", "damagedBundle", "damagedDownload", "network",
// "badSignature", "diskFault", "startFailed", "systemLimit", "readFault"; empty for None.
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
    // The small print beside the failure (see CausedRefusal), or empty.
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] Failure with_detail(std::string detail) && {
        detail_ = std::move(detail);
        return std::move(*this);
    }
    // The failure of what `subject` names (a program that could not be started): the small print
    // and the log say "<subject>: <text>"; the text stays the system's, which the page words.
    [[nodiscard]] Failure of(const std::string& subject) && {
        subject_ = subject;
        detail_ = logged();
        return std::move(*this);
    }
    // The text as a log line gives it: the subject first, when there is one.
    [[nodiscard]] std::string logged() const { return subject_.empty() ? text_ : subject_ + ": " + text_; }

private:
    std::string text_;
    FailureCause cause_ = FailureCause::None;
    std::string detail_;
    std::string subject_;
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

// A failure on the launcher's own side: an operating-system error by its code (a disk fault when
// the system names no cause), a refusal without a system code as `refusal`.
[[nodiscard]] inline Failure own_side_failure(const common::Error& error, FailureCause refusal = FailureCause::None) {
    return Failure(error, refusal, FailureCause::DiskFault);
}

// `result` of a step on the launcher's own side, with its error as `own_side_failure`.
template <class T>
[[nodiscard]] Caused<T> on_own_side(common::Result<T> result, FailureCause refusal = FailureCause::None) {
    return with_cause(std::move(result), refusal, FailureCause::DiskFault);
}

// A failure reading the source an install unpacks from: the source's damage (`damaged`), unless
// the system ran short of a resource while reading it.
[[nodiscard]] Failure source_failure(const common::Error& error, FailureCause damaged);

// A failure reading a file the launcher only reads (its own, or the player's disc image): a read
// fault for any operating-system error (no access to read is no want of room or of access to the
// data folder), a resource that ran short as that, no cause for anything else (what the file
// says).
[[nodiscard]] Failure read_failure(const common::Error& error);

// Which of the two failed on a file of the launcher's own.
enum class FileStep { Read, Write };

// A failed read or write of a file of the launcher's own (launcher.json, the emulator's ini files,
// an install's records). The system's text names no file, so the file is named twice: in an ERROR
// line "<context>: <file>: <text>", and as "<file>: <text>" in the small print beside the failure.
// A read is worded as `read_failure`; a write keeps the causes of the launcher's own side (a full
// disk, no access, a disk fault).
[[nodiscard]] Failure own_file_failure(std::string_view context, FileStep step, const std::filesystem::path& path,
                                       const common::Error& error);

// A task the blocking pool refused (run_blocking's TaskRefused): a thread the system refused is its
// shortage (processes or memory); the pool's own refusal, a full pool, has no cause.
[[nodiscard]] inline Failure refused_task_failure(const common::Error& refusal) {
    return Failure(refusal, FailureCause::None);
}

// What a task answers that ended by the exception `thrown`: a task the blocking pool refused as
// `refused_task_failure`; memory the system did not give (std::bad_alloc) as its shortage, worded
// as the system words ENOMEM; anything else with no cause, worded `otherwise` (the exception's own
// text when empty). An exception that is no std::exception goes on.
[[nodiscard]] Failure thrown_failure(std::exception_ptr thrown, std::string_view otherwise = {});

// A program that could not be started, with the system's text: a start failed, unless the system
// ran short of what a new process needs (memory, open files for its pipes, or processes: EAGAIN
// is fork's answer at the user's process limit).
[[nodiscard]] Failure start_failure(const common::Error& error);

}  // namespace launcher::installer

namespace launcher {

struct CausedRefusal;

// The failure as a command's rejection: its text, and its cause code beside it.
[[nodiscard]] CausedRefusal caused_refusal(const installer::Failure& failure);

}  // namespace launcher
