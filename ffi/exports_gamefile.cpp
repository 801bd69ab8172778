// Game files: link symbols resolved from other files of the disc image.
#include "ffi/boundary.h"
#include "ffi/bridge.h"
#include "ffi/game_file.h"
#include "ffi/glisso_extensions.h"

// The file name must be UTF-8 or the process ends. data, len, reader_ctx and reader go unchanged
// to resolve_game_file.
extern "C" GLSRX_API GameFileResult glsrx_gamefile_resolve(const char* file_name, const uint8_t* data, size_t len,
                                                           void* reader_ctx, GlsrxDiscReader reader) noexcept {
    return ffi::guarded([&] {
        const std::string name = ffi::bridge_c_string(file_name, "glsrx_gamefile_resolve", "file_name");
        return ffi::resolve_game_file(name, data, len, reader_ctx, reader);
    });
}

// Every result from glsrx_gamefile_resolve is handed back here to be released by free_game_file.
extern "C" GLSRX_API void glsrx_gamefile_free(GameFileResult result) noexcept {
    ffi::guarded([&] { ffi::free_game_file(result); });
}
