#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "keel/core/json.hpp"

/// The JSON records the TV apps parse. Their objects keep their members in ascending byte
/// order of the keys (upper-case letters first), whatever order they were set in; setting a
/// key again replaces its value. Integers stay integers; floats are written in the shortest
/// round-trip form with ".0" on whole values, and a float that is not finite is null.
namespace keel::server::jellyfin::dto {

/// A record: every object in it is a sorted map.
using Record = nlohmann::json;

/// The compact text of a record, appended to `out`. Texts that are not UTF-8 are mended.
void append_record(std::string& out, const Record& record);
/// The compact text of a record.
std::string write_record(const Record& record);

/// A float member: `d`, or null when it is not finite.
Record finite_or_null(double d);

/// A document of the rest of the program (member order as read) as a record: its objects
/// become sorted maps, the last of two equal keys winning.
Record to_record(const core::json::Value& value);

}  // namespace keel::server::jellyfin::dto
