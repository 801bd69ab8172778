/*
 * Links the user's account with the service and saves the returned user JSON. link_account posts a
 * link request, reads back a poll token and a verify address, opens that address in a browser only
 * when it is an absolute https address, then polls until the link is approved, expires or the
 * deadline passes. On approval, write_user_json renders the user JSON with user_json_text (sorted
 * keys, two-space indent, Python-style floats) and writes it atomically with a credential file
 * mode. spawn_link_thread runs link_account on a detached thread, and the g_link_in_progress flag
 * keeps it to one run at a time.
 */
#include "user/account_link.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/write_atomic.h"
#include "dolphin/library_thread.h"
#include "dolphin/log.h"
#include "user/user_info.h"

namespace user {
namespace {

using common::json::JsonResult;
using common::json::RecordReader;
using common::json::Value;
using glisso_hq_api::HttpError;

// One link per process, from the start of its thread to the thread's last act.
std::atomic<bool> g_link_in_progress{false};

// The service's first answer: either a two-element array [token, address] or a record with
// pollToken and verifyUrl.
struct LinkStart {
    std::string poll_token;
    std::string verify_url;
};

// A poll answer; user_json stays empty when the field is absent or JSON null.
struct LinkPoll {
    std::string status;
    std::optional<Value> user_json;
};

JsonResult<std::string> text_at(const Value& value) {
    if (!value.is_string()) return std::unexpected(common::json::invalid_type(value, "a string"));
    return value.get<std::string>();
}

// An array must hold exactly two strings; any other length or element type is a read error, not a
// partial result.
JsonResult<LinkStart> read_link_start(const Value& value) {
    if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(common::json::invalid_length(value.size(), "struct LinkStart with 2 elements"));
        return LinkStart{TRY(text_at(value[0])), TRY(text_at(value[1]))};
    }
    const auto record = TRY(RecordReader::of(value, "struct LinkStart"));
    return LinkStart{TRY(record.string({"pollToken"})), TRY(record.string({"verifyUrl"}))};
}

JsonResult<LinkPoll> read_link_poll(const Value& value) {
    const Value* user_json = nullptr;
    LinkPoll poll;
    if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(common::json::invalid_length(value.size(), "struct LinkPoll with 2 elements"));
        poll.status = TRY(text_at(value[0]));
        user_json = &value[1];
    } else {
        const auto record = TRY(RecordReader::of(value, "struct LinkPoll"));
        poll.status = TRY(record.string({"status"}));
        // find yields a null pointer when userJson is missing, which the check below treats the
        // same as an explicit null.
        user_json = TRY(record.find({"userJson"}));
    }
    if (user_json && !user_json->is_null()) poll.user_json = *user_json;
    return poll;
}

// The failure of a request without its address: a poll address holds the link's token, which
// would let a reader of the log fetch the play key.
std::string failure_text(const HttpError& error) {
    // An HTTP status gives only its code, and an invalid URL gives fixed text with no transport
    // message, so no address reaches the log.
    if (const auto* status = error.status()) return fmt::format("HTTP status {}", status->code);
    const auto* transport = error.transport();
    if (transport->kind == glisso_hq_api::TransportKind::InvalidUrl) return "invalid URL";
    return fmt::format("{}: {}", glisso_hq_api::kind_name(transport->kind), transport->message);
}

template <class T>
std::expected<T, std::string> read_answer(const glisso_hq_api::Response& response, JsonResult<T> (*reader)(const Value&)) {
    auto text = response.text();
    if (!text) return std::unexpected("Failed to read JSON: " + text.error().text());
    auto value = common::json::parse_strict(*text);
    if (!value) return std::unexpected("Failed to read JSON: " + value.error().text());
    auto record = reader(*value);
    if (!record) return std::unexpected("Failed to read JSON: " + record.error().text());
    return std::move(*record);
}

