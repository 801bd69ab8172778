#pragma once
// The one-at-a-time guard of long operations (sign-in, installation, launcher update), and the
// claims that keep an installation and an emulator run from overlapping.
//
// Flags are changed by sequentially consistent swaps and stores; any thread may call these.

#include <atomic>
#include <expected>
#include <string>
#include <utility>

namespace launcher {

struct AppState;

// Holds one flag of AppState true while it exists; stores false when dropped (or released),
// whichever way the operation ends. Movable, so a detached thread may take it over. The flag
// must outlive the guard (AppState lives until the process ends).
class [[nodiscard]] BusyGuard {
public:
    BusyGuard(BusyGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    BusyGuard& operator=(BusyGuard&&) = delete;
    BusyGuard(const BusyGuard&) = delete;
    ~BusyGuard() { release(); }

    // Clears the flag now; later calls and the destructor do nothing.
    void release() {
        if (flag_) std::exchange(flag_, nullptr)->store(false, std::memory_order_seq_cst);
    }

private:
    friend std::expected<BusyGuard, std::string> acquire_busy(std::atomic<bool>& flag);
    explicit BusyGuard(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

// Swaps true into `flag`; "busy" when it was already true (the flag stays with its holder).
[[nodiscard]] std::expected<BusyGuard, std::string> acquire_busy(std::atomic<bool>& flag);

// For an installation and the launcher update: takes install_running ("busy" when held), then
// looks at dolphin_running and, when it is set, releases install_running again and fails with
// "dolphinRunning". Taking one's own flag before looking at the other's (and launch doing the
// same the other way round) means an installation and a launch can never both pass.
[[nodiscard]] std::expected<BusyGuard, std::string> acquire_install(AppState& state);

// For launch: takes dolphin_running ("dolphinRunning" when held), then looks at install_running
// and, when it is set, releases dolphin_running again and fails with "installing". The guard
// clears dolphin_running when dropped: hand it to whatever watches the started emulator.
[[nodiscard]] std::expected<BusyGuard, std::string> acquire_dolphin_run(AppState& state);

}  // namespace launcher
