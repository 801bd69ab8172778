#pragma once
// The user manager's locks: a poisoned lock met here is a fatal error with the caller's own text.

#include <string_view>
#include <utility>

#include "common/fatal.h"
#include "common/poison_mutex.h"

namespace user {

template <class T>
[[nodiscard]] typename common::PoisonMutex<T>::Guard lock_or_fatal(common::PoisonMutex<T>& mutex, std::string_view message,
                                                                   std::source_location where = std::source_location::current()) {
    auto guard = mutex.try_lock_unpoisoned();
    if (!guard) common::fatal(message, where);
    return std::move(*guard);
}

}  // namespace user
