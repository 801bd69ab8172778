#include "launcher/src/install/failure_cause.h"

#include <cerrno>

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
    }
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
        default:
            return FailureCause::None;
    }
}

Failure::Failure(const common::Error& error, FailureCause refusal, FailureCause unnamed_os) : text_(error.text()) {
    if (error.os_code() == 0) {
        cause_ = refusal;
        return;
    }
    const FailureCause named = os_error_cause(error.os_code());
    cause_ = named != FailureCause::None ? named : unnamed_os;
}

}  // namespace launcher::installer

namespace launcher {

CausedRefusal caused_refusal(const installer::Failure& failure) {
    return CausedRefusal(failure.text(), std::string(installer::cause_code(failure.cause())));
}

}  // namespace launcher
