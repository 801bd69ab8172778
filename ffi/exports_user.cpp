// The signed-in user, the connect-code lists and the ranked result, for the emulator.
#include <cstring>
#include <new>
#include <string>

#include "common/fatal.h"
#include "exi/device.h"
#include "ffi/boundary.h"
#include "ffi/bridge.h"
#include "ffi/glisso_extensions.h"

namespace {

// The handle is the device pointer itself, cast back with no check, so only a live handle from
// glsrx_exi_device_create may reach here; every export below finds the user manager through this.
const user::UserManager& user_of(GlsrxExiDevice* handle) {
    return reinterpret_cast<exi::GlissoEXIDevice*>(handle)->user_manager();
}

// Only list 1 selects the direct codes; every other value, such as 0, 2 or -1, selects the teams
// codes.
const user::DirectCodeList& codes_of(GlsrxExiDevice* handle, int32_t list) {
    const auto& manager = user_of(handle);
    return list == 1 ? manager.direct_codes() : manager.teams_codes();
}

// Only the lowest byte of the ladder argument counts.
std::size_t slot_of(int32_t ladder) { return (static_cast<std::uint32_t>(ladder) & 0xFFU) == 1 ? 1 : 0; }

// The text is copied into memory the library hands out. A failed copy ends the process through
// common::fatal with the given message, so callers never receive null.
char* c_string_or_fatal(const std::string& text, const char* failure) {
    char* out = ffi::text_out(text);
    if (!out) common::fatal(failure);
    return out;
}

// The record and each string belong to the caller until glsrx_user_free_messages. With no
// messages, data stays null and len stays 0.
ExportedChatMessages* messages_out(const std::vector<std::string>& messages) {
    auto* record = new ExportedChatMessages{};
    record->len = static_cast<uint32_t>(messages.size());
    if (!messages.empty()) {
        // The array is value-initialised, so slots not yet filled hold null while the loop runs.
        record->data = new char*[messages.size()]();
        for (std::size_t i = 0; i < messages.size(); ++i)
            record->data[i] = c_string_or_fatal(messages[i], "Unable to create CString for chat message");
    }
    return record;
}

// Gives exactly 1 or 0, matching the interface rule that only 1 counts as true.
uint8_t byte_of(bool value) { return value ? 1 : 0; }

RankInfo rank_info_out(const user::RankInfoSnapshot& snapshot) {
    RankInfo out;
    std::memset(&out, 0, sizeof out);  // the padding too: the emulator may copy the record whole
    out.fetch_status = static_cast<uint32_t>(snapshot.fetch_status);
    out.rank = snapshot.rank.rank;
    out.rating_ordinal = snapshot.rank.rating_ordinal;
    out.rating_update_count = snapshot.rank.rating_update_count;
    out.rating_change = snapshot.rank.rating_change;
    out.rank_change = snapshot.rank.rank_change;
    out.daily_regional_placement = snapshot.rank.daily_regional_placement;
    // Any non-zero voided value becomes exactly 1. For example, 7 is exported as 1.
    out.voided = snapshot.rank.voided != 0 ? 1 : 0;
    return out;
}

}  // namespace

// Returns 1 only when attempt_login reports success.
extern "C" GLSRX_API uint8_t glsrx_user_attempt_login(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&] { return byte_of(user_of(device).attempt_login()); });
}

extern "C" GLSRX_API void glsrx_user_open_login_page(GlsrxExiDevice* device) noexcept {
    ffi::guarded([&] { user_of(device).open_login_page(); });
}

extern "C" GLSRX_API uint8_t glsrx_user_update_app(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&] { return byte_of(user_of(device).update_app()); });
}

extern "C" GLSRX_API void glsrx_user_listen_for_login(GlsrxExiDevice* device) noexcept {
    ffi::guarded([&] { user_of(device).watch_for_login(); });
}

extern "C" GLSRX_API void glsrx_user_logout(GlsrxExiDevice* device) noexcept {
    ffi::guarded([&] { user_of(device).logout(); });
}

// The version is copied into a std::string before the manager takes it over, so the caller's text
// is not kept.
extern "C" GLSRX_API void glsrx_user_overwrite_latest_version(GlsrxExiDevice* device, const char* version) noexcept {
    ffi::guarded([&] {
        std::string text = ffi::bridge_c_string(version, "glsrx_user_overwrite_latest_version", "version");
        user_of(device).overwrite_latest_version(std::move(text));
    });
}

extern "C" GLSRX_API uint8_t glsrx_user_get_is_logged_in(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&] { return byte_of(user_of(device).is_logged_in()); });
}

