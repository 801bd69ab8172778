#pragma once
// The messages of the matchmaking queue: one JSON object per WebSocket text frame.
//
// Outgoing (join, resume, ping, cancel) are written as compact JSON with a fixed key order and
// the queue's own escaping rules, byte for byte: the service compares them as it gets them.
// Incoming frames are read as records: first as `Envelope` to learn the kind, then again as the
// record of that kind. Keys a record does not list are skipped whatever they hold; a listed key
// given twice, of the wrong type or out of range is malformed. A record may also come as a JSON array of its values in key order.
// Reading errors name the record ("struct Joined") where they say what was expected and end with
// the line and column of the failure.
//
// Everything here is pure and thread-agnostic.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace matchmaking {

struct MmUser {
    std::string uid;
    std::string play_key;
    std::string connect_code;
    std::string display_name;
};

struct SearchSettings {
    std::uint8_t mode = 0;
    std::vector<std::uint8_t> connect_code;  // the opponent's code, byte by byte
};

struct Candidate {
    std::string ip;
    std::uint16_t port = 0;
    std::string type;  // "srflx" or "host"
};

struct DebugOverrides {
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> continent;
    std::optional<double> mmr;
};

inline constexpr std::uint32_t kProtocolNumber = 2;

struct JoinMessage {
    MmUser user;
    SearchSettings search;
    std::string app_version;
    std::uint32_t korvel_protocol = kProtocolNumber;
    std::uint16_t port = 0;
    std::string ip_address_lan;
    std::vector<Candidate> candidates;  // left out when empty
    std::string nat_type;               // left out when empty
    std::uint8_t pelko_level = 0;       // left out when 0
    std::string pelko_character;        // left out when empty
    std::optional<DebugOverrides> debug;
};

struct ResumeMessage {
    std::string ticket_id;
    std::string token;
};

struct TypeOnlyMessage {
    std::string type;  // "ping" or "cancel"
};

[[nodiscard]] std::string write_message(const JoinMessage& message);
[[nodiscard]] std::string write_message(const ResumeMessage& message);
[[nodiscard]] std::string write_message(const TypeOnlyMessage& message);

// A JSON string literal under the queue's escaping rules (exposed for tests of the rule itself).
void append_json_string(std::string& out, std::string_view text);

struct Envelope {
    std::string type;
};
struct Joined {
    std::string ticket_id;
    std::string token;
};
struct Status {
    double seconds_in_queue = 0;
    bool seat_reserved = false;
};
struct MatchSummary {
    std::string match_id;
    bool is_host = false;
};
struct ErrorMessage {
    std::string error;
    std::string latest_version;
};

// The reading failure's whole text, e.g. "missing field `ticketId` at line 1 column 18".
struct ReadError {
    std::string text;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

[[nodiscard]] ReadResult<Envelope> read_envelope(std::string_view frame);
[[nodiscard]] ReadResult<Joined> read_joined(std::string_view frame);
[[nodiscard]] ReadResult<Status> read_status(std::string_view frame);
[[nodiscard]] ReadResult<MatchSummary> read_match_summary(std::string_view frame);
[[nodiscard]] ReadResult<ErrorMessage> read_error_message(std::string_view frame);

}  // namespace matchmaking
