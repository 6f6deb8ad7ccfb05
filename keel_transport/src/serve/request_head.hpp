#pragma once
// The request head as Beast's parser holds it, turned into the server's own request. Apart from
// the connection loop so that the HTTP fuzz harness links it without the rest of the server.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory_resource>
#include <string_view>

#include "keel/transport/http/message.hpp"

namespace keel::transport::serve::detail {

/// The parser keeps its header fields where this allocator says: a connection gives it an arena
/// that each request head reuses, so reading a head allocates nothing.
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using Parser = boost::beast::http::request_parser<boost::beast::http::string_body, FieldsAllocator>;

/// Empty lines (CRLF) at the start of `bytes`, before a request line: a client may send one
/// after a body, and they are ignored. `open` when a lone CR ends `bytes` after them: it may
/// begin one more, so the parser must not see it yet.
struct EmptyLines {
  std::size_t bytes = 0;
  bool open = false;
};
EmptyLines leading_empty_lines(std::string_view bytes) noexcept;

/// Whether `head`, the unparsed rest of a request head, holds an LF without a CR before it at
/// `from` or after (an LF at its very start follows a whole line, so it is bare too).
bool has_bare_lf(std::string_view head, std::size_t from) noexcept;

/// The method, target, version and header fields of a parsed head; the body is left out.
http::Request request_of(const Parser::value_type& msg);
/// `req` made into `request_of(msg)`: whatever it held before is gone, only its room is kept,
/// so a connection's requests reuse one request's lists.
void reuse_request(const Parser::value_type& msg, http::Request& req);

}  // namespace keel::transport::serve::detail
