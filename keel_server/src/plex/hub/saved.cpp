/*
 * Turns the saved Plex link state into JSON text and reads it back. Writing builds a JSON tree and
 * pretty-prints it, while reading streams the bytes through one Reader that is passed down from
 * read_saved into the nested readers. Those report failure by returning false and leave the error
 * in the Reader, so its text is fetched once, at the very end. Key names are spelled separately on
 * each side, so a renamed or added key has to change in both.
 */
#include <array>

#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/json_record.hpp"
#include "keel/server/plex/hub.hpp"
#include "plex/model/record_reader.hpp"

namespace keel::server::plex {
namespace {

namespace json = core::json;
using json::read_record;
using json::Reader;
using model::detail::read_text;

constexpr std::size_t kNesting = 64;

bool read_server(Reader& r, SavedServer& s) {
  static constexpr std::array<std::string_view, 5> kKeys = {"machine_id", "name", "base_url",
                                                            "access_token", "version"};
  std::string* texts[] = {&s.machine_id, &s.name, &s.base_url, &s.access_token};
  return read_record(r, "SavedServer", kKeys, 4, 5, [&](std::size_t k) {
    // Index k picks both the key name and its destination, so texts must stay in kKeys order; 0 to
    // 3 are the strings and 4 is the version, which may be written as null.
    return k < 4 ? read_text(r, *texts[k], kKeys[k]) : read_text(r, s.version, kKeys[k]);
  });
}

bool read_profile(Reader& r, Profile& p) {
  static constexpr std::array<std::string_view, 3> kKeys = {"user_id", "title", "server_token"};
  return read_record(r, "Profile", kKeys, 3, 3, [&](std::size_t k) {
    if (k == 0) return model::detail::read_unsigned(r, UINT64_MAX, "u64", p.user_id, kKeys[0]);
    return read_text(r, k == 1 ? p.title : p.server_token, kKeys[k]);
  });
}

bool read_profiles(Reader& r, std::map<std::string, Profile>& out) {
  // Profile names are free-form keys, so the object is walked by hand here, and a value of another
  // kind is reported as a type error before begin_object.
  if (r.peek() != Reader::Kind::Object) {
    model::fail_type(r, "a map", "profiles");
    return false;
  }
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    Profile p;
    if (!read_profile(r, p)) return false;
    // A name given twice keeps the later profile.
    out.insert_or_assign(key, std::move(p));
  }
  // The loop also stops if the reader has failed, so the flag decides whether the map is complete.
  return !r.failed();
}

json::Value server_value(const SavedServer& s) {
  json::Value v = json::Value::object();
  v["machine_id"] = s.machine_id;
  v["name"] = s.name;
  v["base_url"] = s.base_url;
  v["access_token"] = s.access_token;
  v["version"] = json::or_null(s.version);
  return v;
}

}  // namespace

std::string saved_file_text(const Saved& saved) {
  json::Value v = json::Value::object();
  v["token"] = json::or_null(saved.token);
  v["account"] = json::or_null(saved.account);
  // A missing server is written as an explicit null, which read_saved turns back into an empty
  // optional.
  v["server"] = saved.server ? server_value(*saved.server) : json::Value(nullptr);
  json::Value profiles = json::Value::object();
  for (const auto& [key, p] : saved.profiles) {
    json::Value e = json::Value::object();
    e["user_id"] = p.user_id;
    e["title"] = p.title;
    e["server_token"] = p.server_token;
    profiles[key] = std::move(e);
  }
  v["profiles"] = std::move(profiles);
  return json::write_pretty(v);
}

tl::expected<Saved, std::string> read_saved(std::string_view bytes) {
  static constexpr std::array<std::string_view, 4> kKeys = {"token", "account", "server",
                                                            "profiles"};
  Reader r(bytes, kNesting);
  Saved out;
  const bool ok = read_record(r, "Saved", kKeys, 0, 3, [&](std::size_t k) {
    switch (k) {
      case 0:
        return read_text(r, out.token, kKeys[0]);
      case 1:
        return read_text(r, out.account, kKeys[1]);
      case 2:
        if (model::detail::take_null(r)) {
          out.server.reset();
          return true;
        }
        // take_null returning false can mean a real value or a reader error, so the error is ruled
        // out before a server is created.
        if (r.failed()) return false;
        out.server.emplace();
        return read_server(r, *out.server);
      default:
        return read_profiles(r, out.profiles);
    }
  });
  // A parsed record is not enough: finish() must accept the end of the input too. The fixed text
  // covers a refusal that left no error in the reader.
  if (ok && r.finish()) return out;
  return tl::make_unexpected(r.failed() ? r.error().text() : std::string("not a plex.json"));
}

}  // namespace keel::server::plex