// Only an absolute https address goes to the browser: the service's text must not make the opener
// run a local file or another scheme's handler.
bool is_https_address(std::string_view address) {
    constexpr std::string_view kScheme = "https://";
    if (address.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(address[i])) != kScheme[i]) return false;
    const char first = address[kScheme.size()];
    if (first == '/' || first == '?' || first == '#') return false;
    // Any space, control byte or DEL anywhere in the address refuses it.
    return std::none_of(address.begin(), address.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

// A float as Python writes it: the shortest digits that read back to the same double (ties to
// even), positional while the decimal exponent is from -4 to 15, otherwise "d.ddde+XX".
// nlohmann's own shortest digits can differ in the last place, and it leaves positional form
// one exponent earlier.
std::string float_text(double number) {
    char buffer[64];
    // Scientific form gives the shortest round-trip digits and the exponent. Example: 123.5 gives
    // "1.235e+02", so digits are "1235" and exponent is 2; with whole = 3 the result is "123.5".
    // 100.0 gives "1e+02", so digits "1" are padded to "100" and become "100.0". 0.001 gives
    // "1e-03", which becomes "0.001".
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    if (ec != std::errc()) return "null";  // not reached: 64 bytes hold every double
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = text.find('e');
    const bool negative = text.front() == '-';
    std::string digits;
    for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars takes no leading '+', so it is skipped; a '-' sign stays and is read.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    std::string out = negative ? "-" : "";
    // 1e16 gives digits "1" and exponent 16, so the result is "1e+16". Exponents are padded to two
    // digits, as in "1e-05".
    if (exponent >= 16 || exponent < -4) {
        out += digits.front();
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    }
    if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string scalar_text(const Value& value) {
    if (value.is_number_float()) return float_text(value.get<double>());
    // Non-float scalars use nlohmann's compact dump with non-ASCII left unescaped and invalid
    // UTF-8 replaced rather than thrown on.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Recursion is bounded by the strict reader's nesting limit on every value that reaches here.
void append_value(std::string& out, const Value& value, std::size_t depth) {
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        // Pointers into the value avoid copying members while they are sorted, so the output does
        // not depend on the object's stored order.
        std::vector<std::pair<const std::string*, const Value*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        // std::string compares as unsigned bytes: ascending byte order, which is code point order too.
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += "{\n";
        for (std::size_t i = 0; i < members.size(); ++i) {
            append_indent(out, depth + 1);
            // A key goes through the same string escaping as a string value.
            out += scalar_text(Value(*members[i].first));
            out += ": ";
            append_value(out, *members[i].second, depth + 1);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        append_indent(out, depth);
        out += '}';
        return;
    }
    if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            append_indent(out, depth + 1);
            append_value(out, value[i], depth + 1);
            out += i + 1 < value.size() ? ",\n" : "\n";
        }
        append_indent(out, depth);
        out += ']';
        return;
    }
    out += scalar_text(value);
}

// Done's destructor clears the flag on every way out of this function, so a failed link lets a new
// one start.
void link_thread(const LinkRequest& request) {
    struct Done {
        ~Done() { g_link_in_progress.store(false); }
    } done;
    auto linked = link_account(request);
    if (!linked) logging::error(logging::GLISSO_EXT_ONLINE, "[User] Linking failed", logging::field("error", linked.error()));
}

}  // namespace

std::string user_json_text(const Value& value) {
    std::string out;
    append_value(out, value, 0);
    return out;
}

// The file is logged as linked only after the atomic write succeeds.
std::expected<void, std::string> write_user_json(const std::filesystem::path& path, const Value& value) {
    // Through the sibling "user.json.tmp"; the file holds the play key, so it is 0600 from its
    // first byte.
    if (auto written = common::write_atomic(path, user_json_text(value), common::FileMode::Credential); !written)
        return std::unexpected(written.error().text());
    logging::info(logging::GLISSO_EXT_ONLINE, logging::message("[User] Linked; wrote {}", path.native()));
    return {};
}

std::expected<void, std::string> link_account(const LinkRequest& request) {
    const glisso_hq_api::ApiClient& api = request.api;
    auto started = api.request(glisso_hq_api::Method::Post, api.api_base() + "/client/link").call();
    if (!started) return std::unexpected(failure_text(started.error()));
    const LinkStart link = TRY(read_answer(*started, &read_link_start));

    logging::info(logging::GLISSO_EXT_ONLINE, logging::message("[User] Approve the link at {}", link.verify_url));
    // This starts as a refusal, so a non-https address is never opened but is logged as a warning.
    // Linking still goes on, and the address is already in the log for manual approval.
    common::Result<void> opened =
        std::unexpected(common::Error("refusing to open an address that is not an absolute https address"));
    // A caller-supplied opener replaces the system browser.
    if (is_https_address(link.verify_url))
        opened = request.opener ? request.opener(link.verify_url) : open_in_system_browser(link.verify_url);
    if (!opened)
        logging::warn(logging::GLISSO_EXT_ONLINE, "[User] Could not open the browser",
                      logging::field("error", opened.error().text()));

    const auto deadline = std::chrono::steady_clock::now() + request.timings.deadline;
    const std::string poll_url = api.api_base() + "/client/link/" + path_segment(link.poll_token);
    // The deadline is checked before each sleep, so one last poll can happen up to a poll interval
    // after it.
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("nobody approved the link in time");
        std::this_thread::sleep_for(request.timings.poll_interval);
        auto answer = api.request(glisso_hq_api::Method::Get, poll_url).call();
        if (answer) {
            // A malformed poll answer ends the link at once. Any status other than "approved"
            // keeps polling.
            const LinkPoll poll = TRY(read_answer(*answer, &read_link_poll));
            if (poll.status != "approved") continue;
            if (!poll.user_json) return std::unexpected("approved link without user.json");
            return write_user_json(request.user_file, *poll.user_json);
        }
        // 404 or 410 means the service dropped the link. Other failures are logged and retried
        // until the deadline.
        if (const auto* status = answer.error().status(); status && (status->code == 404 || status->code == 410))
            return std::unexpected("link expired");
        logging::warn(logging::GLISSO_EXT_ONLINE, "[User] Link poll failed",
                      logging::field("error", failure_text(answer.error())));
    }
}

void spawn_link_thread(LinkRequest request) {
    // exchange returns the earlier value, so a call made while a link runs does nothing.
    if (g_link_in_progress.exchange(true)) return;
    auto spawned =
        dolphin_logger::spawn_library_thread("TandroHqLinkThread", [request = std::move(request)] { link_thread(request); });
    // If the thread was not started, the flag is cleared so a later call can try again.
    if (!spawned) {
        g_link_in_progress.store(false);
        return;
    }
    // The detached thread owns the moved request, so the caller's copy need not outlive it.
    spawned->detach();
}

// True from a successful spawn until the thread's Done destructor runs.
bool link_in_progress() { return g_link_in_progress.load(); }

}  // namespace user
