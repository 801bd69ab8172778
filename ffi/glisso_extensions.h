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

/* The signed-in user's five texts, each an owned NUL-terminated UTF-8 copy; freed whole by
 * glsrx_user_free_info. */
typedef struct ExportedUserInfo {
    char* uid;
    char* play_key;
    char* display_name;
    char* connect_code;
    char* latest_version;
} ExportedUserInfo;
GLSRX_STATIC_ASSERT(sizeof(ExportedUserInfo) == 40, "ExportedUserInfo is five pointers");
GLSRX_STATIC_ASSERT(offsetof(ExportedUserInfo, uid) == 0, "uid at 0");
GLSRX_STATIC_ASSERT(offsetof(ExportedUserInfo, play_key) == 8, "play_key at 8");
GLSRX_STATIC_ASSERT(offsetof(ExportedUserInfo, display_name) == 16, "display_name at 16");
GLSRX_STATIC_ASSERT(offsetof(ExportedUserInfo, connect_code) == 24, "connect_code at 24");
GLSRX_STATIC_ASSERT(offsetof(ExportedUserInfo, latest_version) == 32, "latest_version at 32");

/* Chat messages: `len` owned NUL-terminated UTF-8 strings at `data`; with `len` 0, `data` must not
 * be read. Freed whole by glsrx_user_free_messages. */
typedef struct ExportedChatMessages {
    char** data;
    uint32_t len;
} ExportedChatMessages;
GLSRX_STATIC_ASSERT(sizeof(ExportedChatMessages) == 16, "ExportedChatMessages is 16 bytes");
GLSRX_STATIC_ASSERT(offsetof(ExportedChatMessages, data) == 0, "data at 0");
GLSRX_STATIC_ASSERT(offsetof(ExportedChatMessages, len) == 8, "len at 8");

/* One ladder's standing and the fetch status (0 fetching, 1 fetched, 2 not fetched), by value. */
typedef struct RankInfo {
    uint32_t fetch_status;
    uint8_t rank;
    float rating_ordinal;
    uint32_t rating_update_count;
    float rating_change;
    int32_t rank_change;
    uint32_t daily_regional_placement;
    uint8_t voided;
} RankInfo;
GLSRX_STATIC_ASSERT(sizeof(RankInfo) == 32, "RankInfo is 32 bytes");
GLSRX_STATIC_ASSERT(offsetof(RankInfo, rank) == 4, "rank at 4");
GLSRX_STATIC_ASSERT(offsetof(RankInfo, rating_ordinal) == 8, "rating_ordinal at 8");
GLSRX_STATIC_ASSERT(offsetof(RankInfo, rating_update_count) == 12, "rating_update_count at 12");
GLSRX_STATIC_ASSERT(offsetof(RankInfo, rating_change) == 16, "rating_change at 16");
GLSRX_STATIC_ASSERT(offsetof(RankInfo, rank_change) == 20, "rank_change at 20");
GLSRX_STATIC_ASSERT(offsetof(RankInfo, daily_regional_placement) == 24, "daily_regional_placement at 24");
GLSRX_STATIC_ASSERT(offsetof(RankInfo, voided) == 28, "voided at 28");

/* Match-quality judge: the game's settings, passed by value to glsrx_match_quality_start_game. */
typedef struct MatchQualityConfig {
    uint8_t ranked; /* bit 0: the game is ranked; the other bits are ignored */
    uint8_t delay;  /* the game's online input delay in frames */
} MatchQualityConfig;

/* One frame as the emulator reports it to glsrx_match_quality_on_frame. */
typedef struct FrameStats {
    int32_t frame;               /* the local game frame */
    uint8_t unused_04[4];        /* not read */
    uint64_t time_us;            /* the frame's time on a steady clock, microseconds */
    uint8_t stalled;             /* non-zero: this frame was stalled */
    uint8_t unused_11[3];        /* not read */
    int32_t latest_remote_frame; /* the latest frame received from the remote player */
    uint64_t ping_us;            /* a ping sample in microseconds; 0: no sample */
} FrameStats;

GLSRX_STATIC_ASSERT(sizeof(MatchQualityConfig) == 2, "MatchQualityConfig is two bytes");
GLSRX_STATIC_ASSERT(sizeof(FrameStats) == 32, "FrameStats is 32 bytes");
GLSRX_STATIC_ASSERT(offsetof(FrameStats, time_us) == 0x08, "time_us at 0x08");
GLSRX_STATIC_ASSERT(offsetof(FrameStats, stalled) == 0x10, "stalled at 0x10");
GLSRX_STATIC_ASSERT(offsetof(FrameStats, latest_remote_frame) == 0x14, "latest_remote_frame at 0x14");
GLSRX_STATIC_ASSERT(offsetof(FrameStats, ping_us) == 0x18, "ping_us at 0x18");

/* Input suggestions. GameInput is the game's controller input: eight bytes, alignment 1 (it sits
 * at a 4-byte boundary inside Suggestion and PredictionInput). */
