// The logging exports: the emulator's log function and its log types.
#include "dolphin/logger.h"
#include "ffi/boundary.h"
#include "ffi/glisso_extensions.h"

extern "C" GLSRX_API void glsrx_logging_init(GlsrxHostLogFn host_log_fn) noexcept {
    ffi::guarded([&] { dolphin_logger::init(host_log_fn); });
}

// kind reaches the logger as a raw C pointer, without the UTF-8 bridge that other exports apply to
// their texts. is_enabled and level pass unchanged.
extern "C" GLSRX_API void glsrx_logging_register_container(const char* kind, int32_t log_type, uint8_t is_enabled,
                                                           int32_t level) noexcept {
    ffi::guarded([&] { dolphin_logger::register_container(kind, log_type, is_enabled, level); });
}

// Like registration, but with no log_type argument.
extern "C" GLSRX_API void glsrx_logging_update_container(const char* kind, uint8_t is_enabled, int32_t level) noexcept {
    ffi::guarded([&] { dolphin_logger::update_container(kind, is_enabled, level); });
}

// Any exception from the logger ends the process at the boundary, as in the other logging exports.
extern "C" GLSRX_API void glsrx_mainline_logging_update_log_level(int32_t level) noexcept {
    ffi::guarded([&] { dolphin_logger::mainline_update_log_level(level); });
}
