#pragma once
// The sign-in's TCP listener on 127.0.0.1 at a port the system picks. One thread at a time
// uses it (the waiting sign-in); closing happens when it is dropped.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "common/fd.h"

namespace launcher::online {

class LoopbackListener {
public:
    // Binds 127.0.0.1 port 0 with the given backlog and starts listening.
    [[nodiscard]] static common::Result<LoopbackListener> bind(int backlog = 128);

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Waits at most `wait` for a connection. None when the time passes or accepting fails.
    [[nodiscard]] std::optional<common::Fd> accept_within(std::chrono::milliseconds wait);

private:
    LoopbackListener(common::Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
    common::Fd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace launcher::online
