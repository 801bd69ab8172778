#pragma once
// libsodium must be initialised once before its random source and primitives are used.

namespace launcher::online {

// Initialises libsodium on the first call (thread-safe); a failure is a fatal error, since no
// key or random value could be trusted after it.
void ensure_sodium();

}  // namespace launcher::online
