/*
 * Finds shows through the TVmaze web interface and turns its JSON answers into OnlineShow values.
 * run_lookups drives it: each request yields one or two search texts, the answers are narrowed to
 * candidates, each candidate's episode list is fetched, and the show covering the most requested
 * episodes goes into the cache. Requests are sent one after another with a pause before each, and
 * the first failure ends the run so that the rest can be tried later. get_bytes, with its
 * timeouts, size limit and single retry, also serves the cache's picture downloads.
 */
#include "keel/server/tvmaze/lookup.hpp"

#include <unicode/uchar.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/text.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::jellyfin::tvmaze {

namespace {

namespace asio = boost::asio;
namespace json = core::json;
using jellyfin_source::HttpClient;

// The first is waited before each search and each episode listing, the second before the one retry
// that follows a 429 answer.
constexpr auto kRequestPause = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::seconds(15);

// A pause function in the config takes the place of the real timer. With the timer, the error code
// is collected and ignored, so a cancelled wait returns normally instead of throwing.
asio::awaitable<void> pause_for(const TvmazeConfig& config, std::chrono::milliseconds wait) {
  if (config.pause) {
    auto paused = config.pause(wait);
    co_await std::move(paused);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Takes the timer by reference, so the caller must keep it alive until the wait is over. As in
// pause_for, cancelling does not throw.
asio::awaitable<void> sleep_out(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string trimmed(std::string_view s) { return core::text::trim_white_space(s); }

// A JSON text member, trimmed; none when missing, not a text or blank.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string t = trimmed(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Points into `object`, so it must not outlive it. A member that is present but null gives a
// non-null pointer, which is why callers test the type as well.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A negative, fractional or too large number gives none instead of a wrapped value: 4294967296
// read as 32 bits is none, not 0.
template <class T>
std::optional<T> unsigned_member(const json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(u);
  }
  const auto i = v->get<std::int64_t>();
  // The sign is tested first, because a negative number cast to unsigned would look huge.
  if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(i);
}

// Beyond ASCII, letters and the Unicode number classes count, so an accented letter or a one-half
// sign is kept while punctuation, spaces and symbols are not.
bool is_alnum(char32_t c) {
  if (c < 0x80) return core::ascii::is_letter(c) || core::ascii::is_digit(c);
  const auto type = u_charType(static_cast<UChar32>(c));
  return u_isUAlphabetic(static_cast<UChar32>(c)) || type == U_DECIMAL_DIGIT_NUMBER ||
         type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Clears the running flag however the run ends, also when its task is dropped unrun.
struct RunClaim {
  std::shared_ptr<TvmazeCache> cache;
  explicit RunClaim(std::shared_ptr<TvmazeCache> c) : cache(std::move(c)) {}
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  ~RunClaim() {
    if (cache) cache->end_run();
  }
};

// The closure holds its own shared pointer, so the cache outlives a write running on another
// thread.
asio::awaitable<void> save(const std::shared_ptr<TvmazeCache>& cache) {
  if (const auto& blocking = cache->seams().blocking) {
    auto saving = core::on_blocking(*blocking, [cache] { cache->save(); });
    co_await std::move(saving);
  } else {
    cache->save();
  }
}

// Uses OnlineShow::episode, so a season 1 request that matches by running number counts as well.
std::size_t matched(const OnlineShow& show, const LookupRequest& request) {
  std::size_t n = 0;
  for (const auto& [season, episode] : request.episodes) {
    if (show.episode(season, episode) != nullptr) ++n;
  }
  return n;
}

}  // namespace

// Goes on searching after the inserted text, so a replacement that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found everywhere and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The text is encoded so that a space or an ampersand in a name stays inside the q parameter.
std::string search_url(std::string_view base, std::string_view text) {
  return std::string(base) + "/search/shows?q=" + plex::map::percent_encode(text);
}

HttpClient https_client(const TvmazeConfig& config) {
  jellyfin_source::ClientOptions options;
  options.ca_bundle = config.ca_bundle;
  options.connect_timeout = config.connect_timeout;
  return jellyfin_source::https_client(std::move(options));
}

// Errors come back as short texts. `client` and `config` are references, so the caller has to keep
// both alive until the result is in. The loop runs at most twice, since only a 429 on the first
// attempt continues it.
asio::awaitable<tl::expected<std::string, std::string>> get_bytes(const HttpClient& client,
                                                                  const TvmazeConfig& config,
                                                                  std::string url,
                                                                  std::size_t limit) {
  for (int attempt = 0;; ++attempt) {
    jellyfin_source::HttpRequest request;
    // Copied and not moved, because a retry needs the url again.
    request.url = url;
    request.headers.push_back({"User-Agent", std::string(kUserAgent)});
    request.head_timeout = config.head_timeout;
    auto sending = client.send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) {
      if (sent.error().kind == jellyfin_source::HttpErrorKind::TimedOut) {
        co_return tl::make_unexpected(std::string("timed out"));
      }
      co_return tl::make_unexpected(std::string(sent.error().text()));
    }
    const unsigned status = sent->status;
    // A second 429 falls through to the check below and is returned as an error like other
    // statuses outside 200 to 299.
    if (status == 429 && attempt == 0) {
      auto paused = pause_for(config, kRetryPause);
      co_await std::move(paused);
      continue;
    }
    if (status < 200 || status > 299) {
      std::string error = "status " + std::to_string(status);
      if (const auto reason = transport::http::reason_phrase(status); !reason.empty()) {
        error += " ";
        error += reason;
      }
      co_return tl::make_unexpected(std::move(error));
    }
    // head_timeout is given to the client for the head; this timer bounds the reading of the body,
    // so a server that sends it in a trickle cannot hold the run up.
    asio::steady_timer timer(co_await asio::this_coro::executor, config.body_timeout);
    auto whole = sent->body.read_all(limit);
    auto late = sleep_out(timer);
    auto read = co_await core::first_of(std::move(whole), std::move(late));
    // Index 0 is the body and 1 the timer, in the order they were passed to first_of.
    if (read.index() != 0) co_return tl::make_unexpected(std::string("timed out"));
    auto body = std::get<0>(std::move(read));
    if (!body) co_return tl::make_unexpected(std::string(body.error().text()));
    co_return std::move(*body);
  }
}

// An answer that is not valid JSON is an error just like a failed request, and so ends a lookup
// run too.
asio::awaitable<tl::expected<json::Value, std::string>> get_json(const HttpClient& client,
                                                                 const TvmazeConfig& config,
                                                                 std::string url) {
  auto getting = get_bytes(client, config, std::move(url), config.answer_limit);
  auto bytes = co_await std::move(getting);
  if (!bytes) co_return tl::make_unexpected(std::move(bytes.error()));
  auto parsed = json::parse(*bytes);
  if (!parsed) co_return tl::make_unexpected(parsed.error().text());
  co_return std::move(*parsed);
}

// "Foo - Bar" gives "Foo Bar" and then "Foo"; a name without " - " gives just itself. The fuller
// text comes first because run_lookups stops at the first one that yields a candidate.
std::vector<std::string> queries(std::string_view name) {
  std::string whole(name);
  replace_all(whole, " - ", " ");
  std::vector<std::string> out{whole};
  if (const auto cut = name.find(" - "); cut != std::string_view::npos) {
    std::string before(name.substr(0, cut));
    if (before != out.back()) out.push_back(std::move(before));
  }
  return out;
}

// Reduces a name to lowercase letters and digits so that spelling differences in punctuation and
// spacing do not matter: "A × B: Part 2" becomes "axbpart2". decode_next moves `p` forward, which
// is what advances the loop.
std::string match_key(std::string_view text) {
  std::string out;
  std::string one;
  for (std::size_t p = 0; p < text.size();) {
    char32_t c = core::text::decode_next(text, p);
    // The multiplication sign is no letter and would be dropped below, so it is turned into the
    // "x" people type for it first.
    if (c == U'\u00d7') c = U'x';
    if (!is_alnum(c)) continue;
    if (c < 0x80) {
      out.push_back(core::ascii::to_lower(static_cast<char>(c)));
      continue;
    }
    // The lowering function works on text, so the code point is encoded as UTF-8 before it is
    // passed on.
    one.clear();
    core::text::append_utf8(one, c);
    out += core::rules::unicode::lower(one);
  }
  return out;
}

// "2019-04-06" gives 2019 and "+201" gives 201, while "19" and "201-" give none. At most four
// digits are left, so the number fits 32 bits.
std::optional<std::uint32_t> leading_year(std::string_view date) {
  // The first four characters, which must all be single bytes to be digits or a sign.
  if (date.size() < 4) return std::nullopt;
  std::string_view head = date.substr(0, 4);
  if (head.starts_with('+')) head.remove_prefix(1);
  if (head.empty() || !core::ascii::all_digits(head)) return std::nullopt;
  return core::num::parse_u32(head).value_or(0);
}

std::optional<std::uint32_t> premiere_year(const json::Value& show) {
  const auto* p = member(show, "premiered");
  if (p == nullptr || !p->is_string()) return std::nullopt;
  return leading_year(p->get_ref<const std::string&>());
}

// Without a wanted year everything fits; with one, a show lacking a premiere date does not. One
// year either way is allowed: for 2020, a show from 2019 fits and one from 2018 does not. The
// smaller year is subtracted from the larger because unsigned values would wrap below zero.
bool year_fits(const json::Value& show, std::optional<std::uint32_t> year) {
  if (!year) return true;
  const auto premiered = premiere_year(show);
  if (!premiered) return false;
  const auto diff = *premiered > *year ? *premiered - *year : *year - *premiered;
  return diff <= 1;
}

// Returns the shows whose name key equals the wanted one and whose year fits, in the answer's
// order. They are copies, so they do not depend on `answer` afterwards.
std::vector<json::Value> candidates(const json::Value& answer, std::string_view name,
                                    std::optional<std::uint32_t> year) {
  std::vector<json::Value> out;
  if (!answer.is_array()) return out;
  const std::string wanted = match_key(name);
  for (const auto& element : answer) {
    const auto* show = member(element, "show");
    if (show == nullptr) continue;
    const auto* n = member(*show, "name");
    const std::string shown = n != nullptr && n->is_string() ? n->get<std::string>() : "";
    if (match_key(shown) == wanted && year_fits(*show, year)) out.push_back(*show);
  }
  // With no equal name, the first result is still taken if its score is at least 0.8 and its year
  // fits; later results are not considered. The empty test also protects front().
  if (!out.empty() || answer.empty()) return out;
  const auto& top = answer.front();
  const auto* score = member(top, "score");
  const auto* show = member(top, "show");
  if (score != nullptr && score->is_number() && score->get<double>() >= 0.8 && show != nullptr &&
      year_fits(*show, year)) {
    out.push_back(*show);
  }
  return out;
}

// Strips tags before decoding entities, so an escaped less-than sign ends up as plain text and is
// not mistaken for the start of a tag. Text that is blank after trimming gives none.
std::optional<std::string> plain_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& in = value.get_ref<const std::string&>();
  std::string out;
  bool in_tag = false;
  for (const char c : in) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  // An ampersand encoded twice ("&amp;amp;") comes out plain: each "&" left behind is looked
  // at again.
  for (auto pos = out.find("&amp;"); pos != std::string::npos; pos = out.find("&amp;", pos)) {
    out.erase(pos + 1, 4);
  }
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&nbsp;", " ");
  std::string t = trimmed(out);
  if (t.empty()) return std::nullopt;
  return t;
}

// Prefers the original picture and falls back to the medium one when the first is missing or
// blank.
std::optional<std::string> image_url(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto original = text_member(value, "original")) return original;
  return text_member(value, "medium");
}

