#pragma once

#include <cstdint>

namespace keel::core {

/// The soft descriptor limit (RLIMIT_NOFILE) before and after `raise_descriptor_limit`.
struct DescriptorLimit {
  std::uint64_t before = 0;
  std::uint64_t now = 0;
};

/// Raises the soft descriptor limit to the hard one. The desktop's default soft limit (1024)
/// would have the listener's connections, the served files and the tools' pipes share 1024
/// descriptors; a limit that cannot be raised is left as it is.
DescriptorLimit raise_descriptor_limit() noexcept;

/// What each program does first, before any thread starts (every thread and child inherits
/// it): SIGPIPE ignored, so a write to a vanished peer is an error and never a signal, and the
/// descriptor limit raised.
DescriptorLimit prepare_process() noexcept;

}  // namespace keel::core
