/*
 * Turns an install progress message into the JSON object the page reads and sends it on a shell
 * channel, returning whatever the send returns.
 */
#include "launcher/src/install/install_progress.h"

namespace launcher::installer {

nlohmann::ordered_json install_progress_json(const InstallProgress& message) {
    nlohmann::ordered_json out;
    if (message.kind == InstallProgress::Kind::Unpacking) {
        out["kind"] = "unpacking";
        return out;
    }
    out["kind"] = "downloading";
    out["done"] = message.done;
    // An unknown length is written as null, so the key is always present.
    out["total"] = message.total ? nlohmann::ordered_json(*message.total) : nlohmann::ordered_json(nullptr);
    return out;
}

bool serialize_install_progress(const InstallProgress& message, const shell::Channel& channel) {
    return channel.send(install_progress_json(message));
}

}  // namespace launcher::installer
