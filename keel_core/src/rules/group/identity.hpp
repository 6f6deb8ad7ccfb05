#pragma once

#include <stdexcept>
#include <string>
#include <tl/expected.hpp>

#include "keel/core/rules/ids.hpp"

namespace keel::core::rules::group::detail {

/// The identifier of a name the grouping works on. Those names are valid UTF-8 (candidates,
/// keys and the texts made from them), so a refusal here is a bug, not a condition of the data.
template <class Id>
Id required(tl::expected<Id, ids::IdError> id) {
  if (!id)
    throw std::logic_error(std::string("identifier of a grouped name: ") +
                           std::string(ids::id_error_text(id.error())));
  return std::move(*id);
}

}  // namespace keel::core::rules::group::detail
