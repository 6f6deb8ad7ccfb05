/*
 * Tracks open reads by a numeric mark and remembers why a read was cut short. The mark travels in
 * a URL's query, so that a later request can be matched to its open read; one mutex guards the
 * counter and the table.
 */
#include "keel/server/api/part_reads.hpp"

#include "keel/server/api/plex/parts.hpp"

namespace keel::server::api {

std::uint64_t PartReads::open() {
  std::lock_guard lock(mu_);
  const std::uint64_t mark = next_++;
  open_.emplace(mark, std::nullopt);
  return mark;
}

void PartReads::cut(std::uint64_t mark, ReadCut why) {
  std::lock_guard lock(mu_);
  const auto it = open_.find(mark);
  // The first reason wins, and an unknown or closed mark is ignored.
  if (it != open_.end() && !it->second) it->second = why;
}

std::optional<ReadCut> PartReads::close(std::uint64_t mark) {
  std::lock_guard lock(mu_);
  const auto it = open_.find(mark);
  if (it == open_.end()) return std::nullopt;
  const auto cut = it->second;
  open_.erase(it);
  return cut;
}

std::string marked_url(std::string_view url, std::uint64_t mark) {
  std::string out(url);
  // With mark 7, "a?x=1" becomes "a?x=1&reader=7" and "a" becomes "a?reader=7".
  out += url.find('?') == std::string_view::npos ? "?" : "&";
  out += "reader=" + std::to_string(mark);
  return out;
}

std::optional<std::uint64_t> read_mark(std::string_view query) {
  constexpr std::string_view kName = "reader=";
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The first reader pair decides, even when its value does not parse.
    if (pair.starts_with(kName)) return plex::part_id(pair.substr(kName.size()));
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace keel::server::api
