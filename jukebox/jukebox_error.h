#pragma once
// The failures of the music player, one kind per cause, with their display texts.

#include <cstdint>
#include <string>

#include "common/error.h"

namespace jukebox {

class JukeboxError {
public:
    enum class Kind : std::uint8_t {
        GenericIO,
        ThreadSpawn,
        ChannelReceiverDisconnected,
        ChannelSenderDisconnected,
        AudioDevice,
        AudioPlayback,
        IsoSeek,
        IsoRead,
        UnsupportedIso,
        Unknown,
    };

    // Kinds with an I/O error or an audio output error as their cause.
    JukeboxError(Kind kind, common::Error cause) : kind_(kind), cause_(std::move(cause)) {}
    // Kinds without a cause.
    explicit JukeboxError(Kind kind) : kind_(kind), cause_(std::string()) {}

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const common::Error& cause() const { return cause_; }

    // E.g. "Failed to read the ISO: failed to fill whole buffer".
    [[nodiscard]] std::string display() const;

private:
    Kind kind_;
    common::Error cause_;
};

// The kind's name with its cause in parentheses where there is one, e.g. "UnsupportedIso",
// "IsoRead(Os { code: 5, message: \"Input/output error\" })",
// "IsoRead(Custom { message: \"failed to fill whole buffer\" })", "AudioDevice(\"...\")".
[[nodiscard]] std::string debug_string(const JukeboxError& error);

}  // namespace jukebox
