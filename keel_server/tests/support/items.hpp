/*
 * Each builder sets only the id of a record; the parsed id is dereferenced unchecked, so its
 * literal must stay valid.
 */
#pragma once

// Library records for the planning tests.

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/dto/ids.hpp"

namespace keel::server::testing {

inline core::dto::ItemRecord make_item() {
  return core::dto::ItemRecord{.id = *core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa")};
}

inline core::dto::PartRecord make_part() {
  return core::dto::PartRecord{.id = *core::dto::PartId::parse("p_aaaaaaaaaaaaaaaa")};
}

}  // namespace keel::server::testing
