/*
 * Connects this server's Jellyfin routes with a second Jellyfin server, the upstream. plan
 * decides, without any network call, whether a client request belongs to the upstream and which
 * path and query to ask there. items and views fetch lists themselves and run each answer through
 * fix, which puts in this server's id and its own media sources. Query pairs stay percent-encoded
 * throughout: param decodes a value for inspection, while upstream_query joins the pairs as they
 * stand.
 */
#include "keel/server/jellyfin/upstream.hpp"

#include <algorithm>
#include <array>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin_source/items.hpp"
#include "keel/server/jellyfin_source/requests.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::jellyfin::upstream {

namespace asio = boost::asio;
namespace json = core::json;
using jellyfin_source::encode_component;

namespace {

// "%41" becomes 4 * 16 + 1 = 65, the letter A. An incomplete or non-hex escape such as "%4" or
// "%zz" is kept as written. Decoded bytes can form broken text, hence the UTF-8 step at the end. A
// plus means a space only in queries, so path callers pass false.
std::string form_decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && core::ascii::is_hex_digit(raw[i + 1]) &&
               core::ascii::is_hex_digit(raw[i + 2])) {
      out += static_cast<char>(core::ascii::hex_value(raw[i + 1]) * 16 +
                               core::ascii::hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return core::text::to_valid_utf8(out);
}

// The whole value must be one upstream id; parameters that may hold a comma list go through
// some_piece_upstream or only_upstream_ids.
bool names_upstream(const QueryPairs& pairs, std::string_view name) {
  const auto v = param(pairs, name);
  return v && dto::upstream_id(*v).has_value();
}

// Empty pieces are kept: "a, b,,c" gives "a", "b", "" and "c". An absent parameter gives no
// pieces, while a present but empty one gives a single empty piece.
std::vector<std::string> pieces(const QueryPairs& pairs, std::string_view name) {
  std::vector<std::string> out;
  const auto v = param(pairs, name);
  if (!v) return out;
  std::string_view rest = *v;
  while (true) {
    const auto comma = rest.find(',');
    out.push_back(core::text::trim_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// One upstream id among others is enough here, unlike only_upstream_ids, which turns down a mixed
// list.
bool some_piece_upstream(const QueryPairs& pairs, std::string_view name) {
  const auto all = pieces(pairs, name);
  return std::any_of(all.begin(), all.end(),
                     [](const std::string& p) { return dto::upstream_id(p).has_value(); });
}

// Ids: at least one non-empty piece, and every non-empty piece an upstream id.
bool only_upstream_ids(const QueryPairs& pairs) {
  bool any = false;
  for (const auto& p : pieces(pairs, "Ids")) {
    if (p.empty()) continue;
    if (!dto::upstream_id(p)) return false;
    any = true;
  }
  return any;
}

// A piece of the client's path that is passed on as it came: one that the upstream server
// would read as a step up or into another folder is refused.
bool forwardable(std::string_view segment) {
  // Tested in decoded form, so "%2e%2e" is refused like ".." and "a%2Fb" like a path with a slash.
  // The caller still sends the segment in its encoded form.
  const std::string decoded = form_decode(segment, false);
  if (decoded == "." || decoded == "..") return false;
  return decoded.find('/') == std::string::npos && decoded.find('\\') == std::string::npos;
}

bool is_read(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The path words of the table as the routes spell them. Clients write them in their own letter
// case, which the router accepts; the plan reads them the same way.
// clang-format off
constexpr std::array<std::string_view, 33> kPathWords = {
    "Ancestors", "Audio", "Episodes", "FavoriteItems", "Filters", "Filters2", "Genres", "Images",
    "Intros", "Items", "Latest", "LocalTrailers", "MediaSegments", "NextUp", "Persons",
    "PlayedItems", "Rating", "Resume", "Seasons", "Shows", "Similar", "SpecialFeatures", "stream",
    "Studios", "ThemeMedia", "Trickplay", "universal", "UserData", "UserFavoriteItems",
    "UserItems", "UserPlayedItems", "Users", "Videos"};
// clang-format on

std::string_view path_word(std::string_view segment) {
  // Gives back the table's own spelling, so that plan can compare with == afterwards and build
  // upstream paths in that spelling. A segment not in the table, such as an id, comes back
  // unchanged.
  for (const auto word : kPathWords) {
    if (core::ascii::iequals(word, segment)) return word;
  }
  return segment;
}

// Compares exact letter case, so path segments must have gone through path_word before.
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

}  // namespace

// The first pair with the name wins, in whatever letter case it was sent; later ones are ignored.
std::optional<std::string> param(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (core::ascii::iequals(n, name)) return form_decode(v, true);
  }
  return std::nullopt;
}

// Names and values must already be encoded, since they are joined without a change. With add_user
// and the user "ab", the pairs api_key=x and Limit=5 become "?Limit=5&userId=ab". With nothing
// left to send the result is empty, without a lone question mark.
std::string upstream_query(const QueryPairs& pairs, std::string_view user_id, bool add_user) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : pairs) {
    // The client's token (either name it may travel under) and user stay here.
    if (core::ascii::iequals(name, "api_key") || core::ascii::iequals(name, "apikey") ||
        core::ascii::iequals(name, "userid")) {
      continue;
    }
    // A pair with an empty value is written as the bare name, without the equals sign.
    parts.push_back(value.empty() ? name : name + "=" + value);
  }
  // The client's own userid was skipped above, so the query names just one user, the upstream's.
  if (add_user) parts.push_back("userId=" + encode_component(user_id));
  if (parts.empty()) return {};
  std::string out = "?";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '&';
    out += parts[i];
  }
  return out;
}

