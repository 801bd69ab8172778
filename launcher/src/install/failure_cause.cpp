/*
 * Turns errors and thrown exceptions into Failure values that carry a cause, and turns a cause
 * into the code the page gets. os_error_cause is the one table of system codes: Failure's
 * constructor keeps any cause it names, while the source, read and start helpers keep only its
 * SystemLimit and otherwise choose their own cause. caused_refusal then hands a Failure's text,
 * code and detail to a command's rejection.
 */
#include "launcher/src/install/failure_cause.h"

#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "launcher/src/app/log.h"
#include "launcher/src/app/runtime.h"

#include "launcher/src/commands/command_bodies.h"

namespace launcher::installer {

std::string_view cause_code(FailureCause cause) {
    switch (cause) {
        case FailureCause::None: return "";
        case FailureCause::NoSpace: return "noSpace";
        case FailureCause::NoAccess: return "noAccess";
        case FailureCause::DamagedBundle: return "damagedBundle";
        case FailureCause::DamagedDownload: return "damagedDownload";
        case FailureCause::Network: return "network";
        case FailureCause::BadSignature: return "badSignature";
        case FailureCause::DiskFault: return "diskFault";
        case FailureCause::StartFailed: return "startFailed";
        case FailureCause::SystemLimit: return "systemLimit";
        case FailureCause::ReadFault: return "readFault";
    }
    // An enum value outside the listed enumerators matches no case and gets the same empty code as
    // None.
    return "";
}

FailureCause os_error_cause(int os_code) {
    switch (os_code) {
        case ENOSPC:
        case EDQUOT:
            return FailureCause::NoSpace;
        case EACCES:
        case EPERM:
        case EROFS:
            return FailureCause::NoAccess;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        // A resource the system had none of for now: fork's and thread creation's answer at the
        // process limit, a lock or buffer it could not give at once.
        case EAGAIN:
            return FailureCause::SystemLimit;
        default:
            return FailureCause::None;
    }
}

Failure::Failure(const common::Error& error, FailureCause refusal, FailureCause unnamed_os) : text_(error.text()) {
    // Code 0 means the step refused by itself rather than the system failing. Example: ENOSPC
    // names NoSpace, while EIO names nothing and becomes `unnamed_os` (DiskFault through
    // own_side_failure).
    if (error.os_code() == 0) {
        cause_ = refusal;
        return;
    }
    const FailureCause named = os_error_cause(error.os_code());
    cause_ = named != FailureCause::None ? named : unnamed_os;
}

Failure source_failure(const common::Error& error, FailureCause damaged) {
    // Only a shortage overrides the source's damage: EACCES on opening an archive still gives
    // `damaged`, not NoAccess.
    const bool short_of = os_error_cause(error.os_code()) == FailureCause::SystemLimit;
    return Failure(error.text(), short_of ? FailureCause::SystemLimit : damaged);
}

Failure read_failure(const common::Error& error) {
    // With no system code, what was refused is the file's contents, so no cause is given.
    if (error.os_code() == 0) return Failure(error.text(), FailureCause::None);
    const bool short_of = os_error_cause(error.os_code()) == FailureCause::SystemLimit;
    return Failure(error.text(), short_of ? FailureCause::SystemLimit : FailureCause::ReadFault);
}

Failure own_file_failure(std::string_view context, FileStep step, const std::filesystem::path& path,
                         const common::Error& error) {
    const std::string named = fmt::format("{}: {}", path.string(), error.text());
    log_line(LogLevel::Error, fmt::format("{}: {}", context, named));
    // A read turns EACCES into ReadFault; a write turns it into NoAccess and EIO into DiskFault.
    Failure failure = step == FileStep::Read ? read_failure(error) : own_side_failure(error);
    return std::move(failure).with_detail(named);
}

Failure start_failure(const common::Error& error) {
    const bool short_of = os_error_cause(error.os_code()) == FailureCause::SystemLimit;
    return Failure(error.text(), short_of ? FailureCause::SystemLimit : FailureCause::StartFailed);
}

Failure thrown_failure(std::exception_ptr thrown, std::string_view otherwise) {
    try {
        // bad_alloc is caught ahead of std::exception, so std::bad_array_new_length, which derives
        // from it, is also a shortage. Anything that is not a std::exception leaves this function
        // uncaught.
        std::rethrow_exception(thrown);
    } catch (const TaskRefused& refused) {
        return refused_task_failure(refused.error());
    } catch (const std::bad_alloc&) {
        // The text is built from ENOMEM so that it reads as the system's own words for that code.
        return Failure(common::Error::from_errno(ENOMEM), FailureCause::SystemLimit);
    } catch (const std::exception& failure) {
        return Failure(otherwise.empty() ? std::string(failure.what()) : std::string(otherwise), FailureCause::None);
    }
}

}  // namespace launcher::installer

namespace launcher {

CausedRefusal caused_refusal(const installer::Failure& failure) {
    return CausedRefusal(failure.text(), std::string(installer::cause_code(failure.cause())), failure.detail());
}

}  // namespace launcher
