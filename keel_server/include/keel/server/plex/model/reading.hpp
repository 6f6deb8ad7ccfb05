#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"

/// How Plex answers are read: every record straight from the answer's bytes through the pull
/// reader, in object form (keys matched exactly, a record's key at most once, other keys
/// skipped) or array form (values by field position). Missing keys leave a field's empty
/// value; a fault anywhere fails the whole answer.
///
/// Messages name the value's kind and the field, never a text's content: answers carry
/// tokens and addresses with tokens in them.
namespace keel::server::plex {

/// A failed read: the reader's message with the line and column of the fault.
using ReadError = core::json::ParseError;

/// Arrays and objects may nest this many levels, the answer's own value being level 1.
inline constexpr std::size_t kMaxNesting = 127;

namespace model {

/// A lenient number field of 8 or 32 bits: any well-formed JSON value. A non-negative whole
/// number, or a string holding one ("+" allowed, leading zeros allowed, White_Space trimmed
/// from both ends), gives the number when it fits the width; everything else gives nullopt.
/// Returns false only when the value is malformed or nests too deep (the reader's error).
bool lenient_number(core::json::Reader& r, std::optional<std::uint8_t>& out);
bool lenient_number(core::json::Reader& r, std::optional<std::uint32_t>& out);

/// The text part of the lenient rule: the number a string holds, or nullopt.
std::optional<std::uint64_t> lenient_digits(std::string_view text);

/// Fails the read at the value under the cursor with "invalid type: <kind>, expected
/// <expected>", prefixed by "field `<field>`: " when a field is named.
void fail_type(core::json::Reader& r, std::string_view expected, std::string_view field);

/// Opens the array of a list field ("expected a sequence" otherwise).
bool begin_list(core::json::Reader& r, std::string_view field);

}  // namespace model

/// Reads one whole answer whose value is one record of kind T (any record with a `read`
/// operation); only white space may follow the value.
template <class T>
tl::expected<T, ReadError> read_answer(std::string_view bytes) {
  core::json::Reader r(bytes, kMaxNesting + 1);
  T out{};
  if (!read(r, out) || !r.finish()) return tl::make_unexpected(r.error());
  return out;
}

/// Reads one whole answer whose value is an array of records of kind T.
template <class T>
tl::expected<std::vector<T>, ReadError> read_answer_list(std::string_view bytes) {
  core::json::Reader r(bytes, kMaxNesting + 1);
  std::vector<T> out;
  if (model::begin_list(r, {})) {
    while (r.next_element()) {
      if (!read(r, out.emplace_back())) break;
    }
  }
  if (r.failed() || !r.finish()) return tl::make_unexpected(r.error());
  return out;
}

}  // namespace keel::server::plex
