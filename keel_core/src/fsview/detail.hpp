#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <tl/expected.hpp>

#include "keel/core/io_error.hpp"

namespace keel::core::fsview_detail {

inline constexpr int kRenameAttempts = 5;
inline constexpr std::chrono::milliseconds kRenameRetryDelay{20};

/// Runs `rename_once` until it succeeds or fails with anything but permission-denied, at most
/// `kRenameAttempts` times, calling `wait` between attempts.
tl::expected<void, IoError> rename_with_retry(
    const std::function<tl::expected<void, IoError>()>& rename_once,
    const std::function<void(std::chrono::milliseconds)>& wait);

/// A path as the OS takes it; fails with invalid-input when it holds a NUL byte.
tl::expected<const char*, IoError> os_path(const std::filesystem::path& path);

}  // namespace keel::core::fsview_detail