// No result means that the request is not one for the upstream. The path is cut into segments, a
// leading /Users/{id} is dropped, and the number of segments left picks the group of rows to try.
// A row needs an upstream id, either in the path or in the query. For example, GET
// /Users/5/Items/Latest is read as Items, Latest and, with an upstream ParentId, is planned as
// /Users/{upstream user}/Items/Latest.
std::optional<UpstreamPlan> plan(std::string_view method, std::string_view path,
                                 std::optional<std::string_view> query, std::string_view user_id) {
  const QueryPairs pairs = query_pairs(query);
  while (path.starts_with('/')) path.remove_prefix(1);
  // The segments are views into the path's text. Even an empty path yields one empty segment, so
  // seg[0] exists below.
  std::vector<std::string_view> seg;
  while (true) {
    const auto slash = path.find('/');
    seg.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // The client's user id is not passed on.
  seg[0] = path_word(seg[0]);
  // Needs more than two segments so that something remains after the cut. The first word is
  // normalised beforehand, so "users" is recognised as well.
  if (seg.size() > 2 && seg[0] == "Users") seg.erase(seg.begin(), seg.begin() + 2);
  // Ids and the pictures' own names after the third segment are taken as sent.
  for (std::size_t i = 0; i < seg.size() && i < 3; ++i) seg[i] = path_word(seg[i]);

  const std::string u = encode_component(user_id);
  const bool read = is_read(method);
  // Rows whose path starts with /Users/ leave add_user off, because the path already names the
  // user. The stream flag is handed on in the plan and is set for audio, pictures and trickplay
  // frames.
  struct Row {
    std::string path;
    bool add_user;
    bool stream;
  };
  auto build = [&](const Row& row) -> std::optional<UpstreamPlan> {
    return UpstreamPlan{row.path + upstream_query(pairs, user_id, row.add_user), row.stream};
  };
  const std::size_t n = seg.size();

  if (n == 1) {
    if (seg[0] == "Items") {
      if (!read) return std::nullopt;
      // One upstream id in any of these five filters claims the list. Ids is stricter: each
      // non-empty piece must be an upstream id, since a mixed list cannot be answered by the
      // upstream alone.
      bool named = false;
      for (const auto* name : {"ParentId", "PersonIds", "GenreIds", "StudioIds", "ArtistIds"}) {
        if (some_piece_upstream(pairs, name)) {
          named = true;
          break;
        }
      }
      if (!named && !only_upstream_ids(pairs)) return std::nullopt;
      return build({"/Users/" + u + "/Items", false, false});
    }
    if (one_of(seg[0], {"Persons", "Studios", "Genres"})) {
      if (!read || !names_upstream(pairs, "ParentId")) return std::nullopt;
      return build({"/" + std::string(seg[0]), true, false});
    }
    return std::nullopt;
  }

  if (n == 2) {
    const auto a = seg[0];
    const auto b = seg[1];
    // The list rows come first: their names are never taken for ids.
    if (a == "Items" && (b == "Filters" || b == "Filters2")) {
      if (!read || !names_upstream(pairs, "ParentId")) return std::nullopt;
      return build({"/Items/" + std::string(b), true, false});
    }
    if (a == "Items" && b == "Latest") {
      if (!read || !names_upstream(pairs, "ParentId")) return std::nullopt;
      return build({"/Users/" + u + "/Items/Latest", false, false});
    }
    if ((a == "Items" || a == "UserItems") && b == "Resume") {
      if (!read || !names_upstream(pairs, "ParentId")) return std::nullopt;
      return build({"/Users/" + u + "/Items/Resume", false, false});
    }
    if (a == "Shows" && b == "NextUp") {
      if (!read) return std::nullopt;
      // Either parameter is enough, so next-up can be asked for one series or for a whole library.
      if (!names_upstream(pairs, "SeriesId") && !names_upstream(pairs, "ParentId")) {
        return std::nullopt;
      }
      return build({"/Shows/NextUp", true, false});
    }
    // From here on the second segment must be an upstream id. The rows below send the id that
    // upstream_id returns, not the client's text.
    const auto g = dto::upstream_id(b);
    if (!g) return std::nullopt;
    if (a == "Items") {
      if (!read) return std::nullopt;
      return build({"/Users/" + u + "/Items/" + *g, false, false});
    }
    // No read check here or for favourites: setting and clearing a mark use other methods than
    // GET, and these have to pass.
    if (a == "PlayedItems" || a == "UserPlayedItems") {
      return build({"/Users/" + u + "/PlayedItems/" + *g, false, false});
    }
    if (a == "FavoriteItems" || a == "UserFavoriteItems") {
      return build({"/Users/" + u + "/FavoriteItems/" + *g, false, false});
    }
    if (a == "MediaSegments") {
      if (!read) return std::nullopt;
      return build({"/MediaSegments/" + *g, false, false});
    }
    return std::nullopt;
  }

  if (n < 3) return std::nullopt;
  // Each path of three or more segments has its id in second place, so one check serves all the
  // rows below.
  const auto g = dto::upstream_id(seg[1]);
  if (!g) return std::nullopt;
  const auto a = seg[0];
  const auto x = seg[2];

  if (n == 3) {
    if (a == "Items" && one_of(x, {"Intros", "Similar", "Ancestors", "ThemeMedia", "LocalTrailers",
                                   "SpecialFeatures"})) {
      if (!read) return std::nullopt;
      return build({"/Items/" + *g + "/" + std::string(x), true, false});
    }
    // Open to every method like the played and favourite marks, because ratings and user data are
    // also written through these paths.
    if ((a == "Items" || a == "UserItems") && (x == "Rating" || x == "UserData")) {
      return build({"/Users/" + u + "/Items/" + *g + "/" + std::string(x), false, false});
    }
    if (a == "Shows" && (x == "Episodes" || x == "Seasons")) {
      if (!read) return std::nullopt;
      return build({"/Shows/" + *g + "/" + std::string(x), true, false});
    }
    // Planned as a stream and without a userId, unlike the item rows above.
    if (a == "Audio" && (x == "universal" || x == "stream")) {
      if (!read) return std::nullopt;
      return build({"/Audio/" + *g + "/" + std::string(x), false, true});
    }
    return std::nullopt;
  }

  // Four segments or more: pictures and trickplay frames, passed through.
  if (!read) return std::nullopt;
  // Read through the table's spelling, so "/items/{id}/images/Primary/0" matches here, and the
  // tail "Primary/0" is rebuilt below.
  if (!((a == "Items" && x == "Images") || (a == "Videos" && x == "Trickplay"))) {
    return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = 3; i < n; ++i) {
    // One refused segment rejects the whole path; it is not sent on with that piece left out.
    if (!forwardable(seg[i])) return std::nullopt;
    if (i > 3) rest += '/';
    rest += seg[i];
  }
  return build({"/" + std::string(a) + "/" + *g + "/" + std::string(x) + "/" + rest, false, true});
}

// Rewrites an upstream answer in place, walking down through arrays and objects. At each object
// the item's own sources are replaced first and the other members are visited after that.
void fix(const dto::ItemContext& context, json::Value& value) {
  if (value.is_array()) {
    for (auto& element : value) fix(context, element);
    return;
  }
  if (!value.is_object()) return;
  // Only replaces an existing field; objects that came without a ServerId do not gain one.
  if (value.contains("ServerId")) value["ServerId"] = context.server_id;
  const json::Value* type = json::lenient::member(value, "Type");
  const json::Value* sources = json::lenient::member(value, "MediaSources");
  // Only items that came with a MediaSources array are rebuilt, so a short list entry without
  // sources does not grow.
  if (type != nullptr && type->is_string() && sources != nullptr && sources->is_array() &&
      one_of(type->get_ref<const std::string&>(), {"Movie", "Video", "Episode", "MusicVideo"})) {
    // When the item cannot be read as a title, its sources stay as the upstream sent them.
    if (const auto title = jellyfin_source::map::metadata(value)) {
      const dto::Record record = dto::item(context, *title, true);
      const auto own_sources = record.find("MediaSources");
      // Becomes null when this server's record has no sources, so that the upstream's list is not
      // left standing.
      value["MediaSources"] =
          own_sources != record.end() ? json::Value(*own_sources) : json::Value(nullptr);
      // Replaced along with the sources, so that both come from the same record, but only where
      // the upstream sent the field.
      if (value.contains("MediaStreams")) {
        const auto own_streams = record.find("MediaStreams");
        value["MediaStreams"] =
            own_streams != record.end() ? json::Value(*own_streams) : json::Value(nullptr);
      }
    }
  }
  for (auto& [key, member] : value.items()) {
    // The sources may have just been written by this server and must not be rewritten. The skip
    // holds for every object, whatever its type.
    if (key == "MediaSources") continue;
    if (member.is_array() || member.is_object()) fix(context, member);
  }
}

// Gives empty text when the user data or the date is missing or has the wrong type, so callers
// need no error path.
std::string last_played(const json::Value& item) {
  const json::Value* data = json::lenient::member(item, "UserData");
  if (data == nullptr || !data->is_object()) return {};
  const json::Value* date = json::lenient::member(*data, "LastPlayedDate");
  if (date == nullptr || !date->is_string()) return {};
  return date->get<std::string>();
}

// A view without a readable CollectionType is kept, since nothing shows that it holds something
// other than video. A named kind outside the list, such as "music", is left out.
bool video_library(const json::Value& view) {
  const json::Value* kind = json::lenient::member(view, "CollectionType");
  if (kind == nullptr || !kind->is_string()) return true;
  return one_of(kind->get_ref<const std::string&>(),
                {"mixed", "movies", "tvshows", "boxsets", "homevideos", "musicvideos"});
}

// Fetches one list from the upstream. A missing source, a missing user and a failed read all give
// an empty page, so the caller cannot tell them from a list without entries; only the failed read
// is logged.
asio::awaitable<UpstreamPage> items(const plex::PlexHub& hub, const dto::ItemContext& context,
                                    std::string_view path_template, const QueryMap& query) {
  const auto& source = hub.jellyfin();
  if (!source) co_return UpstreamPage{};
  const auto user = source->user_id();
  if (!user) co_return UpstreamPage{};

  // Names are encoded too, so that a decoded "&" or "=" cannot add a parameter of its own.
  QueryPairs pairs;
  for (const auto& [name, value] : query.pairs()) {
    pairs.emplace_back(plex::map::percent_encode(name), plex::map::percent_encode(value));
  }
  std::string path(path_template);
  // Must be read before the placeholder is replaced. "/Users/{user}/Items" names the user in its
  // path and gets no userId, while "/Shows/NextUp" has it added to the query.
  const bool has_user = path.find("{user}") != std::string::npos;
  const std::string u = encode_component(*user);
  for (auto at = path.find("{user}"); at != std::string::npos; at = path.find("{user}", at)) {
    path.replace(at, 6, u);
    // The search goes on behind the inserted text, so the id itself is never searched for a
    // placeholder.
    at += u.size();
  }
  path += upstream_query(pairs, *user, !has_user);

  auto got = co_await source->get_body(path);
  if (!got) {
    KEEL_DEBUG("jellyfin list error={} path={}", got.error().text(), path);
    co_return UpstreamPage{};
  }
  json::Value answer = std::move(*got);
  fix(context, answer);
  UpstreamPage page;
  // Some lists come as a bare array without a count, so the array's size is the total.
  if (answer.is_array()) {
    page.total = answer.size();
    for (auto& item : answer) page.items.push_back(std::move(item));
    co_return page;
  }
  if (!answer.is_object()) co_return page;
  // contains is asked first because [] on a missing key would add an empty member.
  if (json::Value* list = answer.contains("Items") ? &answer["Items"] : nullptr;
      list != nullptr && list->is_array()) {
    for (auto& item : *list) page.items.push_back(std::move(item));
  }
  const json::Value* total = json::lenient::member(answer, "TotalRecordCount");
  const auto counted =
      total != nullptr ? json::lenient::get_u64(*total) : std::optional<std::uint64_t>{};
  // The upstream's count covers the whole list: 20 items with a TotalRecordCount of 137 give 137.
  // Without a readable count the items at hand are counted.
  page.total = counted ? *counted : page.items.size();
  co_return page;
}

// Lists the upstream user's libraries that can hold video. As in items, a missing source or user
// and a failed read give an empty list.
asio::awaitable<std::vector<json::Value>> views(const plex::PlexHub& hub,
                                                const dto::ItemContext& context) {
  std::vector<json::Value> out;
  const auto& source = hub.jellyfin();
  if (!source) co_return out;
  const auto user = source->user_id();
  if (!user) co_return out;
  auto got = co_await source->get_body("/Users/" + encode_component(*user) + "/Views");
  if (!got) {
    KEEL_DEBUG("jellyfin libraries error={}", got.error().text());
    co_return out;
  }
  json::Value answer = std::move(*got);
  fix(context, answer);
  // The shape is checked before the loop, so an answer without an Items array gives no views.
  if (!answer.is_object() || !answer.contains("Items") || !answer["Items"].is_array()) {
    co_return out;
  }
  for (auto& view : answer["Items"]) {
    if (video_library(view)) out.push_back(std::move(view));
  }
  co_return out;
}

}  // namespace keel::server::jellyfin::upstream
