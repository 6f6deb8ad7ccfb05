#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keel/server/api/part_reads.hpp"
#include "keel/server/jellyfin_source/https_client.hpp"
#include "keel/transport/http/message.hpp"

/// Passing an upstream answer's body on to a client as it arrives, never held whole.
namespace keel::server::api::plex {

/// Bounds on a relayed body: an upstream that stalls, or sends more than a client asked for,
/// must not hold a connection (and its memory) forever.
struct RelayLimits {
  /// Longest wait for the next bytes; then the body fails and the answer ends early.
  std::chrono::milliseconds idle{30000};
  /// The body fails once more than this arrived; none: no limit.
  std::optional<std::uint64_t> max_bytes;
};

/// Pictures from Plex's photo transcoder are never larger than this.
inline constexpr std::uint64_t kPictureLimit = 32u << 20;

/// The upstream body as a response body. `length` is the upstream Content-Length when it
/// named one (the answer then carries exactly that many bytes, or ends early). `on_cut`, when
/// set, learns once, before the body's reader does, that the upstream body failed, stalled,
/// grew too large or ended short of `length`; a reader that goes away first cuts nothing.
std::unique_ptr<transport::http::BodySource> relay_body(jellyfin_source::HttpBody body,
                                                        std::optional<std::uint64_t> length,
                                                        RelayLimits limits = {},
                                                        std::function<void(ReadCut)> on_cut = {});

/// A Content-Length value as a number; none for anything but plain decimal digits.
std::optional<std::uint64_t> content_length(std::optional<std::string_view> value);

}  // namespace keel::server::api::plex
