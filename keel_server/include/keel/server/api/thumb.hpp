#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "keel/server/api/memory_source.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Title thumbnails scaled to the width a client asks for, kept in a small memory cache.
namespace keel::server::api::thumb {

inline constexpr std::uint32_t kSmallestWidth = 160;
inline constexpr std::uint32_t kLargestWidth = 1280;
inline constexpr std::uint32_t kDefaultWidth = 640;
/// Thumbnail files above this are streamed as they are, never decoded.
inline constexpr std::uint64_t kScalingLimit = 8 * 1024 * 1024;
/// The most the cache holds; a larger picture is not kept.
inline constexpr std::uint64_t kCacheBudget = 16 * 1024 * 1024;
inline constexpr int kJpegQuality = 85;
/// A JPEG whose decoding would need more memory than this is not scaled.
inline constexpr std::uint64_t kDecodeMemoryLimit = 512ULL * 1024 * 1024;

/// A cached picture: the thumbnail file's stored ETag and the width.
struct ThumbKey {
  std::string etag;
  std::uint32_t width = 0;
  friend bool operator==(const ThumbKey&, const ThumbKey&) = default;
};

struct ThumbKeyHash {
  std::size_t operator()(const ThumbKey& k) const noexcept {
    return std::hash<std::string>{}(k.etag) * 31 + k.width;
  }
};

/// The scaled pictures of one router, evicted in insertion order once over the budget. Safe
/// from any thread; the lock covers only the map and queue operations.
class ThumbCache {
 public:
  /// The picture stored under `key`; does not change the eviction order.
  SharedBytes get(const ThumbKey& key) const;
  /// Stores `bytes` unless the key is present (the first writer wins) or the buffer alone is
  /// over the budget; then drops the oldest entries while the total is over the budget.
  void put(const ThumbKey& key, SharedBytes bytes);

  std::uint64_t total() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ThumbKey> order_;
  std::unordered_map<ThumbKey, SharedBytes, ThumbKeyHash> entries_;
  std::uint64_t total_ = 0;
};

/// The query of the thumbnail route: an optional width.
struct ThumbQuery {
  std::optional<std::uint32_t> w;

  /// Other keys are ignored; a `w` that is no unsigned 32-bit number, or given twice, gives
  /// the reason text.
  static tl::expected<ThumbQuery, std::string> parse(std::optional<std::string_view> query);
};

/// `w` (default 640) brought into 160..1280.
std::uint32_t clamp_width(std::optional<std::uint32_t> w) noexcept;

/// The stored ETag with its trailing quotes removed, "-w<width>" and a closing quote.
std::string width_etag(std::string_view stored, std::uint32_t width);

/// `jpeg` scaled to exactly `width` pixels wide (3-lobe Lanczos, quality 85); none when the
/// picture is not wider than `width`, cannot be decoded within the memory limit (judged from
/// the header before anything is allocated) or cannot be encoded.
std::optional<std::vector<std::uint8_t>> scale_down(std::span<const std::uint8_t> jpeg,
                                                    std::uint32_t width);

/// GET (and HEAD) /v1/items/{item_id}/thumb?w=<width>.
boost::asio::awaitable<transport::http::Response> thumbnail(
    const ApiState& state, std::shared_ptr<ThumbCache> cache, std::string_view item_id,
    ThumbQuery query, transport::http::Method method, const transport::http::Headers& headers);

/// The route's handler over `thumbnail`: reads the path and the query of `req`.
boost::asio::awaitable<transport::http::Response> get_thumbnail(const ApiState& state,
                                                                std::shared_ptr<ThumbCache> cache,
                                                                transport::http::Request& req);

}  // namespace keel::server::api::thumb
