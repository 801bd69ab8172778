/*
 * Turns a JukeboxError into its readable text and its debug string. The debug form names the kind
 * and, for kinds with an I/O cause, tells an OS error by its code apart from a custom one by its
 * text.
 */
#include "jukebox/jukebox_error.h"

#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace jukebox {
namespace {

using Kind = JukeboxError::Kind;

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::GenericIO: return "GenericIO";
        case Kind::ThreadSpawn: return "ThreadSpawn";
        case Kind::ChannelReceiverDisconnected: return "ChannelReceiverDisconnected";
        case Kind::ChannelSenderDisconnected: return "ChannelSenderDisconnected";
        case Kind::AudioDevice: return "AudioDevice";
        case Kind::AudioPlayback: return "AudioPlayback";
        case Kind::IsoSeek: return "IsoSeek";
        case Kind::IsoRead: return "IsoRead";
        case Kind::UnsupportedIso: return "UnsupportedIso";
        case Kind::Unknown: return "Unknown";
    }
    // Reached only for a value outside the enum.
    return "Unknown";
}

// A nonzero OS code wins: its message comes from strerror, not from the stored text, while code 0
// means a custom error such as the short-read text. The doubled braces print literal braces.
std::string io_debug(const common::Error& e) {
    if (e.os_code() != 0)
        return fmt::format("Os {{ code: {}, message: {} }}", e.os_code(), common::debug_quote(std::strerror(e.os_code())));
    return fmt::format("Custom {{ message: {} }}", common::debug_quote(e.text()));
}

}  // namespace

// Each kind with a cause appends the cause's text to a fixed prefix; the kinds without a cause
// return fixed sentences.
std::string JukeboxError::display() const {
    switch (kind_) {
        // A GenericIO error shows only its cause, with no prefix.
        case Kind::GenericIO: return cause_.text();
        case Kind::ThreadSpawn: return "Failed to spawn thread: " + cause_.text();
        case Kind::ChannelReceiverDisconnected:
            return "The channel receiver has disconnected, implying that the data could never be received.";
        case Kind::ChannelSenderDisconnected:
            return "The channel sender has disconnected, implying no further messages will be received.";
        case Kind::AudioDevice: return "Unable to get an audio device handle: " + cause_.text();
        case Kind::AudioPlayback: return "Unable to play the sound through the SDL audio output: " + cause_.text();
        case Kind::IsoSeek: return "Failed to seek the ISO: " + cause_.text();
        case Kind::IsoRead: return "Failed to read the ISO: " + cause_.text();
        case Kind::UnsupportedIso: return "The provided game file is not supported";
        case Kind::Unknown: return "Unknown Jukebox Error";
    }
    return "Unknown Jukebox Error";
}

// The channel kinds, UnsupportedIso and Unknown take the default branch and print just their name,
// ignoring any cause.
std::string debug_string(const JukeboxError& error) {
    switch (error.kind()) {
        case Kind::GenericIO:
        case Kind::ThreadSpawn:
        case Kind::IsoSeek:
        case Kind::IsoRead: return fmt::format("{}({})", kind_name(error.kind()), io_debug(error.cause()));
        case Kind::AudioDevice:
        case Kind::AudioPlayback:
            return fmt::format("{}({})", kind_name(error.kind()), common::debug_quote(error.cause().text()));
        default: return kind_name(error.kind());
    }
}

}  // namespace jukebox
