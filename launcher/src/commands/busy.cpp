#include "launcher/src/commands/busy.h"

#include "launcher/src/app/app_state.h"

namespace launcher {
namespace {

// Takes `own` first and only then looks at `rival`. With both sides doing the same under
// sequentially consistent ordering, at least one of two racing claims sees the other's flag, so
// the two can never both pass (at worst both back out).
std::expected<BusyGuard, std::string> claim_against(std::atomic<bool>& own, const std::atomic<bool>& rival,
                                                     std::string_view held_code, std::string_view rival_code) {
    auto guard = acquire_busy(own);
    if (!guard) return std::unexpected(std::string(held_code));
    if (rival.load(std::memory_order_seq_cst)) return std::unexpected(std::string(rival_code));  // guard releases
    return guard;
}

}  // namespace

std::expected<BusyGuard, std::string> acquire_busy(std::atomic<bool>& flag) {
    if (flag.exchange(true, std::memory_order_seq_cst)) return std::unexpected(std::string("busy"));
    return BusyGuard(flag);
}

std::expected<BusyGuard, std::string> acquire_install(AppState& state) {
    return claim_against(state.install_running, state.dolphin_running, "busy", "dolphinRunning");
}

std::expected<BusyGuard, std::string> acquire_dolphin_run(AppState& state) {
    return claim_against(state.dolphin_running, state.install_running, "dolphinRunning", "installing");
}

}  // namespace launcher
