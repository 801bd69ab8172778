#pragma once
// The boundary of every export: nothing unwinds into the emulator. A fatal error raised inside an
// export (already reported on stderr by the panic hook) or any other exception reaching the
// boundary ends the process with one fixed line on stderr and abort().

#include <utility>

namespace ffi {

inline constexpr char kBoundaryAbortMessage[] = "fatal error inside an exported function of glisso_extensions; aborting\n";

[[noreturn]] void abort_at_boundary() noexcept;

template <class Body>
decltype(auto) guarded(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        abort_at_boundary();
    }
}

}  // namespace ffi