typedef struct GameInput {
    uint8_t buttons_high; /* 0x01 A, 0x02 B, 0x04 X, 0x08 Y, 0x10 Start */
    uint8_t buttons_low;  /* 0x01 d-pad left, 0x02 right, 0x04 down, 0x08 up, 0x10 Z, 0x20 R, 0x40 L */
    int8_t stick_x;       /* displacement from neutral */
    int8_t stick_y;
    int8_t c_stick_x;
    int8_t c_stick_y;
    uint8_t l; /* analog triggers */
    uint8_t r;
} GameInput;

/* Neutral positions of a controller as the adapter reports them (128 = centre). */
typedef struct ControllerOrigin {
    uint8_t x, y, c_x, c_y; /* sticks */
    uint8_t l, r;           /* trigger rest values */
    uint8_t status;         /* adapter reports are decoded only when this is 3 */
} ControllerOrigin;

/* Read during glsrx_input_suggestions_start_game. Flags: non-zero is true. Ports are 0-based. */
typedef struct InputSuggestionsConfig {
    uint8_t enabled;
    uint8_t local_port;
    uint8_t remote_player_count;
    uint8_t delay;
    uint8_t source_port; /* adapter port of the local controller */
    uint8_t source_is_adapter;
} InputSuggestionsConfig;

/* One local frame, read during glsrx_input_suggestions_on_local_frame. */
typedef struct LocalFrameInfo {
    int32_t frame;
    uint8_t is_poll;       /* exactly 1: input was polled just now; else it is the frame's committed input */
    uint8_t extra_frames;  /* read only for committed input */
    uint8_t has_poll_time; /* non-zero: poll_time is valid */
    uint8_t unused_07;
    uint64_t poll_time; /* compared only with the adapter's port times */
    uint8_t origin_present; /* exactly 1: origin is valid */
    ControllerOrigin origin;
    GameInput input;
} LocalFrameInfo;

/* A suggestion to send to the remote players; present 0: none, and every other byte is 0. */
typedef struct Suggestion {
    uint8_t present;
    uint8_t unused_01[3];
    int32_t frame;     /* the frame it is for */
    uint32_t sequence; /* from 1 within a game */
    GameInput input;
} Suggestion;

/* The prediction the emulator would make by itself; glsrx_input_suggestions_fill_predictions
 * writes seven of these records (84 bytes), slot k predicting frame + k. */
typedef struct PredictionInput {
    GameInput input;
    uint32_t tag; /* opaque to the library */
} PredictionInput;

GLSRX_STATIC_ASSERT(sizeof(GameInput) == 8, "GameInput is eight bytes");
GLSRX_STATIC_ASSERT(sizeof(ControllerOrigin) == 7, "ControllerOrigin is seven bytes");
GLSRX_STATIC_ASSERT(sizeof(InputSuggestionsConfig) == 6, "InputSuggestionsConfig is six bytes");
GLSRX_STATIC_ASSERT(sizeof(LocalFrameInfo) == 32, "LocalFrameInfo is 32 bytes");
GLSRX_STATIC_ASSERT(offsetof(LocalFrameInfo, poll_time) == 8, "poll_time at 8");
GLSRX_STATIC_ASSERT(offsetof(LocalFrameInfo, origin_present) == 16, "origin_present at 16");
GLSRX_STATIC_ASSERT(offsetof(LocalFrameInfo, origin) == 17, "origin at 17");
GLSRX_STATIC_ASSERT(offsetof(LocalFrameInfo, input) == 24, "input at 24");
GLSRX_STATIC_ASSERT(sizeof(Suggestion) == 20, "Suggestion is 20 bytes");
GLSRX_STATIC_ASSERT(offsetof(Suggestion, frame) == 4, "frame at 4");
GLSRX_STATIC_ASSERT(offsetof(Suggestion, sequence) == 8, "sequence at 8");
GLSRX_STATIC_ASSERT(offsetof(Suggestion, input) == 12, "input at 12");
GLSRX_STATIC_ASSERT(sizeof(PredictionInput) == 12, "PredictionInput is 12 bytes");
GLSRX_STATIC_ASSERT(offsetof(PredictionInput, tag) == 8, "tag at 8");
#define GLSRX_PREDICTION_SLOTS 7
#define GLSRX_PREDICTION_BYTES 84

/* Game files. The emulator's disc reader: (context, NUL-terminated UTF-8 file name, receives a
 * pointer to the file's bytes, receives their length); nonzero when the file was found. The
 * library clears both outputs before each call and copies the bytes as soon as it returns. */
typedef uint8_t (*GlsrxDiscReader)(void* reader_ctx, const char* file_name, const uint8_t** data, size_t* len);

/* The result of glsrx_gamefile_resolve, by value. status 0: `data` holds the linked file
 * (`len` bytes, owned by the library until glsrx_gamefile_free); 1: nothing to do; 2: the file has
 * link symbols but they could not be resolved (logged). With status 1 and 2 `data` is null and
 * `len` 0: the emulator keeps its own copy of the file. */
