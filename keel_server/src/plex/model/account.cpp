/*
 * Binds the JSON keys of Plex account records to struct members, one constexpr table per record,
 * and lets the shared read_record do the reading. Each read overload adds the record's name and
 * its table and returns the result unchanged. Supporting a new key means adding a table entry and
 * raising the array's count: too small a count fails to compile, while too large a one leaves
 * blank entries at the end.
 */
#include "keel/server/plex/model/account.hpp"

#include "record_reader.hpp"

namespace keel::server::plex {

namespace {

using model::detail::Field;
using model::detail::field;

// Keys in field order: the order of the array form too.
constexpr std::array<Field<Pin>, 4> kPinFields{{
    {"id", field<&Pin::id>},
    {"code", field<&Pin::code>},
    {"expiresIn", field<&Pin::expires_in>},
    {"authToken", field<&Pin::auth_token>},
}};

// In the array form `username` is element 0 and `title` element 1; swapping the entries would swap
// the values.
constexpr std::array<Field<User>, 2> kUserFields{{
    {"username", field<&User::username>},
    {"title", field<&User::title>},
}};

constexpr std::array<Field<Connection>, 3> kConnectionFields{{
    {"uri", field<&Connection::uri>},
    {"local", field<&Connection::local>},
    {"relay", field<&Connection::relay>},
}};

// `connections` is the last of the seven, so a new key put before it would shift its place in the
// array form.
constexpr std::array<Field<Resource>, 7> kResourceFields{{
    {"name", field<&Resource::name>},
    {"productVersion", field<&Resource::product_version>},
    {"clientIdentifier", field<&Resource::client_identifier>},
    {"provides", field<&Resource::provides>},
    {"owned", field<&Resource::owned>},
    {"accessToken", field<&Resource::access_token>},
    {"connections", field<&Resource::connections>},
}};

// `protected` is a C++ keyword, so the member behind that key is called is_protected.
constexpr std::array<Field<HomeUser>, 6> kHomeUserFields{{
    {"id", field<&HomeUser::id>},
    {"uuid", field<&HomeUser::uuid>},
    {"title", field<&HomeUser::title>},
    {"thumb", field<&HomeUser::thumb>},
    {"admin", field<&HomeUser::admin>},
    {"protected", field<&HomeUser::is_protected>},
}};

constexpr std::array<Field<Home>, 1> kHomeFields{{{"users", field<&Home::users>}}};

// The two token spellings fill separate members, and no choice between them is made here.
constexpr std::array<Field<Switched>, 2> kSwitchedFields{{
    {"authToken", field<&Switched::auth_token>},
    {"authenticationToken", field<&Switched::authentication_token>},
}};

}  // namespace

// The field name in `f` is passed on as it came.
bool read(core::json::Reader& r, Pin& out, std::string_view f) {
  return model::detail::read_record(r, out, "Pin", kPinFields, f);
}
bool read(core::json::Reader& r, User& out, std::string_view f) {
  return model::detail::read_record(r, out, "User", kUserFields, f);
}
bool read(core::json::Reader& r, Connection& out, std::string_view f) {
  return model::detail::read_record(r, out, "Connection", kConnectionFields, f);
}
bool read(core::json::Reader& r, Resource& out, std::string_view f) {
  return model::detail::read_record(r, out, "Resource", kResourceFields, f);
}
bool read(core::json::Reader& r, HomeUser& out, std::string_view f) {
  return model::detail::read_record(r, out, "HomeUser", kHomeUserFields, f);
}
bool read(core::json::Reader& r, Home& out, std::string_view f) {
  return model::detail::read_record(r, out, "Home", kHomeFields, f);
}
bool read(core::json::Reader& r, Switched& out, std::string_view f) {
  return model::detail::read_record(r, out, "Switched", kSwitchedFields, f);
}

}  // namespace keel::server::plex
