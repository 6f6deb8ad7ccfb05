/*
 * Turns the Plex API's records into JSON and reads the body that names a server to pick. The
 * conversions nest: a page, the home screen and an item detail build their lists through one
 * template, which picks the overload for the element type. Absent optional values are written as
 * null instead of being left out, so a client finds the same keys in each record of a type.
 */
#include "keel/server/api/plex/records.hpp"

#include <array>
#include <utility>

#include "keel/core/json_record.hpp"
#include "keel/server/api/json_body.hpp"

namespace keel::server::api::plex {
namespace {

namespace json = core::json;
namespace http = transport::http;

constexpr std::array<std::string_view, 1> kPickServerKeys = {"machine_id"};

// Keeps the order of the items; an empty vector gives an empty array, not null.
template <class T>
json::Value list_of(const std::vector<T>& items) {
  json::Value a = json::Value::array();
  for (const auto& item : items) a.push_back(to_json(item));
  return a;
}

template <class T>
json::Value record_or_null(const std::optional<T>& v) {
  return v ? to_json(*v) : json::Value(nullptr);
}

}  // namespace

// Fills just `count` and `height`; `interval_sec` and `width` keep the record's own defaults.
PlexPreview PlexPreview::of(const server::plex::map::PreviewFacts& facts) {
  PlexPreview p;
  p.count = facts.count;
  p.height = facts.height;
  return p;
}

tl::expected<PickServer, http::Response> read_pick_server(const http::Request& req) {
  PickServer body;
  auto read = read_json_body(req, [&body](json::Reader& r) {
    return json::read_record(r, "PickServer", kPickServerKeys, 1, 1, [&](std::size_t) {
      const auto kind = r.peek();
      // A failed peek returns false without a fail_value call, so no type message is added for it.
      if (!kind) return false;
      if (*kind != json::Reader::Kind::String) {
        // Indexed by the numeric value of the kind, so the order has to match json::Reader::Kind.
        // A number in the body gives "invalid type: a number, expected a string".
        static constexpr std::array<std::string_view, 6> kKinds = {
            "null", "a boolean", "a number", "a string", "a sequence", "a map"};
        r.fail_value("invalid type: " + std::string(kKinds[static_cast<std::size_t>(*kind)]) +
                     ", expected a string");
        return false;
      }
      return r.read_string(body.machine_id);
    });
  });
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return body;
}

json::Value to_json(const PlexPage& page) {
  json::Value o = json::Value::object();
  // Taken from the page and not counted from `items`, so the two can differ when the page holds a
  // part of a longer list.
  o["total"] = page.total;
  o["items"] = list_of(page.items);
  return o;
}

json::Value to_json(const PlexSection& section) {
  json::Value o = json::Value::object();
  o["key"] = section.key;
  o["title"] = section.title;
  o["type"] = section.type;
  return o;
}

json::Value to_json(const PlexHomeScreen& home) {
  json::Value o = json::Value::object();
  // `continue` is a C++ keyword, so the member is called `continue_cards` and just the JSON key
  // has the short name.
  o["continue"] = list_of(home.continue_cards);
  o["sections"] = list_of(home.sections);
  return o;
}

json::Value to_json(const PlexEnhance& enhance) {
  json::Value o = json::Value::object();
  o["mode"] = std::string(core::to_text(enhance.mode));
  o["label"] = json::or_null(enhance.label);
  o["reason"] = json::or_null(enhance.reason);
  return o;
}

json::Value to_json(const PlexPreview& preview) {
  json::Value o = json::Value::object();
  o["interval_sec"] = preview.interval_sec;
  o["count"] = preview.count;
  o["width"] = preview.width;
  o["height"] = preview.height;
  return o;
}

json::Value to_json(const PlexItemDetail& d) {
  json::Value o = json::Value::object();
  o["id"] = d.id;
  o["type"] = d.type;
  o["title"] = d.title;
  o["year"] = json::or_null(d.year);
  o["summary"] = json::or_null(d.summary);
  o["poster"] = json::or_null(d.poster);
  o["backdrop"] = json::or_null(d.backdrop);
  o["show_title"] = json::or_null(d.show_title);
  o["season"] = json::or_null(d.season);
  o["episode"] = json::or_null(d.episode);
  // JSON has no NaN or infinity, so a time that is not finite is written as null.
  o["duration_sec"] = json::finite_or_null(d.duration_sec);
  o["resume_sec"] = json::finite_or_null(d.resume_sec);
  o["watched"] = d.watched;
  o["children"] = list_of(d.children);
  o["playable"] = d.playable;
  o["video"] = record_or_null(d.video);
  // Written as an object even when there is nothing to say: `label` and `reason` inside it can be
  // null, the record itself cannot.
  o["enhance"] = to_json(d.enhance);
  o["audio"] = list_of(d.audio);
  o["subtitles"] = list_of(d.subtitles);
  o["markers"] = list_of(d.markers);
  o["preview"] = record_or_null(d.preview);
  o["stereo"] = d.stereo ? core::dto::to_json(*d.stereo) : json::Value(nullptr);
  return o;
}

http::Response json_answer(const json::Value& value) {
  return http::Response::json(json::write_compact(value));
}

}  // namespace keel::server::api::plex