typedef struct GameFileResult {
    const uint8_t* data;
    size_t len;
    uint32_t status;
} GameFileResult;

GLSRX_STATIC_ASSERT(sizeof(GameFileResult) == 24, "GameFileResult is 24 bytes");
GLSRX_STATIC_ASSERT(offsetof(GameFileResult, data) == 0, "data at 0");
GLSRX_STATIC_ASSERT(offsetof(GameFileResult, len) == 8, "len at 8");
GLSRX_STATIC_ASSERT(offsetof(GameFileResult, status) == 16, "status at 16");

/* A mapped endpoint as a STUN server reported it; also the layout of the two endpoint words of
 * MmStartArgs. Only bit 0 of `found` is read; `port` is in host byte order. */
typedef struct StunMappedAddress {
    uint8_t found;       /* 1 when written */
    uint8_t address[4];  /* IPv4, network order */
    uint8_t unused;      /* never written */
    uint16_t port;
} StunMappedAddress;
GLSRX_STATIC_ASSERT(sizeof(StunMappedAddress) == 8, "StunMappedAddress is 8 bytes");
GLSRX_STATIC_ASSERT(offsetof(StunMappedAddress, address) == 1, "address at 1");
GLSRX_STATIC_ASSERT(offsetof(StunMappedAddress, port) == 6, "port at 6");

/* Read by glsrx_mm_start during the call only. */
typedef struct MmStartArgs {
    uint8_t search_mode;            /* sent unchanged */
    const uint8_t* opponent_code;   /* may be null */
    uint64_t opponent_code_len;     /* bytes at opponent_code; null or 0 is an empty code */
    uint16_t port;                  /* the local game port, used when neither STUN endpoint is present */
    const char* lan_addr;           /* required UTF-8 "host:port" */
    StunMappedAddress stun_a;       /* the first STUN server's answer */
    StunMappedAddress stun_b;       /* the second STUN server's answer */
    uint8_t pelko_level;            /* 0: no computer opponent requested */
    const char* pelko_character;    /* optional UTF-8; null reads as empty */
} MmStartArgs;
GLSRX_STATIC_ASSERT(sizeof(MmStartArgs) == 72, "MmStartArgs is 72 bytes");
GLSRX_STATIC_ASSERT(offsetof(MmStartArgs, opponent_code) == 0x08, "opponent_code at 0x08");
GLSRX_STATIC_ASSERT(offsetof(MmStartArgs, opponent_code_len) == 0x10, "opponent_code_len at 0x10");
GLSRX_STATIC_ASSERT(offsetof(MmStartArgs, port) == 0x18, "port at 0x18");
GLSRX_STATIC_ASSERT(offsetof(MmStartArgs, lan_addr) == 0x20, "lan_addr at 0x20");
GLSRX_STATIC_ASSERT(offsetof(MmStartArgs, stun_a) == 0x28, "stun_a at 0x28");
GLSRX_STATIC_ASSERT(offsetof(MmStartArgs, stun_b) == 0x30, "stun_b at 0x30");
GLSRX_STATIC_ASSERT(offsetof(MmStartArgs, pelko_level) == 0x38, "pelko_level at 0x38");
GLSRX_STATIC_ASSERT(offsetof(MmStartArgs, pelko_character) == 0x40, "pelko_character at 0x40");

/* The device behind a handle; opaque to the emulator. */
typedef struct GlsrxExiDevice GlsrxExiDevice;

/* End-of-game reports, opaque to the emulator. Made by glsrx_player_report_create and
 * glsrx_game_report_create; consumed (taken over and freed) by glsrx_game_report_add_player_report
 * and glsrx_exi_device_log_game_report respectively, and never used again after that. */
typedef struct GlsrxPlayerReport GlsrxPlayerReport;
typedef struct GlsrxGameReport GlsrxGameReport;

/* The disc-image MD5 check, by value. kind 0: not started, 1: running, 2: complete; result is 0
 * unless kind is 2, then 1 valid, 2 known to cause desyncs, 3 the image could not be read. */
typedef struct IsoMd5CheckResult {
    uint32_t kind;
    uint32_t result;
} IsoMd5CheckResult;
GLSRX_STATIC_ASSERT(sizeof(IsoMd5CheckResult) == 8, "IsoMd5CheckResult is two 4-byte words");
GLSRX_STATIC_ASSERT(offsetof(IsoMd5CheckResult, result) == 4, "result at 4");

#define GLSRX_EXPORT(ret, name, params) GLSRX_API ret name params GLSRX_NOEXCEPT;
#define GLSRX_EXPORT_ALIAS(ret, name, params, target) GLSRX_EXPORT(ret, name, params)
#include "ffi/exports.def"
#undef GLSRX_EXPORT
#undef GLSRX_EXPORT_ALIAS

#ifdef __cplusplus
}
#endif

#endif /* GLISSO_EXTENSIONS_H */
