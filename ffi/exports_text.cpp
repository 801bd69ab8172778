// Giving texts back to the library.
#include "ffi/boundary.h"
#include "ffi/bridge.h"
#include "ffi/glisso_extensions.h"

extern "C" GLSRX_API void glsrx_mm_free_string(char* text) noexcept {
    ffi::guarded([&] { ffi::free_text_out(text); });
}

// One function under two names: texts of every family go back through either.
extern "C" GLSRX_API void glsrx_user_direct_codes_free_code(char* text) noexcept
    __attribute__((alias("glsrx_mm_free_string")));
