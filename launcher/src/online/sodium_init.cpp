/*
 * Runs libsodium's initialisation only once per process through std::call_once, and ends the
 * program if it reports failure.
 */
#include "launcher/src/online/sodium_init.h"

#include <sodium.h>

#include <mutex>

#include "common/fatal.h"

namespace launcher::online {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) common::fatal("libsodium could not be initialised");
    });
}

}  // namespace launcher::online
