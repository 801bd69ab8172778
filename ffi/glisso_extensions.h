/* The exported interface of glisso_extensions, the library the emulator loads.
 *
 * Conventions of every export:
 *  - Texts passed in are NUL-terminated UTF-8, never null unless an export says so; the library
 *    copies them during the call and keeps no pointer to the caller's memory. A text that is not
 *    UTF-8 is a fatal error: the library logs the cause and ends the process.
 *  - Texts handed out belong to the caller until given back, unchanged, to glsrx_mm_free_string
 *    (also named glsrx_user_direct_codes_free_code), which accepts null. Memory the library hands
 *    out is never released by the caller's allocator.
 *  - Flag bytes are uint8_t; where an export compares a flag with 1, only 1 counts as true.
 *  - The device handle is returned by glsrx_exi_device_create and is not checked: pass only a live
 *    handle, and none after glsrx_exi_device_destroy.
 *  - Nothing unwinds across this interface; a fatal error inside an export aborts the process.
 *  - Any thread may call any export. The library calls the log function and the on-screen-message
 *    function from its own threads as well; texts it passes to them are valid only during the call.
 *  - Order of start-up: glsrx_logging_init, glsrx_logging_register_container for each log type,
 *    then glsrx_exi_device_create.
 */
#ifndef GLISSO_EXTENSIONS_H
#define GLISSO_EXTENSIONS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define GLSRX_NOEXCEPT noexcept
#else
#define GLSRX_NOEXCEPT
#endif

#if defined(GLSRX_BUILDING_LIBRARY)
#define GLSRX_API __attribute__((visibility("default")))
#else
#define GLSRX_API
#endif

/* The emulator's log function: (level number, log type, NUL-terminated line ending in LF). Levels:
 * 5 trace and debug, 4 info, 3 warn, 2 error. */
typedef void (*GlsrxHostLogFn)(int32_t level, int32_t log_type, const char* line);

/* The emulator's on-screen-message function: (NUL-terminated UTF-8 text, ARGB colour, duration in
 * milliseconds). */
typedef void (*GlsrxOsdAddMsgFn)(const char* text, uint32_t argb, uint32_t duration_ms);

/* Read during glsrx_exi_device_create only. */
typedef struct ExiDeviceConfig {
    const char* iso_path;           /* the game's disc image */
    const char* user_config_folder; /* user.json, direct-codes.json, teams-codes.json, iso-cache */
    const char* glisso_semver;      /* the emulator's version text */
    GlsrxOsdAddMsgFn osd_add_msg_fn; /* non-null; the first device's function serves the process */
} ExiDeviceConfig;

#ifdef __cplusplus
#define GLSRX_STATIC_ASSERT static_assert
#else
#define GLSRX_STATIC_ASSERT _Static_assert
#endif
GLSRX_STATIC_ASSERT(sizeof(ExiDeviceConfig) == 32, "ExiDeviceConfig is four 8-byte words");
GLSRX_STATIC_ASSERT(offsetof(ExiDeviceConfig, iso_path) == 0, "iso_path at 0");
GLSRX_STATIC_ASSERT(offsetof(ExiDeviceConfig, user_config_folder) == 8, "user_config_folder at 8");
GLSRX_STATIC_ASSERT(offsetof(ExiDeviceConfig, glisso_semver) == 16, "glisso_semver at 16");
GLSRX_STATIC_ASSERT(offsetof(ExiDeviceConfig, osd_add_msg_fn) == 24, "osd_add_msg_fn at 24");

/* The device behind a handle; opaque to the emulator. */
typedef struct GlsrxExiDevice GlsrxExiDevice;

#define GLSRX_EXPORT(ret, name, params) GLSRX_API ret name params GLSRX_NOEXCEPT;
#define GLSRX_EXPORT_ALIAS(ret, name, params, target) GLSRX_EXPORT(ret, name, params)
#include "ffi/exports.def"
#undef GLSRX_EXPORT
#undef GLSRX_EXPORT_ALIAS

#ifdef __cplusplus
}
#endif

#endif /* GLISSO_EXTENSIONS_H */
