#pragma once

// The one table-driven record reader behind every Plex record: each record lists its keys in
// field order with a read step per field; object and array forms, duplicate refusal and the
// field kinds live here once.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/server/plex/model/reading.hpp"

namespace keel::server::plex {

namespace model::detail {

using core::json::Reader;

// Field kinds. Each reads the value under the cursor; null is refused by the plain kinds and
// gives nullopt for the optional ones.
bool read_text(Reader& r, std::string& out, std::string_view field);
bool read_text(Reader& r, std::optional<std::string>& out, std::string_view field);
bool read_flag(Reader& r, bool& out, std::string_view field);
bool read_flag(Reader& r, std::optional<bool>& out, std::string_view field);
bool read_unsigned(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                   std::string_view field);
bool read_signed(Reader& r, std::int64_t& out, std::string_view field);
bool read_float(Reader& r, double& out, std::string_view field);
// True when the value under the cursor is null, which it then consumes; otherwise only white
// space is consumed.
bool take_null(Reader& r);
// "field `f`: " + message, or the message alone for the answer's own value.
std::string in_field(std::string_view field, std::string message);

template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<U, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<U, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<U, std::uint64_t>) return "u64";
}

template <class U>
bool read_number(Reader& r, U& out, std::string_view field) {
  if constexpr (std::is_same_v<U, double>) {
    return read_float(r, out, field);
  } else if constexpr (std::is_same_v<U, std::int64_t>) {
    return read_signed(r, out, field);
  } else {
    std::uint64_t v = 0;
    if (!read_unsigned(r, std::numeric_limits<U>::max(), unsigned_name<U>(), v, field)) {
      return false;
    }
    out = static_cast<U>(v);
    return true;
  }
}

template <class T>
struct Field {
  std::string_view key;
  bool (*read)(Reader& r, T& rec, std::string_view key);
};

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Record = C;
  using Type = M;
};

template <class>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

template <class>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class E>
bool read_list(Reader& r, std::vector<E>& out, std::string_view field) {
  if (!begin_list(r, field)) return false;
  while (r.next_element()) {
    if (!read(r, out.emplace_back(), field)) return false;
  }
  return !r.failed();
}

// The read step of member M, by the member's type.
template <auto M>
bool field(Reader& r, typename MemberOf<decltype(M)>::Record& rec, std::string_view key) {
  using T = typename MemberOf<decltype(M)>::Type;
  T& out = rec.*M;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    return read_text(r, out, key);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
    return read_flag(r, out, key);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return read_number(r, out, key);
  } else if constexpr (IsOptional<T>::value) {
    if (take_null(r)) {
      out.reset();
      return !r.failed();
    }
    typename T::value_type v{};
    if (!read_number(r, v, key)) return false;
    out = v;
    return true;
  } else if constexpr (IsVector<T>::value) {
    return read_list(r, out, key);
  } else {
    return read(r, out, key);
  }
}

// The read step of a lenient number member.
template <auto M>
bool lenient(Reader& r, typename MemberOf<decltype(M)>::Record& rec, std::string_view) {
  return lenient_number(r, rec.*M);
}

void fail_extra_element(Reader& r, std::string_view record, std::size_t fields);

// Reads a record in object or array form. `record` is the record's name ("Media"), `field`
// the field it fills.
template <class T, std::size_t N>
bool read_record(Reader& r, T& out, std::string_view record, const std::array<Field<T>, N>& fields,
                 std::string_view field) {
  static_assert(N <= 64);
  const auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Reader::Kind::Object) {
    r.begin_object();
    std::bitset<N> seen;
    std::string key;
    while (r.next_key(key)) {
      std::size_t k = 0;
      while (k < N && fields[k].key != key) ++k;
      if (k == N) {
        if (!r.skip_value()) return false;
        continue;
      }
      if (seen[k]) {
        r.fail_here(core::json::duplicate_field(fields[k].key));
        return false;
      }
      seen[k] = true;
      if (!fields[k].read(r, out, fields[k].key)) return false;
    }
    return !r.failed();
  }
  if (*kind == Reader::Kind::Array) {
    r.begin_array();
    for (std::size_t k = 0; k < N; ++k) {
      if (!r.next_element()) return !r.failed();
      if (!fields[k].read(r, out, fields[k].key)) return false;
    }
    if (r.next_element()) {
      fail_extra_element(r, record, N);
      return false;
    }
    return !r.failed();
  }
  fail_type(r, std::string("struct ").append(record), field);
  return false;
}

}  // namespace model::detail
}  // namespace keel::server::plex
