/*
 * Maps the JSON keys of Plex's response wrapper to structs through per-record tables and the
 * shared read_record. An Envelope holds the Container under `MediaContainer`, and the Container in
 * turn carries metadata, directories and hubs. Table order and array counts must stay in step with
 * the entries.
 */
#include "keel/server/plex/model/container.hpp"

#include "record_reader.hpp"

namespace keel::server::plex {

namespace {

using model::detail::Field;
using model::detail::field;

// Keys in field order: the order of the array form too.
constexpr std::array<Field<Directory>, 6> kDirectoryFields{{
    {"key", field<&Directory::key>},
    {"title", field<&Directory::title>},
    {"type", field<&Directory::type>},
    {"agent", field<&Directory::agent>},
    {"size", field<&Directory::size>},
    {"thumb", field<&Directory::thumb>},
}};

constexpr std::array<Field<Hub>, 1> kHubFields{{{"Metadata", field<&Hub::metadata>}}};

// Key case matters to the mapping: `Metadata`, `Directory` and `Hub` are capitalised and singular,
// though two of their members have plural names.
constexpr std::array<Field<Container>, 8> kContainerFields{{
    {"size", field<&Container::size>},
    {"totalSize", field<&Container::total_size>},
    {"machineIdentifier", field<&Container::machine_identifier>},
    {"friendlyName", field<&Container::friendly_name>},
    {"version", field<&Container::version>},
    {"Metadata", field<&Container::metadata>},
    {"Directory", field<&Container::directories>},
    {"Hub", field<&Container::hubs>},
}};

// The only key at the outermost level; the payload's own keys belong in the Container table.
constexpr std::array<Field<Envelope>, 1> kEnvelopeFields{{
    {"MediaContainer", field<&Envelope::media_container>},
}};

}  // namespace

bool read(core::json::Reader& r, Directory& out, std::string_view f) {
  return model::detail::read_record(r, out, "Directory", kDirectoryFields, f);
}
bool read(core::json::Reader& r, Hub& out, std::string_view f) {
  return model::detail::read_record(r, out, "Hub", kHubFields, f);
}
bool read(core::json::Reader& r, Container& out, std::string_view f) {
  return model::detail::read_record(r, out, "Container", kContainerFields, f);
}
// The entry point for a whole response, since the Envelope is the outermost of these records.
bool read(core::json::Reader& r, Envelope& out, std::string_view f) {
  return model::detail::read_record(r, out, "Envelope", kEnvelopeFields, f);
}

}  // namespace keel::server::plex
