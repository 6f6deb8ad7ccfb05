/*
 * Splits a raw query string into pairs, decodes them and answers lookups by name, ignoring ASCII
 * case. Splitting comes before decoding, so an encoded "&" or "=" stays part of its value.
 */
#include "keel/server/jellyfin/query.hpp"

#include <algorithm>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/server/api/router.hpp"

namespace keel::server::jellyfin {

// Nothing is decoded yet: "a=1&&b&c=x=y" gives a with "1", b with an empty value and c with "x=y".
QueryPairs query_pairs(std::optional<std::string_view> query) {
  QueryPairs out;
  std::string_view rest = query.value_or("");
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(std::string(piece.substr(0, eq)), eq == std::string_view::npos
                                                           ? std::string()
                                                           : std::string(piece.substr(eq + 1)));
  }
  return out;
}

// Pluses become spaces before decoding, so an encoded plus survives: "a+b%2Bc" reads "a b+c". One
// bad escape fails the whole query.
tl::expected<QueryMap, std::string> QueryMap::parse(std::optional<std::string_view> query) {
  QueryMap out;
  for (auto& [name, value] : query_pairs(query)) {
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    auto n = api::percent_decode(name);
    auto v = api::percent_decode(value);
    if (!n || !v) return tl::unexpected(std::string("invalid percent-encoding"));
    out.pairs_.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

// The last match decides, even when empty: "Limit=5&limit=" gives nothing. The view points into
// this map.
std::optional<std::string_view> QueryMap::param(std::string_view name) const {
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
    if (!core::ascii::iequals(it->first, name)) continue;
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> QueryMap::number(std::string_view name) const {
  const auto v = param(name);
  if (!v) return std::nullopt;
  const auto n = core::num::parse_u64(*v);
  return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

// Collects from every matching pair, so "ids=1,2&ids=3" gives 1, 2, 3. Empty parts between commas
// are kept.
std::vector<std::string> QueryMap::list(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : pairs_) {
    if (value.empty() || !core::ascii::iequals(key, name)) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      out.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace keel::server::jellyfin
