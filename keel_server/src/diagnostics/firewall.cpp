/*
 * Works out whether the host firewall lets traffic reach the server's TCP port and the mDNS UDP
 * port. `check_firewall` asks a probe for the network category, the rule listing and the program
 * path; `parse_rules` turns the listing's text into rules, and `status_for` weighs them for one
 * protocol and port. Labels and values are mostly compared after `normalize`, which leaves only
 * lowercase letters, so English and German listings take the same path. The `SystemFirewallProbe`
 * here answers the listing and category calls with an error, so with it both verdicts come out
 * unreadable.
 */
#include "keel/server/diagnostics/firewall.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/num.hpp"

namespace keel::server::diagnostics {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kForeignListing =
    "the firewall listing is in a language this check does not read";
constexpr std::uint16_t kMdnsPort = 5353;

using core::ascii::is_space;

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

bool means_any(std::string_view normalized) {
  return one_of(normalized, {"any", "all", "alle", "beliebig"});
}

// Lines end in "\r\n" or "\n"; the end is not part of the line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a further newline `nl` is npos, and substr(0, npos) yields the whole rest as the
    // last line.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Empty items are kept: "a,,b" gives "a", "" and "b", and an empty value gives one empty item.
// Callers must cope with them.
std::vector<std::string_view> split_commas(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = value.find(',');
    out.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Ors together the bits of a list, so "Domain,Private" yields both. Matching by prefix lets
// English and German spellings share a branch; an unknown item adds no bit.
std::uint8_t profiles_of(std::string_view value) {
  std::uint8_t bits = 0;
  for (auto item : split_commas(value)) {
    const std::string n = normalize(item);
    if (means_any(n)) {
      bits |= kAllProfiles;
    } else if (n.starts_with("dom")) {
      bits |= kDomain;
    } else if (n.starts_with("priv")) {
      bits |= kPrivate;
    } else if (n.starts_with("pub") || n.find("ffent") != std::string::npos) {
      // `normalize` drops letters outside ASCII, so "Öffentlich" arrives here as "ffentlich" and
      // no prefix test on its first letter could work.
      bits |= kPublic;
    }
  }
  return bits;
}

// Returns nullopt for "any port", which differs from an empty list: that one matches no port in
// `covers`. "80,5000-5010" becomes {80,80} and {5000,5010}; an item that is not a number or a
// range is left out.
std::optional<std::vector<PortRange>> ports_of(std::string_view value) {
  if (means_any(normalize(value))) return std::nullopt;
  std::vector<PortRange> out;
  for (auto item : split_commas(value)) {
    item = trim(item);
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (auto p = core::num::parse_u16(item)) out.push_back({*p, *p});
      continue;
    }
    const auto low = core::num::parse_u16(item.substr(0, dash));
    const auto high = core::num::parse_u16(item.substr(dash + 1));
    if (low && high) out.push_back({*low, *high});
  }
  return out;
}

RuleProtocol protocol_of(std::string_view value) {
  const std::string n = normalize(value);
  // Protocol numbers must be tested on the raw value, since `normalize` removes digits and would
  // turn "6" into an empty string.
  if (n == "tcp" || value == "6") return RuleProtocol::Tcp;
  if (n == "udp" || value == "17") return RuleProtocol::Udp;
  if (means_any(n)) return RuleProtocol::Any;
  return RuleProtocol::Other;
}

// Trimmed, every leading "\\?\" removed, "/" as "\", lowered.
std::string normalize_path(std::string_view path) {
  path = trim(path);
  while (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  std::string out = core::ascii::lowered(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// One rule while its lines are still being read. Both `enabled` and `inbound` start false, so a
// rule whose listing lacks either line is dropped at the end of `parse_rules`.
struct Parsing {
  FirewallRule rule;
  bool enabled = false;
  bool inbound = false;
  bool action_seen = false;
};

bool covers(const FirewallRule& rule, std::uint16_t port) {
  // A rule for any protocol covers every port, whatever its port list holds; so does a rule
  // without a port list.
  if (rule.protocol == RuleProtocol::Any || !rule.local_ports) return true;
  for (const PortRange& r : *rule.local_ports) {
    if (r.low <= port && port <= r.high) return true;
  }
  return false;
}

}  // namespace

std::uint8_t profile_bit(NetworkCategory category) noexcept {
  switch (category) {
    case NetworkCategory::Domain:
      return kDomain;
    case NetworkCategory::Private:
      return kPrivate;
    case NetworkCategory::Public:
      return kPublic;
    case NetworkCategory::Undetermined:
      break;
  }
  // An unknown network counts as all profiles at once, so in `status_for` a block rule on any
  // single profile is enough for Blocked.
  return kAllProfiles;
}

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (core::ascii::is_letter(static_cast<unsigned char>(c))) out += core::ascii::to_lower(c);
  }
  return out;
}

// Looks for lines that consist of a category name alone. The same name twice is fine, but
// "Private" and "Public" together give Undetermined, because no single profile then applies.
NetworkCategory category_from_output(std::string_view output) {
  std::optional<NetworkCategory> found;
  for (auto line : lines_of(output)) {
    const std::string n = normalize(line);
    std::optional<NetworkCategory> named;
    if (n == "domainauthenticated" || n == "domain") {
      named = NetworkCategory::Domain;
    } else if (n == "private") {
      named = NetworkCategory::Private;
    } else if (n == "public") {
      named = NetworkCategory::Public;
    }
    if (!named) continue;
    if (found && *found != *named) return NetworkCategory::Undetermined;
    found = named;
  }
  return found.value_or(NetworkCategory::Undetermined);
}

tl::expected<std::vector<FirewallRule>, std::string> parse_rules(std::string_view listing) {
  std::vector<Parsing> rules;
  for (auto line : lines_of(listing)) {
    // Only the first colon splits the line, so a value such as "C:\app.exe" keeps its own colon.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = normalize(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    // A rule name line opens a new record, and the lines after it fill the last record until the
    // next name. The name itself is not kept.
    if (key == "rulename" || key == "regelname") {
      rules.emplace_back();
      continue;
    }
    if (rules.empty()) continue;
    Parsing& r = rules.back();
    if (key == "enabled" || key == "aktiviert") {
      r.enabled = one_of(normalize(value), {"ja", "yes"});
    } else if (key == "direction" || key == "richtung") {
      r.inbound = one_of(normalize(value), {"in", "eingehend"});
    } else if (key == "action" || key == "aktion") {
      // Only the first action line of a rule counts; a later one cannot turn a block into an
      // allow.
      if (!r.action_seen) {
        r.action_seen = true;
        r.rule.allow = one_of(normalize(value), {"allow", "bypass", "zulassen", "erlauben"});
      }
    } else if (key == "protocol" || key == "protokoll") {
      r.rule.protocol = protocol_of(value);
    } else if (key == "profile" || key == "profiles" || key == "profil") {
      r.rule.profiles = profiles_of(value);
    } else if (key == "program" || key == "programm") {
      // An unset program means the rule holds for every program, so "any" and an empty value leave
      // it unset. The first real path wins.
      if (!r.rule.program && !value.empty() && !means_any(normalize(value))) {
        r.rule.program = std::string(value);
      }
    } else if (key == "localport" || key == "lokalerport") {
      r.rule.local_ports = ports_of(value);
    }
  }
  // No rule name was recognised. An empty listing or a "no rules" message is a valid empty result;
  // other text is an error, so that an unread language is not mistaken for a firewall without
  // rules.
  if (rules.empty()) {
    const std::string lower = core::ascii::lowered(listing);
    if (trim(listing).empty() || lower.find("no rules") != std::string::npos ||
        lower.find("keine regeln") != std::string::npos) {
      return std::vector<FirewallRule>{};
    }
    return tl::unexpected(std::string(kForeignListing));
  }
  std::vector<FirewallRule> out;
  for (Parsing& r : rules) {
    // Filtered only after the whole listing is read, since the lines that set these flags may come
    // anywhere within a rule.
    if (r.enabled && r.inbound) out.push_back(std::move(r.rule));
  }
  return out;
}

FirewallVerdict status_for(std::span<const FirewallRule> rules, RuleProtocol wanted,
                           std::uint16_t port, NetworkCategory category,
                           const std::optional<std::string>& program) {
  std::uint8_t allowed = 0;
  std::uint8_t blocked = 0;
  // Both sides of the path comparison go through `normalize_path`, so letter case, slash direction
  // and a leading "\\?\" make no difference.
  const std::optional<std::string> self =
      program ? std::optional<std::string>(normalize_path(*program)) : std::nullopt;
  for (const FirewallRule& rule : rules) {
    if (rule.protocol != RuleProtocol::Any && rule.protocol != wanted) continue;
    if (!covers(rule, port)) continue;
    // A rule bound to a program counts only for this one. When the own path is unknown, such rules
    // are skipped, whether they allow or block.
    if (rule.program && (!self || normalize_path(*rule.program) != *self)) continue;
    (rule.allow ? allowed : blocked) |= rule.profiles;
  }
  const std::uint8_t bit = profile_bit(category);
  // Blocking is tested first and wins: on a private network, an allow for Private plus a block for
  // all profiles gives Blocked.
  if ((bit & blocked) != 0) return {FirewallVerdict::Kind::Blocked, {}};
  if ((bit & allowed) != 0) return {FirewallVerdict::Kind::Allowed, {}};
  // Some rule allows the port, but on none of the profiles in use, which is a different answer
  // from having no rule at all.
  if (allowed != 0) return {FirewallVerdict::Kind::OtherProfiles, {}};
  return {FirewallVerdict::Kind::NoRule, {}};
}

asio::awaitable<FirewallReport> check_firewall(FirewallProbe& probe, std::uint16_t server_port) {
  FirewallReport report;
  // A failed category query does not end the check: the report keeps its initial category and the
  // rules are still judged.
  auto category = co_await probe.active_network_category();
  if (category) {
    report.category = *category;
  } else {
    KEEL_DEBUG("could not read the network category error={}", category.error());
  }
  auto listing = co_await probe.list_inbound_rules();
  tl::expected<std::vector<FirewallRule>, std::string> rules =
      listing ? parse_rules(*listing) : tl::unexpected(listing.error());
  const auto program = probe.program_path();
  if (!rules) {
    report.server = FirewallVerdict::unreadable(rules.error());
    report.mdns = FirewallVerdict::unreadable(rules.error());
    co_return report;
  }
  report.server = status_for(*rules, RuleProtocol::Tcp, server_port, report.category, program);
  report.mdns = status_for(*rules, RuleProtocol::Udp, kMdnsPort, report.category, program);
  co_return report;
}

asio::awaitable<tl::expected<std::string, std::string>> SystemFirewallProbe::list_inbound_rules() {
  co_return tl::unexpected(std::string(kWindowsOnly));
}

asio::awaitable<tl::expected<NetworkCategory, std::string>>
SystemFirewallProbe::active_network_category() {
  co_return tl::unexpected(std::string(kWindowsOnly));
}

std::optional<std::string> SystemFirewallProbe::program_path() const {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.string();
}

}  // namespace keel::server::diagnostics