// Tolerates missing or mistyped members: the link falls back to the site's home page, the name to
// an empty text, and the rest stay unset. The episode list is not part of this JSON value's
// reading; run_lookups fills it in.
OnlineShow parse_show(const json::Value& show, std::string_view site_home) {
  OnlineShow s;
  s.url = text_member(show, "url").value_or(std::string(site_home));
  s.name = text_member(show, "name").value_or("");
  if (const auto* v = member(show, "summary")) s.summary = plain_text(*v);
  s.premiered = text_member(show, "premiered");
  if (const auto* n = member(show, "network")) s.network = text_member(*n, "name");
  // Some shows have a web channel and a null network. text_member gives none for a null value, so
  // the channel's name is used then.
  if (!s.network) {
    if (const auto* w = member(show, "webChannel")) s.network = text_member(*w, "name");
  }
  if (const auto* r = member(show, "rating")) {
    if (const auto* a = member(*r, "average"); a != nullptr && a->is_number()) {
      const double d = a->get<double>();
      // JSON has no notation for infinity or NaN, and the rating is later saved as JSON.
      if (std::isfinite(d)) s.rating = d;
    }
  }
  if (const auto* e = member(show, "externals")) {
    s.imdb = text_member(*e, "imdb");
    s.tvdb = unsigned_member<std::uint64_t>(*e, "thetvdb");
  }
  if (const auto* i = member(show, "image")) s.image = image_url(*i);
  return s;
}

