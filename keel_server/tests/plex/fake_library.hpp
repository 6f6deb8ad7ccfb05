#pragma once

// A Plex Media Server with a small library for the headset API's loopback tests: sections,
// section listings, genres and first letters, on deck, hub search, one film whose part file is
// served with byte ranges, and the photo transcoder answering with a picture.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fake_plex.hpp"

namespace keel::server::plex::testing {

/// Answers a GET or HEAD of `bytes` honouring a single "bytes=" range: 206 with Content-Range,
/// 416 with "bytes */<length>" when unsatisfiable, else 200 with everything.
inline std::string ranged(const PeerRequest& r, std::string_view bytes, std::string_view type) {
  const std::uint64_t len = bytes.size();
  std::uint64_t first = 0;
  std::uint64_t last = len == 0 ? 0 : len - 1;
  int status = 200;
  std::string extra = "Content-Type: " + std::string(type) + "\r\nAccept-Ranges: bytes\r\n" +
                      "ETag: \"fake\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
  if (auto range = r.header("range"); range && range->starts_with("bytes=")) {
    const std::string spec = range->substr(6);
    const auto dash = spec.find('-');
    const std::string a = spec.substr(0, dash);
    const std::string b = dash == std::string::npos ? "" : spec.substr(dash + 1);
    if (a.empty()) {
      const std::uint64_t n = std::min<std::uint64_t>(std::stoull(b), len);
      first = len - n;
    } else {
      first = std::stoull(a);
      if (!b.empty()) last = std::min<std::uint64_t>(std::stoull(b), last);
    }
    if (first >= len || first > last) {
      return answer(416, "Range Not Satisfiable", "",
                    "Content-Range: bytes */" + std::to_string(len) + "\r\n");
    }
    status = 206;
    extra += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
             std::to_string(len) + "\r\n";
  }
  const std::string_view body = bytes.substr(first, last - first + 1);
  const char* reason = status == 206 ? "Partial Content" : "OK";
  if (r.method == "HEAD") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  }
  return answer(status, reason, body, extra);
}

/// The library: section 1 (films), 2 (shows), 3 (music, never offered); film 12 with part 5.
struct FakeLibrary {
  /// The film's bytes and the picture every transcode answers with.
  std::string film;
  std::string picture;
  /// When set, the transcoder refuses preview thumbnails (Plex's own index picture still
  /// answers).
  bool refuse_index_transcode = false;
  /// When set, the first letters of a section fail.
  bool refuse_letters = false;

  static constexpr std::string_view kPartKey = "/library/parts/5/1700000000/file.mp4";

  std::string film_json() const {
    return R"({"ratingKey":"12","type":"movie","title":"Test Film","year":2020,"duration":3000,)"
           R"("thumb":"/library/metadata/12/thumb/1700000000","Media":[{"width":320,"height":240,)"
           R"("videoCodec":"h264","container":"mp4","Part":[{"id":5,"key":")" +
           std::string(kPartKey) + R"(","duration":3000,"size":)" + std::to_string(film.size()) +
           R"(,"container":"mp4","indexes":"sd","Stream":[{"id":1,"streamType":1,"codec":"h264",)"
           R"("width":320,"height":240}]}]}]})";
  }

  std::optional<std::string> operator()(const PeerRequest& r) const {
    const std::string& t = r.target;
    if (t.starts_with("/library/onDeck?")) {
      return ok_json(
          R"({"MediaContainer":{"size":3,"Metadata":[)"
          R"({"ratingKey":"40","type":"episode","title":"Pilot","grandparentTitle":"Show",)"
          R"("parentIndex":1,"index":1,"grandparentThumb":"/library/metadata/30/thumb/1"},)"
          R"({"ratingKey":"41","type":"movie","title":"Seen","lastViewedAt":300,)"
          R"("viewOffset":600,"duration":1200},)" +
          film_json() + "]}}");
    }
    if (t == "/library/sections") {
      return ok_json(
          R"({"MediaContainer":{"Directory":[{"key":"1","title":"Films","type":"movie"},)"
          R"({"key":"3","title":"Music","type":"artist"},)"
          R"({"key":"2","title":"Shows","type":"show"}]}})");
    }
    if (t.starts_with("/library/sections/1/all?")) {
      return ok_json(R"({"MediaContainer":{"size":1,"totalSize":250,"Metadata":[)" + film_json() +
                     "]}}");
    }
    if (t == "/library/sections/1/genre") {
      return ok_json(R"({"MediaContainer":{"Directory":[{"key":"7","title":"Drama"}]}})");
    }
    if (t.starts_with("/library/sections/1/firstCharacter?")) {
      if (refuse_letters) return answer(500, "Internal Server Error", "");
      return ok_json(R"({"MediaContainer":{"Directory":[{"key":"T","title":"T","size":1},)"
                     R"({"key":"A","title":"A","size":0}]}})");
    }
    if (t.starts_with("/hubs/search?")) {
      return ok_json(R"({"MediaContainer":{"Hub":[{"Metadata":[{"ratingKey":"900","type":"person",)"
                     R"("title":"Someone"}]},{"Metadata":[)" +
                     film_json() + "]}]}}");
    }
    if (t == "/library/metadata/12?includeMarkers=1") {
      return ok_json(R"({"MediaContainer":{"Metadata":[)" + film_json() + "]}}");
    }
    if (t.starts_with("/photo/:/transcode?")) {
      if (refuse_index_transcode && t.find("indexes") != std::string::npos) {
        return answer(400, "Bad Request", "");
      }
      return answer(200, "OK", picture, "Content-Type: image/png\r\n");
    }
    if (t.starts_with("/library/parts/5/indexes/sd/")) {
      return answer(200, "OK", picture, "Content-Type: image/jpeg\r\n");
    }
    if (t == kPartKey) return ranged(r, film, "video/mp4");
    return answer(404, "Not Found", "");
  }
};

}  // namespace keel::server::plex::testing
