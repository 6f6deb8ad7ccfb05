#pragma once
// The request head as Beast's parser holds it, turned into the server's own request. Apart from
// the connection loop so that the HTTP fuzz harness links it without the rest of the server.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory_resource>

#include "keel/transport/http/message.hpp"

namespace keel::transport::serve::detail {

/// The parser keeps its header fields where this allocator says: a connection gives it an arena
/// that each request head reuses, so reading a head allocates nothing.
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using Parser = boost::beast::http::request_parser<boost::beast::http::string_body, FieldsAllocator>;

/// The method, target, version and header fields of a parsed head; the body is left out.
http::Request request_of(const Parser::value_type& msg);

}  // namespace keel::transport::serve::detail
