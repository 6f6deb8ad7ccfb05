#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

/// The query of a Jellyfin request, read once where the request enters.
namespace keel::server::jellyfin {

/// The raw query split at every "&" (empty pieces dropped), each piece at its first "=";
/// nothing decoded, order kept. None gives no pairs.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs query_pairs(std::optional<std::string_view> query);

/// Every parameter of a query in the order sent, names and values percent-decoded ("+" reads
/// as a space). Names are looked up without regard to ASCII case. Real clients send some
/// lists as repeated keys (IncludeItemTypes=Movie&IncludeItemTypes=Series), so `list` joins
/// every occurrence; the single-value lookups take the last one.
class QueryMap {
 public:
  QueryMap() = default;

  /// The query text after "?" (none: an empty map). A malformed escape or a name or value that
  /// is not UTF-8 is refused with "invalid percent-encoding".
  static tl::expected<QueryMap, std::string> parse(std::optional<std::string_view> query);

  /// The last value of the name; an empty one counts as absent.
  std::optional<std::string_view> param(std::string_view name) const;
  /// `param` read as an unsigned 64-bit decimal (one leading "+" allowed); anything else, or a
  /// value beyond 64 bits, counts as absent.
  std::optional<std::uint64_t> number(std::string_view name) const;
  /// The pieces of every value of the name cut at ",", in order, kept exactly as cut (empty
  /// pieces too); empty values add nothing.
  std::vector<std::string> list(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const noexcept { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace keel::server::jellyfin
