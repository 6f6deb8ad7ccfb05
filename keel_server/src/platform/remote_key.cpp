/*
 * Accepts two forms of key, "jf_" followed by 32 hex digits or a plain number of 1 to 20 digits,
 * and refuses all other text.
 */
#include "keel/server/remote_key.hpp"

#include <algorithm>

#include "keel/core/ascii.hpp"

namespace keel::server {
namespace {

constexpr std::string_view kUpstream = "jf_";
constexpr std::size_t kUpstreamDigits = 32;
constexpr std::size_t kMaxRatingDigits = 20;

}  // namespace

std::optional<RemoteKey> RemoteKey::parse(std::string_view text) {
  namespace ascii = core::ascii;
  if (text.starts_with(kUpstream)) {
    const auto id = text.substr(kUpstream.size());
    if (id.size() != kUpstreamDigits || !std::all_of(id.begin(), id.end(), ascii::is_hex_digit)) {
      return std::nullopt;
    }
    return RemoteKey(text, true);
  }
  if (text.empty() || text.size() > kMaxRatingDigits || !ascii::all_digits(text)) {
    return std::nullopt;
  }
  return RemoteKey(text, false);
}

// The view points into this key's own text, so it must not outlive the key. A numeric key gives an
// empty view.
std::string_view RemoteKey::upstream_id() const noexcept {
  if (!upstream_) return {};
  return std::string_view(text_).substr(kUpstream.size());
}

}  // namespace keel::server
