#pragma once

// Qt hands work between threads through its event queues, whose locks ThreadSanitizer cannot see
// (Qt itself is not instrumented). These marks tell it about the hand-overs this module relies
// on; in other builds they compile to nothing.

#if defined(__SANITIZE_THREAD__)
#define TERNVIK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TERNVIK_TSAN 1
#endif
#endif

#ifdef TERNVIK_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define TERNVIK_HAND_OVER(addr) __tsan_release(static_cast<void *>(addr))
#define TERNVIK_TAKE_OVER(addr) __tsan_acquire(static_cast<void *>(addr))
#else
#define TERNVIK_HAND_OVER(addr) static_cast<void>(0)
#define TERNVIK_TAKE_OVER(addr) static_cast<void>(0)
#endif
