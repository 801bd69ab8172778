#pragma once
// GLISSO_ADDRESS_SANITIZER is defined in AddressSanitizer's builds (GCC's and Clang's), where
// memory the program recycles itself is poisoned and unpoisoned by hand.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLISSO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define GLISSO_ADDRESS_SANITIZER 1
#endif

#ifdef GLISSO_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif
