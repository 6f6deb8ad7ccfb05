/*
 * Keeps the server's list of relays: reads it from JSON, checks addresses, saves it and hands it
 * to watchers. A list comes in from the state file in the constructor or through accept(), and
 * goes out as a RelayMap or as registrations. current_ holds an immutable shared list that is
 * replaced whole, so a reader keeps a consistent list while a new one arrives. Addresses are
 * stored with their placeholder, which is filled in only at use.
 */
#include "keel/server/remote/relays.hpp"

#include <spdlog/spdlog.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/state_file.hpp"
#include "keel/core/log.hpp"

namespace keel::server::remote {

namespace json = core::json;

namespace {

constexpr std::uint64_t kMaxFileBytes = 1 << 20;
constexpr std::string_view kPcPlaceholder = "{pc}";

// Searches on from the end of the last hit, so text put in for one placeholder is never scanned
// again. With pc "7", "x{pc}y{pc}" becomes "x7y7".
std::string replace_pc(std::string_view url, std::string_view pc) {
  std::string out;
  out.reserve(url.size());
  std::size_t at = 0;
  for (auto hit = url.find(kPcPlaceholder); hit != std::string_view::npos;
       hit = url.find(kPcPlaceholder, at)) {
    out.append(url.substr(at, hit - at));
    out.append(pc);
    at = hit + kPcPlaceholder.size();
  }
  out.append(url.substr(at));
  return out;
}

// The usable address as a parsed URL.
std::optional<boost::urls::url> usable(const Relay& relay, std::string_view pc) {
  const std::string text = replace_pc(relay.url, pc);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  // The parse result only points into `text`, so it is copied into an owning url before `text`
  // goes away.
  return boost::urls::url(*parsed);
}

tl::expected<Relay, std::string> read_relay(const json::Value& v) {
  Relay r;
  auto ok = json::ObjectReader("Relay")
                .required("url", json::into(r.url, json::get_string))
                .optional("quic", json::into(r.quic, json::get_bool))
                .optional("token", json::into_optional(r.token, json::get_string))
                .reject_duplicates()
                .read(v);
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return r;
}

// The log form of a list: addresses and QUIC flags, never tokens.
std::string log_form(const Relays& list) {
  std::string out = "[";
  for (const auto& r : list) {
    // The size is above 1 once an entry follows the opening bracket, so the first entry gets no
    // comma.
    if (out.size() > 1) out += ", ";
    out += r.url;
    out += r.quic ? " (quic)" : " (no quic)";
  }
  return out + "]";
}

}  // namespace

RelayMap default_relay_map() { return {}; }

std::optional<std::string> relay_url(const Relay& relay, std::string_view pc) {
  auto u = usable(relay, pc);
  if (!u) return std::nullopt;
  return std::string(u->buffer());
}

tl::expected<Relays, std::string> read_relays(const json::Value& value) {
  return json::get_array(value, read_relay);
}

std::string relays_file_text(const Relays& relays) {
  json::Value list = json::Value::array();
  for (const auto& r : relays) {
    json::Value o = json::Value::object();
    json::append_member(o, "url", r.url);
    json::append_member(o, "quic", r.quic);
    if (r.token) json::append_member(o, "token", *r.token);
    list.push_back(std::move(o));
  }
  return json::write_pretty(list);
}

// Unusable addresses are left out without an error, so one bad entry does not cost the others. An
// entry without QUIC gets no port at all.
RelayMap relays::map(const Relays& list, std::string_view pc) {
  RelayMap out;
  for (const auto& r : list) {
    auto url = relay_url(r, pc);
    if (!url) continue;
    out.relays.push_back(
        RelayEntry{std::move(*url),
                   r.quic ? std::optional<std::uint16_t>(RelayList::kQuicPort) : std::nullopt});
  }
  if (out.relays.empty()) return default_relay_map();
  return out;
}

RelayList::RelayList(std::optional<std::filesystem::path> path,
                     std::shared_ptr<const core::FileSystemView> fs,
                     boost::asio::any_io_executor blocking)
    : current_(std::make_shared<const Relays>()) {
  // Without a path there is no writer: the list starts empty and lives in memory only.
  if (!path) return;
  if (!fs) fs = std::make_shared<core::OsFileSystem>();
  Relays loaded;
  const auto state = core::load_state_file(
      *fs, *path, kMaxFileBytes,
      [&loaded](std::string_view text) {
        auto parsed = json::parse(text, {.reject_duplicate_keys = true});
        if (!parsed) return false;
        auto read = read_relays(*parsed);
        // `loaded` changes only after the whole text was read, so a bad file leaves the empty
        // list.
        if (read) loaded = std::move(*read);
        return read.has_value();
      },
      core::kSecretFileMode);
  writer_.emplace(std::move(fs), *path, core::kSecretFileMode,
                  "the relay list could not be written", std::move(blocking));
  // After this the writer refuses to write, so a file that was kept is not replaced by a later
  // list.
  if (state == core::StateFileLoad::Kept) writer_->keep_file();
  current_.send(std::make_shared<const Relays>(std::move(loaded)));
}

// Takes a received list in steps: read, filter, compare, save, publish. No list at all, or one
// that cannot be read, leaves the current list in place.
boost::asio::awaitable<void> RelayList::accept(std::optional<json::Value> list) {
  if (!list) co_return;
  auto read = read_relays(*list);
  if (!read) {
    KEEL_WARN("the relay list that was received cannot be read error={}", read.error());
    co_return;
  }
  Relays kept;
  for (auto& r : *read) {
    if (kept.size() == kMaxRelays) break;
    // The "0" only stands in for the placeholder during the check; the entry is kept with its
    // address as received.
    if (relay_url(r, "0")) kept.push_back(std::move(r));
  }
  // An empty list that was received passes this test and clears the relays; only a list whose
  // entries were all dropped is refused. Moving entries out of `read` did not change its size, so
  // the test still sees how many came.
  if (!read->empty() && kept.empty()) {
    KEEL_WARN("the relay list that was received has no usable address");
    co_return;
  }
  // An unchanged list causes no write and wakes no watcher.
  if (*current_.get() == kept) co_return;

  if (writer_) {
    const auto seq = writer_->stage(relays_file_text(kept));
    // The writer logs a failure; the new list is used all the same.
    auto writing = writer_->write(seq);
    co_await std::move(writing);
  }
  KEEL_INFO("the relay list changed relays={}", log_form(kept));
  current_.send(std::make_shared<const Relays>(std::move(kept)));
}

// Copies the text under the lock and lets go before the URLs are built. Before set_pc_text was
// called, the placeholder is replaced by nothing.
std::vector<Registration> RelayList::registrations() const {
  std::string pc;
  {
    std::lock_guard lock(pc_mu_);
    if (pc_text_) pc = *pc_text_;
  }
  const auto list = current_.get();
  std::vector<Registration> out;
  for (const auto& r : *list) {
    if (!r.token) continue;
    auto u = usable(r, pc);
    if (!u) continue;
    // Replaces the path of the relay's address; scheme, host and port stay.
    u->set_path("/register");
    out.push_back(Registration{std::string(u->buffer()), *r.token});
  }
  return out;
}

// The first text wins; later calls change nothing.
void RelayList::set_pc_text(std::string text) {
  std::lock_guard lock(pc_mu_);
  if (!pc_text_) pc_text_ = std::move(text);
}

}  // namespace keel::server::remote
