#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/enum_text.hpp"

/// Reads of the part relay made for one reader of this server's own, told apart by a mark in
/// their query. ffmpeg takes an input cut short for the end of the file and still succeeds; the
/// reader asks here whether any of its reads lost the upstream.
namespace keel::server::api {

/// How a relayed read of a part fell short.
enum class ReadCut {
  /// The upstream refused the read or could not be asked (no 2xx or 416 answer).
  Refused,
  /// The upstream body failed while it was read.
  Broke,
  /// The upstream sent nothing for the relay's idle limit.
  Stalled,
  /// The upstream body ended before the length it announced.
  EndedEarly,
  /// The upstream body went past the relay's byte limit.
  TooLarge,
};

/// The marks of the running readers and the first cut of each. Safe from any thread.
class PartReads {
 public:
  /// A new mark; reads carrying it are watched until `close`. Marks are no secret: a read that
  /// carries another reader's mark can only make that reader fail, never pass.
  std::uint64_t open();
  /// Records a cut of a read that carried `mark`; the first is kept, unknown marks are ignored.
  void cut(std::uint64_t mark, ReadCut why);
  /// The first cut of the mark's reads, if any; the mark is forgotten.
  std::optional<ReadCut> close(std::uint64_t mark);

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::optional<ReadCut>> open_;
};

/// `url` with the mark as the query parameter "reader" ("?" or, after a query, "&").
std::string marked_url(std::string_view url, std::uint64_t mark);

/// The value of the first "reader" parameter of a query (1 to 20 ASCII digits that fit 64
/// bits), if any.
std::optional<std::uint64_t> read_mark(std::string_view query);

}  // namespace keel::server::api

template <>
struct keel::core::EnumTexts<keel::server::api::ReadCut> {
  static constexpr EnumTable<keel::server::api::ReadCut, 5> table{
      "ReadCut",
      {"the upstream refused a read of the file", "the upstream body broke off",
       "the upstream body stalled", "the upstream body ended before its announced length",
       "the upstream body is too large"}};
};
