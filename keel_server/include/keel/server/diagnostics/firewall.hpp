#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

/// Whether the host's firewall lets headsets reach the server: its inbound rules judged for the
/// server's TCP port and for mDNS (UDP 5353) on the active network's profile. The rules are read
/// from the Windows firewall's listing; elsewhere the probe says the check cannot run.
namespace keel::server::diagnostics {

enum class NetworkCategory { Domain, Private, Public, Undetermined };

/// Profile bits: Domain 1, Private 2, Public 4.
inline constexpr std::uint8_t kDomain = 1;
inline constexpr std::uint8_t kPrivate = 2;
inline constexpr std::uint8_t kPublic = 4;
inline constexpr std::uint8_t kAllProfiles = 7;

/// The category's profile bit; every bit for Undetermined.
std::uint8_t profile_bit(NetworkCategory category) noexcept;

enum class RuleProtocol { Any, Tcp, Udp, Other };

/// Both ends included.
struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

/// One enabled inbound rule of the listing.
struct FirewallRule {
  /// The program the rule is limited to; none: any program.
  std::optional<std::string> program;
  /// None: any port.
  std::optional<std::vector<PortRange>> local_ports;
  bool allow = false;
  RuleProtocol protocol = RuleProtocol::Other;
  std::uint8_t profiles = 0;
  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

struct FirewallVerdict {
  enum class Kind { Allowed, OtherProfiles, NoRule, Blocked, Unreadable };
  Kind kind = Kind::NoRule;
  /// Why, for Unreadable.
  std::string text;

  static FirewallVerdict unreadable(std::string why) { return {Kind::Unreadable, std::move(why)}; }
  friend bool operator==(const FirewallVerdict&, const FirewallVerdict&) = default;
};

struct FirewallReport {
  FirewallVerdict server;
  FirewallVerdict mdns;
  NetworkCategory category = NetworkCategory::Undetermined;
  friend bool operator==(const FirewallReport&, const FirewallReport&) = default;
};

/// How the check reads the system. Implementations run their tools on a blocking pool.
class FirewallProbe {
 public:
  virtual ~FirewallProbe() = default;
  /// The inbound rule listing, or why it could not be read.
  virtual boost::asio::awaitable<tl::expected<std::string, std::string>> list_inbound_rules() = 0;
  virtual boost::asio::awaitable<tl::expected<NetworkCategory, std::string>>
  active_network_category() = 0;
  /// The running program's path, when known.
  virtual std::optional<std::string> program_path() const = 0;
};

/// The text every probe answer gives where the Windows firewall's tools do not exist.
inline constexpr std::string_view kWindowsOnly = "the firewall check only works on Windows";

/// This system's probe. The firewall tools it reads exist only on Windows, so here both reads
/// fail at once with `kWindowsOnly` without starting anything; the program path is the
/// running program's own.
class SystemFirewallProbe final : public FirewallProbe {
 public:
  boost::asio::awaitable<tl::expected<std::string, std::string>> list_inbound_rules() override;
  boost::asio::awaitable<tl::expected<NetworkCategory, std::string>> active_network_category()
      override;
  std::optional<std::string> program_path() const override;
};

/// ASCII letters only, lowered; everything else dropped ("Rule Name" -> "rulename").
std::string normalize(std::string_view text);

/// The category named by every recognised line of the tool's output; Undetermined when no line
/// is recognised or two disagree.
NetworkCategory category_from_output(std::string_view output);

/// The enabled inbound rules of a verbose rule listing (English or German). A listing that
/// starts no rule and does not say it has none: "the firewall listing is in a language this
/// check does not read".
tl::expected<std::vector<FirewallRule>, std::string> parse_rules(std::string_view listing);

/// The verdict of the rules for `port` over `wanted` on the network `category`; `program` is
/// the running program's path, when known. Never Unreadable.
FirewallVerdict status_for(std::span<const FirewallRule> rules, RuleProtocol wanted,
                           std::uint16_t port, NetworkCategory category,
                           const std::optional<std::string>& program);

/// Reads the category (Undetermined when it cannot), then the rules, and judges the server's
/// TCP port and UDP 5353. Never fails: an unreadable listing gives Unreadable for both.
boost::asio::awaitable<FirewallReport> check_firewall(FirewallProbe& probe,
                                                      std::uint16_t server_port);

}  // namespace keel::server::diagnostics
