/*
 * Turns a dynamic JSON record into text by walking it recursively and handing each node to a
 * streaming writer. The append form writes into the caller's string, and the other form runs the
 * same walk on a fresh one.
 */
#include "keel/server/jellyfin/dto/record.hpp"

#include <cmath>

namespace keel::server::jellyfin::dto {

namespace {

void write(core::json::Writer& w, const Record& v) {
  switch (v.type()) {
    case Record::value_t::object:
      w.begin_object();
      for (const auto& [key, member] : v.items()) {
        w.key(key);
        write(w, member);
      }
      w.end_object();
      return;
    case Record::value_t::array:
      w.begin_array();
      for (const auto& element : v) write(w, element);
      w.end_array();
      return;
    case Record::value_t::string:
      // get_ref borrows the stored string, where get would copy it.
      w.value(v.get_ref<const std::string&>());
      return;
    case Record::value_t::boolean:
      w.value(v.get<bool>());
      return;
    case Record::value_t::number_integer:
      w.value(v.get<std::int64_t>());
      return;
    case Record::value_t::number_unsigned:
      w.value(v.get<std::uint64_t>());
      return;
    case Record::value_t::number_float:
      w.value(v.get<double>());
      return;
    // Null lands here, as does any kind without a case above.
    default:
      w.null();
      return;
  }
}

}  // namespace

void append_record(std::string& out, const Record& record) {
  core::json::Writer w(out);
  write(w, record);
}

std::string write_record(const Record& record) {
  std::string out;
  append_record(out, record);
  return out;
}

// JSON has no form for infinity or NaN, so both become null while 7.5 stays 7.5.
Record finite_or_null(double d) { return std::isfinite(d) ? Record(d) : Record(nullptr); }

Record to_record(const core::json::Value& value) { return Record(value); }

}  // namespace keel::server::jellyfin::dto
