/*
 * Reads an HTTP request head from a byte buffer into the server's own request type.
 * parse_request_head skips empty lines, feeds the rest to a Beast parser until the head is done,
 * then has request_of build the result through reuse_request. An incomplete, malformed or
 * oversized head gives nullopt.
 */
#include "serve/request_head.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <iterator>

#include "keel/transport/serve.hpp"

namespace keel::transport::serve {

namespace detail {

EmptyLines leading_empty_lines(std::string_view bytes) noexcept {
  EmptyLines lines;
  while (bytes.substr(lines.bytes, 2) == "\r\n") lines.bytes += 2;
  // With "\r\n\r" this leaves `bytes` at 2 and sets `open`; with "\r\nG" it is 2 and `open` stays
  // false.
  lines.open = bytes.substr(lines.bytes) == "\r";
  return lines;
}

bool has_bare_lf(std::string_view head, std::size_t from) noexcept {
  for (std::size_t i = head.find('\n', from); i != std::string_view::npos;
       i = head.find('\n', i + 1)) {
    // The look back may reach before `from`, so a CR at `from - 1` still pairs with an LF at
    // `from`.
    if (i == 0 || head[i - 1] != '\r') return true;
  }
  return false;
}

http::Request request_of(const Parser::value_type& msg) {
  http::Request req;
  reuse_request(msg, req);
  return req;
}

void reuse_request(const Parser::value_type& msg, http::Request& req) {
  req.method_token.assign(msg.method_string());
  req.method = http::parse_method(req.method_token);
  req.target.assign(msg.target());
  req.version = msg.version();
  req.headers.clear();
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.body.clear();
  req.body_too_large = false;
  req.extensions.clear();
  req.params.clear();
}

}  // namespace detail

std::optional<http::Request> parse_request_head(std::string_view bytes, std::size_t header_limit) {
  // Empty lines before the request line count toward the head's limit.
  std::size_t used = detail::leading_empty_lines(bytes).bytes;
  // Keeps the subtraction below from wrapping. With a limit of 100 and two empty lines, the parser
  // is left 96.
  if (used >= header_limit) return std::nullopt;
  detail::Parser parser;
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(header_limit - used, UINT32_MAX)));
  // Beast would otherwise refuse a head whose Content-Length exceeds its default body limit,
  // though no body is read here.
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  // The parser may take the head in several calls, as it does from a socket.
  while (used < bytes.size() && !parser.is_header_done()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == boost::beast::http::error::need_more) break;
    if (ec) return std::nullopt;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_header_done()) return std::nullopt;
  return detail::request_of(parser.get());
}

}  // namespace keel::transport::serve
