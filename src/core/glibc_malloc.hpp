#pragma once
// Tuning of glibc's allocator. Under a sanitizer the allocator is the sanitizer's own, and glibc's
// calls must not touch arenas it never set up (GCC and clang name the sanitizers differently).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NIMBREL_GLIBC_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NIMBREL_GLIBC_MALLOC 0
#endif
#endif
#ifndef NIMBREL_GLIBC_MALLOC
#define NIMBREL_GLIBC_MALLOC 1
#endif

#if NIMBREL_GLIBC_MALLOC
#include <malloc.h>
#endif

namespace nimbrel::core {

// Hands memory freed in per-thread arenas back to the system.
inline void trimMallocArenas() {
#if NIMBREL_GLIBC_MALLOC
    ::malloc_trim(0);
#endif
}

// Caps the number of arenas, so memory freed by one thread stays reusable by the others.
inline void limitMallocArenas(int arenas) {
#if NIMBREL_GLIBC_MALLOC
    ::mallopt(M_ARENA_MAX, arenas);
#else
    (void)arenas;
#endif
}

}  // namespace nimbrel::core
