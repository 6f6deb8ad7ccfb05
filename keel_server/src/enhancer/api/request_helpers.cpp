/*
 * Checks and takes apart what a client sends for an enhanced stream: the item id with its slot,
 * the query string and the segment number. Malformed input ends in a BadRequest error or an empty
 * result, so callers go on with values already in range. The query readers share any_piece and
 * differ in which repeated key they let win.
 */
#include "keel/server/enhancer/request_helpers.hpp"

#include "enhancer/api/unsigned.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/dto/ids.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::api::enhanced {
namespace {

ApiError malformed_id() { return ApiError(ErrorCode::BadRequest, "malformed item id"); }

}  // namespace

// "abc~1" gives {"abc", 1}; "abc~2" and "abc" come back whole with slot 0. The returned view
// points into item, which must outlive it.
std::pair<std::string_view, unsigned> split_slot(std::string_view item) {
  const auto tilde = item.rfind('~');
  if (tilde == std::string_view::npos) return {item, 0};
  if (detail::parse_unsigned(item.substr(tilde + 1), UINT64_MAX) == std::uint64_t{1}) {
    return {item.substr(0, tilde), 1};
  }
  return {item, 0};
}

tl::expected<std::pair<std::string, unsigned>, ApiError> enhanced_item(
    const core::library::LibrarySnapshot& snapshot, std::string_view item, const StreamGate& gate) {
  const auto [id, slot] = split_slot(item);
  constexpr std::string_view kPlex = "plex-";
  // For these ids only the form of the key is checked; the snapshot is not consulted, so readiness
  // is not judged here.
  if (id.substr(0, kPlex.size()) == kPlex) {
    if (!RemoteKey::parse(id.substr(kPlex.size()))) return tl::unexpected(malformed_id());
    return std::make_pair(std::string(id), slot);
  }
  if (!core::dto::ItemId::parse(id)) return tl::unexpected(malformed_id());
  const auto* record = snapshot.item(id);
  if (record == nullptr) return tl::unexpected(ApiError::not_found("no such item"));
  // The two gate functions may be unset, with opposite effects: without plays_off_headset the item
  // passes, without usable_unsupported an Unsupported part makes it not ready.
  bool ready = !gate.plays_off_headset || gate.plays_off_headset(*record);
  for (const auto& part : record->parts) {
    if (!ready) break;
    switch (part.playable.mode) {
      case core::dto::ServingMode::Pending:
        ready = false;
        break;
      case core::dto::ServingMode::Unsupported:
        ready = gate.usable_unsupported && gate.usable_unsupported(part);
        break;
      default:
        break;
    }
  }
  if (!ready) {
    ApiError e(ErrorCode::NotReady, "the item is not ready to stream");
    e.status = 409;
    return tl::unexpected(std::move(e));
  }
  return std::make_pair(std::string(id), slot);
}

tl::expected<std::string, ApiError> with_query(std::string path, std::string_view request_uri) {
  const auto q = request_uri.find('?');
  // A bare trailing "?" counts as no query. Otherwise a "?" is appended below, so path must not
  // bring a query of its own.
  if (q == std::string_view::npos || q + 1 == request_uri.size()) return path;
  const auto query = request_uri.substr(q + 1);
  for (unsigned char c : query) {
    // Spaces, control bytes and non-ASCII bytes cannot stand raw in a request target, and "#"
    // would begin a fragment.
    if (c < 0x21 || c > 0x7e || c == '#') {
      return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed query string"));
    }
  }
  path += '?';
  path += query;
  return path;
}

// The first piece that holds a valid number wins: for key "rate", "rate=x&rate=60" gives 60.
std::optional<std::uint32_t> query_number(std::string_view query, std::string_view key) {
  std::optional<std::uint32_t> found;
  detail::any_piece(query, [&](std::string_view piece) {
    if (piece.size() <= key.size() || piece.substr(0, key.size()) != key ||
        piece[key.size()] != '=') {
      return false;
    }
    auto n = detail::parse_unsigned(piece.substr(key.size() + 1), UINT32_MAX);
    if (n) found = static_cast<std::uint32_t>(*n);
    return n.has_value();
  });
  return found;
}

bool processor_query(std::string_view query) noexcept {
  bool on = false;
  detail::any_piece(query, [&](std::string_view piece) {
    // The first "cpu=" piece decides: "cpu=0&cpu=1" is false, and so is "cpu=10", because the
    // whole piece is compared.
    if (piece.substr(0, 4) != "cpu=") return false;
    on = piece == "cpu=1";
    return true;
  });
  return on;
}

bool on_processor(std::string_view request_uri) {
  const auto q = request_uri.find('?');
  if (q == std::string_view::npos) return false;
  return processor_query(request_uri.substr(q + 1));
}

tl::expected<std::uint32_t, ApiError> parse_segment(std::string_view segment) {
  constexpr std::string_view kExt = ".m4s";
  if (segment.size() >= kExt.size() && segment.substr(segment.size() - kExt.size()) == kExt) {
    segment.remove_suffix(kExt.size());
  }
  // "12.m4s" and "12" both give 12, and ".m4s" alone is refused as empty. The digit test is needed
  // because parse_unsigned would let a leading "+" through.
  if (!segment.empty() && core::ascii::all_digits(segment)) {
    if (auto n = detail::parse_unsigned(segment, UINT32_MAX)) {
      return static_cast<std::uint32_t>(*n);
    }
  }
  return tl::unexpected(ApiError(ErrorCode::BadRequest, "malformed segment number"));
}

// The port really in use comes first, then the configured one; a configured 0 names no port, so
// the fixed number replaces it.
std::uint16_t companion_port(std::optional<std::uint16_t> listening_port,
                             std::uint16_t settings_port) noexcept {
  if (listening_port) return *listening_port;
  return settings_port != 0 ? settings_port : 47800;
}

}  // namespace keel::server::api::enhanced
