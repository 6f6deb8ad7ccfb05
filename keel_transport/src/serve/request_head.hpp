#pragma once
// The request head as Beast's parser holds it, turned into the server's own request. Apart from
// the connection loop so that the HTTP fuzz harness links it without the rest of the server.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "keel/transport/http/message.hpp"

namespace keel::transport::serve::detail {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

/// The method, target, version and header fields of a parsed head; the body is left out.
http::Request request_of(const Parser::value_type& msg);

}  // namespace keel::transport::serve::detail
