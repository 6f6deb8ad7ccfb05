/*
 * Converts between binary messages and the HTTP pieces they carry. frame and read_frame are
 * inverses over a header made of a big-endian stream number and one kind byte. A request head
 * arrives as JSON text; read_request_head turns it into a RequestHead, and build_request checks
 * that and joins it with a body into an http::Request. Answers go the other way through
 * response_head_text. No state is kept between calls: malformed input comes back as an empty
 * optional or an error string, while a single header that cannot be carried is dropped without
 * failing the rest.
 */
#include "keel/server/remote/web/stream.hpp"

#include <array>

#include "keel/core/ascii.hpp"
#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/json_record.hpp"

namespace keel::server::remote::web_door {

namespace {

namespace http = transport::http;
namespace json = core::json;

// The known members nest three deep: the object, the header list and each pair in it.
constexpr std::size_t kHeadDepth = 16;

// RFC 9110 tchar.
bool is_token_char(char c) noexcept {
  if (core::ascii::is_letter(static_cast<unsigned char>(c)) ||
      core::ascii::is_digit(static_cast<unsigned char>(c))) {
    return true;
  }
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return kMarks.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Control bytes other than tab, and DEL, cannot travel in a request's field value.
bool carriable_request_value(std::string_view v) noexcept {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Stricter than the request check: bytes above 0x7E are refused too. Header bytes need not be
// valid UTF-8, but the JSON text they would be copied into must be.
bool carriable_response_value(std::string_view v) noexcept {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Takes exactly two strings. The length errors are set only when the reader has not failed
// already, so an earlier and more precise error is not overwritten.
bool read_pair(json::Reader& r, std::pair<std::string, std::string>& out) {
  if (!r.begin_array()) return false;
  if (!r.next_element() || !r.read_string(out.first)) {
    if (!r.failed()) r.fail_here("invalid length 0, expected a pair");
    return false;
  }
  if (!r.next_element() || !r.read_string(out.second)) {
    if (!r.failed()) r.fail_here("invalid length 1, expected a pair");
    return false;
  }
  if (r.next_element()) {
    r.fail_here("invalid length, expected a pair");
    return false;
  }
  return !r.failed();
}

// Keeps the order and any repeated names. After a failure `out` still holds the pairs read so far,
// so the caller has to discard it.
bool read_headers(json::Reader& r, std::vector<std::pair<std::string, std::string>>& out) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    std::pair<std::string, std::string> field;
    if (!read_pair(r, field)) return false;
    out.push_back(std::move(field));
  }
  return !r.failed();
}

void append_be32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

}  // namespace

// Stream 258, kind 1 and payload "hi" give the bytes 00 00 01 02 01 68 69. kFrameHeader must equal
// the five bytes written before the payload, since read_frame cuts there.
std::string frame(std::uint32_t stream, std::uint8_t kind, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeader + payload.size());
  append_be32(out, stream);
  out += static_cast<char>(kind);
  out.append(payload);
  return out;
}

// The payload is a view into `message`, which must outlive the result. A message of just the
// header is valid and has an empty payload; the kind is passed on unchecked.
std::optional<FrameView> read_frame(std::string_view message) noexcept {
  if (message.size() < kFrameHeader) return std::nullopt;
  // Going through unsigned char matters: where char is signed, byte 0xFF would widen to 0xFFFFFFFF
  // and overwrite the other bytes of the stream number.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(
                                             static_cast<unsigned char>(message[i])); };
  FrameView out;
  out.stream = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  out.kind = static_cast<std::uint8_t>(byte(4));
  out.payload = message.substr(kFrameHeader);
  return out;
}

std::optional<RequestHead> read_request_head(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kKeys{"method", "url", "headers"};
  RequestHead out;
  json::Reader r(text, kHeadDepth);
  // `k` is the position in kKeys, so the key list and these branches must change together.
  const bool ok = json::read_record(r, "RequestHead", kKeys, 2, 2, [&](std::size_t k) {
    if (k == 0) return r.read_string(out.method);
    if (k == 1) return r.read_string(out.url);
    return read_headers(r, out.headers);
  });
  if (!ok || r.failed() || !r.finish()) return std::nullopt;
  return out;
}

tl::expected<http::Request, std::string> build_request(const RequestHead& head, std::string body) {
  const std::string_view url = head.url;
  // "/" and "/a" pass. "//host/a" is refused because a leading double slash names another host
  // instead of a path. The size test keeps url[1] in range for "/".
  if (url.empty() || url.front() != '/' || (url.size() > 1 && url[1] == '/')) {
    return tl::unexpected(std::string("not a path"));
  }
  if (!is_token(head.method)) return tl::unexpected(std::string("invalid HTTP method"));
  if (head.method == "CONNECT") {
    return tl::unexpected(std::string("not a method a browser's fetch sends"));
  }
  // What a request line could not carry.
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return tl::unexpected(std::string("bad target"));
  }
  http::Request req;
  req.method = http::parse_method(head.method);
  // Keeps the method's own spelling beside the parsed value.
  req.method_token = head.method;
  req.target = head.url;
  req.version = 11;
  for (const auto& [name, value] : head.headers) {
    if (!is_token(name) || !carriable_request_value(value)) continue;
    std::string lower = core::ascii::lowered(name);
    // Lowered first so that "Host" and "HOST" are caught alike. These fields describe the
    // connection or the body's framing; a content-length from the head could disagree with the
    // body attached below.
    if (lower == "host" || lower == "connection" || lower == "upgrade" ||
        lower == "content-length" || lower == "transfer-encoding") {
      continue;
    }
    req.headers.add(std::move(lower), value);
  }
  req.body = std::move(body);
  return req;
}

// Status 200 with Content-Type text/plain gives
// {"status":200,"headers":[["content-type","text/plain"]]}. Pairs instead of an object let a
// repeated field such as set-cookie keep each of its values.
std::string response_head_text(unsigned status, const http::Headers& headers) {
  std::string out = R"({"status":)";
  out += std::to_string(status);
  out += R"(,"headers":[)";
  bool first = true;
  for (const auto& field : headers.fields()) {
    if (!carriable_response_value(field.value)) continue;
    // Placed after the skip above, so a dropped field leaves no stray comma.
    if (!first) out += ',';
    first = false;
    out += '[';
    json::append_string(out, core::ascii::lowered(field.name));
    out += ',';
    json::append_string(out, field.value);
    out += ']';
  }
  out += "]}";
  return out;
}

}  // namespace keel::server::remote::web_door
