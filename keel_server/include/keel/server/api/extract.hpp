#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/transport/http/message.hpp"

/// Reading a request's query the way every route does, with plain-text refusals (JSON bodies:
/// json_body.hpp).
namespace keel::server::api::extract {

/// The first value of `name` in the query, percent-decoded ("+" is a space); none when absent.
/// A malformed escape is an error text.
tl::expected<std::optional<std::string>, std::string> query_value(
    const transport::http::Request& req, std::string_view name);

/// The values of the keys in `names`, percent-decoded ("+" is a space), in the order of
/// `names`; none for a key not given. Keys are matched exactly; others are ignored. A named
/// key given twice is refused ("duplicate field `k`"), as is a malformed escape anywhere.
tl::expected<std::vector<std::optional<std::string>>, std::string> query_fields(
    const transport::http::Request& req, std::span<const std::string_view> names);

/// A query value as an unsigned 32-bit decimal number (one leading "+" allowed); the refusal
/// names the key ("size: invalid digit found in string").
tl::expected<std::optional<std::uint32_t>, std::string> u32_field(
    std::string_view name, const std::optional<std::string>& value);

/// A query value that is exactly "true" or "false".
tl::expected<std::optional<bool>, std::string> bool_field(std::string_view name,
                                                          const std::optional<std::string>& value);

/// 400 with "Failed to deserialize query string: " + `why`.
transport::http::Response bad_query(std::string_view why);

}  // namespace keel::server::api::extract