// Adds one episode for each element, in the same order, which the running count in
// OnlineShow::episode relies on. An element that is no object still adds a blank one.
std::vector<OnlineEpisode> parse_episodes(const json::Value& answer) {
  std::vector<OnlineEpisode> out;
  if (!answer.is_array()) return out;
  out.reserve(answer.size());
  for (const auto& element : answer) {
    OnlineEpisode e;
    if (element.is_object()) {
      const auto* type = member(element, "type");
      // An episode of another type does not take over its season, so a special listed under season
      // 2 cannot be mistaken for a regular episode of that season.
      const bool regular = type != nullptr && type->is_string() && *type == "regular";
      if (regular) e.season = unsigned_member<std::uint32_t>(element, "season").value_or(0);
      e.number = unsigned_member<std::uint32_t>(element, "number");
      e.name = text_member(element, "name");
      if (const auto* v = member(element, "summary")) e.summary = plain_text(*v);
      e.airdate = text_member(element, "airdate");
      if (const auto* i = member(element, "image")) e.image = image_url(*i);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Takes its arguments by value because it runs detached, after look_up has returned.
asio::awaitable<void> run_lookups(std::vector<LookupRequest> requests,
                                  std::shared_ptr<TvmazeCache> cache, std::int64_t now_ms) {
  // Declared first, so it is destroyed after the other locals and after the final save has
  // finished. A new run therefore cannot start while this one is still writing.
  RunClaim claim{cache};
  const TvmazeConfig& config = cache->config();
  const auto client = https_client(config);
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < requests.size() && !failure; ++i) {
    const auto& request = requests[i];
    std::optional<OnlineShow> best;
    std::size_t best_count = 0;
    for (const auto& text : queries(request.name)) {
      auto paused = pause_for(config, kRequestPause);
      co_await std::move(paused);
      auto searching = get_json(client, config, search_url(config.api_base, text));
      auto answer = co_await std::move(searching);
      if (!answer) {
        failure = std::move(answer.error());
        break;
      }
      // Candidates come in the search's order, and each costs one more pause and one more request
      // for its episodes.
      for (const auto& candidate : candidates(*answer, request.name, request.year)) {
        auto again = pause_for(config, kRequestPause);
        co_await std::move(again);
        const auto id = unsigned_member<std::uint64_t>(candidate, "id").value_or(0);
        OnlineShow show = parse_show(candidate, config.site_home);
        const std::string url =
            config.api_base + "/shows/" + std::to_string(id) + "/episodes?specials=1";
        auto listing = get_json(client, config, url);
        auto episodes = co_await std::move(listing);
        if (!episodes) {
          failure = std::move(episodes.error());
          break;
        }
        show.episodes = parse_episodes(*episodes);
        const std::size_t count = matched(show, request);
        const auto* type = member(candidate, "type");
        const bool animation = type != nullptr && type->is_string() && *type == "Animation";
        // The first candidate is always taken, later ones need more matches: 10 of 12 loses to 12
        // of 12. On equal counts the earlier one stays, unless the request is bracketed and the
        // later candidate is an animation, as with a live-action show and an animated one that
        // both match 12.
        if (!best || count > best_count ||
            (count == best_count && request.bracketed && animation)) {
          best = std::move(show);
          best_count = count;
        }
      }
      // The shorter search text is tried only when the fuller one brought no candidate.
      if (failure || best) break;
    }
    // Leaves before the insert, so a failed request is not recorded as having no match and remains
    // due.
    if (failure) break;
    // `best` may be empty here. That is stored on purpose as a completed lookup without a match,
    // which due lets rest for seven days.
    cache->insert(request.key, Entry{std::move(best), now_ms});
    // Saves after the 10th, 20th and each further tenth request, so a long run that is cut short
    // loses at most the latest few answers.
    if (i % 10 == 9) {
      auto saving = save(cache);
      co_await std::move(saving);
    }
  }
  // The requests not reached were not stamped, so a later look_up can pick them up. What was found
  // before the failure is still saved below.
  if (failure) KEEL_INFO("tvmaze lookups stopped for now error={}", *failure);
  auto saving = save(cache);
  co_await std::move(saving);
}

}  // namespace keel::server::jellyfin::tvmaze
