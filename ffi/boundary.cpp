#include "ffi/boundary.h"

#include <unistd.h>

#include <cstdlib>

#include "common/fatal.h"

namespace ffi {
namespace {

// The library's fatal errors unwind the thread they happen on (the process-wide mode of the
// library's own copy of the fatal-error helpers): a library thread then ends alone, and inside an
// export the boundary below turns the unwinding into the end of the process.
const bool g_unwind_mode = [] {
    common::set_fatal_mode(common::FatalMode::Unwind);
    return true;
}();

}  // namespace

void abort_at_boundary() noexcept {
    (void)g_unwind_mode;
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kBoundaryAbortMessage, sizeof kBoundaryAbortMessage - 1);
    std::abort();
}

}  // namespace ffi
