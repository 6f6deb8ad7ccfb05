#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "keel/core/io_error.hpp"

namespace keel::server::enhancer {

/// One answer of a worker as the link reads it. Owned by the caller.
struct WorkerAnswer {
  std::uint16_t status = 0;
  /// The raw values of these answer headers; absent when the worker sent none.
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;
  std::optional<std::string> content_range;
  std::optional<std::string> retry_after;
  /// The whole body; empty for HEAD.
  std::string body;
};
using EnhancerReply = WorkerAnswer;

/// Why a worker request failed.
struct EnhancerError {
  enum class Kind {
    /// No worker could be had for the slot; `text` is the probe status text.
    Unavailable,
    /// Connecting, one of the two time-outs, or the exchange failed; `io` says which.
    Io,
  };
  Kind kind = Kind::Unavailable;
  std::string text;
  std::optional<core::IoError> io;

  static EnhancerError unavailable(std::string text) {
    return {Kind::Unavailable, std::move(text), std::nullopt};
  }
  static EnhancerError io_error(core::IoError e) {
    std::string t = e.text();
    return {Kind::Io, std::move(t), std::move(e)};
  }
};

}  // namespace keel::server::enhancer
