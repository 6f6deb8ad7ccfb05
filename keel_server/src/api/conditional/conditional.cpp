/*
 * Answers two questions from request headers: whether the client's cached copy matches an ETag,
 * and whether it takes gzip. Both hand a predicate to any_element, which walks the matching header
 * fields, splits each value at its commas and stops at the first element accepted.
 */
#include "keel/server/api/conditional.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace keel::server::api::conditional {

namespace http = transport::http;

namespace {

// Allows tab and printable ASCII only. The char is read as unsigned so that bytes above 0x7F
// compare as large values, not negative ones.
bool plain_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The non-empty, trimmed elements of a comma list; commas inside double quotes do not split.
std::vector<std::string_view> elements(std::string_view v) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  // Runs one step past the end so that the last element is closed like the others: "a, b" gives
  // "a" at the comma and "b" at the end.
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] == '"') quoted = !quoted;
    if (i == v.size() || (v[i] == ',' && !quoted)) {
      auto e = trim(v.substr(start, i - start));
      if (!e.empty()) out.push_back(e);
      start = i + 1;
    }
  }
  return out;
}

// A field repeated in the request is checked each time it occurs; one with a non-plain value is
// skipped whole.
template <class F>
bool any_element(const http::Headers& headers, std::string_view name, F&& pred) {
  for (const auto& f : headers.fields()) {
    if (!http::iequals(f.name, name) || !plain_value(f.value)) continue;
    for (auto e : elements(f.value)) {
      if (pred(e)) return true;
    }
  }
  return false;
}

}  // namespace

// Weak comparison: the W/ prefix is dropped on both sides, so W/"a" matches "a". A lone * matches
// whatever the ETag is.
bool if_none_match_hits(const http::Headers& headers, std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  return any_element(headers, "If-None-Match", [&](std::string_view e) {
    if (e == "*") return true;
    if (e.starts_with("W/")) e.remove_prefix(2);
    return e == etag;
  });
}

bool accepts_gzip(const http::Headers& headers) {
  return any_element(headers, "Accept-Encoding", [](std::string_view e) {
    const auto semi = e.find(';');
    const auto coding = trim(e.substr(0, semi));
    if (!http::iequals(coding, "gzip") && !http::iequals(coding, "x-gzip")) return false;
    std::string_view params = semi == std::string_view::npos ? "" : e.substr(semi + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      const auto param = params.substr(0, next);
      params = next == std::string_view::npos ? "" : params.substr(next + 1);
      const auto eq = param.find('=');
      const auto name = trim(param.substr(0, eq));
      // Parameters other than q are passed over, and the first q decides: "gzip;q=0" refuses,
      // "gzip;q=0.5" accepts. Without a q the coding is accepted.
      if (name != "q" && name != "Q") continue;
      const std::string value(eq == std::string_view::npos ? "" : trim(param.substr(eq + 1)));
      char* end = nullptr;
      const float q = std::strtof(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size()) return true;  // not a number
      return q > 0;
    }
    return true;
  });
}

}  // namespace keel::server::api::conditional
