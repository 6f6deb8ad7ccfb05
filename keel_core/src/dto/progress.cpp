/*
 * Reads and writes playback progress, one record per item id. Reading is strict: the first bad
 * key, id or field ends it with an error text, and the partly filled record or map is dropped.
 * Number readers add their own rule for non-finite values, an error for a position but "none" for
 * a duration, so that what is written can be loaded again.
 */
#include "keel/core/dto/progress.hpp"

#include <cmath>
#include <utility>

namespace keel::core::dto {
namespace {

using json::Value;

// A failure from get_f64 falls through the test and is returned unchanged; only a number that was
// read can get the finite check.
tl::expected<double, std::string> get_position(const Value& v) {
  auto n = json::get_f64(v);
  // A non-finite position would be written as null and then fail every later load.
  if (n && !std::isfinite(*n)) return tl::unexpected(json::invalid_value(v, "a finite f64"));
  return n;
}

// Three outcomes: an error if the value is no number, an empty optional if it is not finite,
// otherwise the number.
tl::expected<std::optional<double>, std::string> get_duration(const Value& v) {
  auto n = json::get_f64(v);
  if (!n) return tl::unexpected(std::move(n.error()));
  // Written as null anyway; reading it as none keeps the stored form stable.
  if (!std::isfinite(*n)) return std::optional<double>{};
  return std::optional<double>{*n};
}

}  // namespace

tl::expected<ProgressRecord, std::string> ProgressRecord::from_json(const Value& value) {
  ProgressRecord r;
  auto ok = json::ObjectReader("ProgressRecord")
                .required("position_sec", json::into(r.position_sec, get_position))
                .optional("duration_sec",
                          [&r](const Value& v) -> tl::expected<void, std::string> {
                            // or_null writes an unset duration as null, so null has to be accepted
                            // here; get_duration is called only for other values.
                            if (v.is_null()) {
                              r.duration_sec.reset();
                              return {};
                            }
                            auto d = get_duration(v);
                            if (!d) return tl::unexpected(std::move(d.error()));
                            r.duration_sec = *d;
                            return {};
                          })
                .required("finished", json::into(r.finished, json::get_bool))
                .optional("updated_ms", json::into(r.updated_ms, json::get_i64))
                .required("part_ids", json::into(r.part_ids,
                                                 [](const Value& v) {
                                                   // One id that PartId::from_json refuses fails the
                                                   // whole record.
                                                   return json::get_array(v, PartId::from_json);
                                                 }))
                .reject_duplicates()
                .read(value);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return r;
}

tl::expected<ProgressMap, std::string> ProgressMap::from_json(const Value& value) {
  ProgressMap map;
  // Fills map through the captured reference while the ObjectReader runs, so map must be declared
  // before it and outlive the read.
  auto read_items = [&map](const Value& items) -> tl::expected<void, std::string> {
    if (!items.is_object()) return tl::unexpected(json::invalid_type(items, "a map"));
    for (const auto& [key, v] : items.items()) {
      // The key is checked before its record is read, so an entry with a bad id and a bad record
      // reports the id.
      auto id = ItemId::checked(key);
      if (!id) return tl::unexpected(std::move(id.error()));
      auto record = ProgressRecord::from_json(v);
      if (!record) return tl::unexpected(std::move(record.error()));
      // A repeated id: the later record wins.
      map.items.insert_or_assign(std::move(*id), std::move(*record));
    }
    return {};
  };
  // "items" is required: an object without it is an error, while an empty "items" object gives an
  // empty map.
  auto ok = json::ObjectReader("ProgressMap").required("items", read_items).read(value);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return map;
}

Value to_json(const ProgressRecord& r) {
  Value o = Value::object();
  o["position_sec"] = r.position_sec;
  o["duration_sec"] = json::or_null(r.duration_sec);
  o["finished"] = r.finished;
  o["updated_ms"] = r.updated_ms;
  Value ids = Value::array();
  // Keeps the order of part_ids, and an empty list is still written as an array, since from_json
  // requires the key.
  for (const PartId& id : r.part_ids) ids.push_back(to_json(id));
  o["part_ids"] = std::move(ids);
  return o;
}

Value to_json(const ProgressMap& m) {
  Value items = Value::object();
  // The map's keys are unique: members go straight to the end.
  for (const auto& [id, record] : m.items) json::append_member(items, id.text(), to_json(record));
  Value o = Value::object();
  o["items"] = std::move(items);
  return o;
}

}  // namespace keel::core::dto