extern "C" GLSRX_API ExportedUserInfo* glsrx_user_get_info(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&] {
        // The copy taken under get leaves chat_messages as nullopt; only the five texts exported
        // below are carried out.
        const user::UserInfo info = user_of(device).get([](const user::UserInfo& i) {
            return user::UserInfo{i.uid, i.play_key, i.display_name, i.connect_code, i.latest_version, std::nullopt};
        });
        // Each of the five texts is an owned copy. The whole record goes back through
        // glsrx_user_free_info.
        auto* out = new ExportedUserInfo{};
        out->uid = c_string_or_fatal(info.uid, "uid CString failed");
        out->play_key = c_string_or_fatal(info.play_key, "play_key CString failed");
        out->display_name = c_string_or_fatal(info.display_name, "display_name CString failed");
        out->connect_code = c_string_or_fatal(info.connect_code, "connect_code CString failed");
        out->latest_version = c_string_or_fatal(info.latest_version, "latest_version CString failed");
        return out;
    });
}

// Null is accepted. Each text is released through free_text_out before the record itself is
// deleted, in the same order it was built.
extern "C" GLSRX_API void glsrx_user_free_info(ExportedUserInfo* info) noexcept {
    ffi::guarded([&] {
        if (!info) return;
        for (char* text : {info->uid, info->play_key, info->display_name, info->connect_code, info->latest_version})
            ffi::free_text_out(text);
        delete info;
    });
}

// A user whose chat_messages is absent gets a record with len 0 and data null, not an error.
extern "C" GLSRX_API ExportedChatMessages* glsrx_user_get_messages(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&] {
        const auto messages = user_of(device).get(
            [](const user::UserInfo& i) { return i.chat_messages.value_or(std::vector<std::string>{}); });
        return messages_out(messages);
    });
}

// Needs no device, because the list comes from user::default_chat_message_list.
extern "C" GLSRX_API ExportedChatMessages* glsrx_user_get_default_messages(void) noexcept {
    return ffi::guarded([&] { return messages_out(user::default_chat_message_list()); });
}

extern "C" GLSRX_API void glsrx_user_free_messages(ExportedChatMessages* messages) noexcept {
    ffi::guarded([&] {
        if (!messages) return;
        // With len 0, messages_out never allocated data, so the array delete is skipped.
        if (messages->len != 0) {
            for (uint32_t i = 0; i < messages->len; ++i) ffi::free_text_out(messages->data[i]);
            delete[] messages->data;
        }
        delete messages;
    });
}

extern "C" GLSRX_API void glsrx_user_direct_codes_add_or_update(GlsrxExiDevice* device, int32_t list,
                                                                const char* code) noexcept {
    ffi::guarded([&] {
        const std::string text = ffi::bridge_c_string(code, "glsrx_user_add_or_update_direct_code", "code");
        // The list argument chooses the list as in codes_of, so 1 means direct codes and anything
        // else means teams codes.
        codes_of(device, list).add_or_update(text);
    });
}

extern "C" GLSRX_API uint64_t glsrx_user_direct_codes_get_length(GlsrxExiDevice* device, int32_t list) noexcept {
    return ffi::guarded([&] { return codes_of(device, list).len(); });
}

// The index goes to get unchanged. The returned copy is freed through glsrx_mm_free_string or its
// alias.
extern "C" GLSRX_API char* glsrx_user_direct_codes_get_code_at_index(GlsrxExiDevice* device, int32_t list,
                                                                     uint64_t index) noexcept {
    return ffi::guarded(
        [&] { return c_string_or_fatal(codes_of(device, list).get(index), "Unable to convert direct code to CString"); });
}

// Always asks for ladder slot 0.
extern "C" GLSRX_API void glsrx_fetch_match_result(GlsrxExiDevice* device, const char* match_id) noexcept {
    ffi::guarded([&] {
        std::string id = ffi::bridge_c_string(match_id, "glsrx_fetch_match_result", "match_id");
        user_of(device).fetch_match_result(std::move(id), 0);
    });
}

// slot_of keeps only the low byte: ladder 1 or 257 gives slot 1, while 0, 2 or 256 give slot 0.
extern "C" GLSRX_API void glsrx_fetch_match_result_of(GlsrxExiDevice* device, const char* match_id,
                                                      int32_t ladder) noexcept {
    ffi::guarded([&] {
        std::string id = ffi::bridge_c_string(match_id, "glsrx_fetch_match_result_of", "match_id");
        user_of(device).fetch_match_result(std::move(id), slot_of(ladder));
    });
}

// Always reads ladder slot 0. The record is returned by value, so there is nothing to free.
extern "C" GLSRX_API RankInfo glsrx_get_rank_info(GlsrxExiDevice* device) noexcept {
    return ffi::guarded([&] { return rank_info_out(user_of(device).rank_info(0)); });
}

extern "C" GLSRX_API RankInfo glsrx_get_rank_info_of(GlsrxExiDevice* device, int32_t ladder) noexcept {
    return ffi::guarded([&] { return rank_info_out(user_of(device).rank_info(slot_of(ladder))); });
}
