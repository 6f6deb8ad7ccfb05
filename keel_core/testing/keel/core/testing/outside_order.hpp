#pragma once

// Order that runs through another process. A tool a test runs (curl, ffprobe) may talk to a
// loopback server inside the test program: what the test did before it started the tool comes
// before each request the server answers, and each answer comes before what the test does once
// the tool has ended. The kernel orders both; ThreadSanitizer cannot see it, so the two sides say
// it here. Two marks, one per direction, so that requests are not ordered among themselves.
// No-ops outside the ThreadSanitizer build.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace keel::core::testing::outside_order {

namespace detail {
inline char to_tool;
inline char from_tool;
}  // namespace detail

/// The test, before it starts a tool.
inline void tool_starts() noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&detail::to_tool);
#endif
}

/// The test, once the tool has ended.
inline void tool_ended() noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&detail::from_tool);
#endif
}

/// The test's server, as a request arrives.
inline void request_starts() noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&detail::to_tool);
#endif
}

/// The test's server, once its answer is made.
inline void request_ends() noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&detail::from_tool);
#endif
}

}  // namespace keel::core::testing::outside_order
