// Reading the firewall's rule listing and judging a port against it; the check over a scripted
// probe and over this system's own.

#include "keel/server/diagnostics/firewall.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace keel::server::diagnostics {
namespace {

using Kind = FirewallVerdict::Kind;

// Builds a rule without a program, so it is not tied to one executable. Ports of nullopt mean any
// port, and profiles is a bit set such as kPrivate | kPublic.
FirewallRule allow_rule(RuleProtocol p, std::optional<std::vector<PortRange>> ports,
                        std::uint8_t profiles, bool allow = true) {
  FirewallRule r;
  r.protocol = p;
  r.local_ports = std::move(ports);
  r.profiles = profiles;
  r.allow = allow;
  return r;
}

// Reduces a verdict to its kind. Without a program argument the caller's program counts as
// unknown, which matters for rules that name one.
Kind kind(std::span<const FirewallRule> rules, NetworkCategory c, std::uint16_t port = 47800,
          RuleProtocol wanted = RuleProtocol::Tcp,
          const std::optional<std::string>& program = std::nullopt) {
  return status_for(rules, wanted, port, c, program).kind;
}

TEST(Firewall, NormalizingKeepsAsciiLettersLowered) {
  EXPECT_EQ(normalize("Rule Name"), "rulename");
  // The two bytes of the UTF-8 capital O with umlaut are dropped, so matching works without them.
  // The literal is split because the f's after \x96 would otherwise be read as more hex digits.
  EXPECT_EQ(normalize("\xC3\x96"
                      "ffentlich"),
            "ffentlich");
  // Digits are dropped too, so a numeric protocol such as 6 cannot be recognised from its
  // normalized form.
  EXPECT_EQ(normalize("6"), "");
}

TEST(Firewall, TheCategoryIsTheOneEveryRecognisedLineNames) {
  EXPECT_EQ(category_from_output("Private\r\n"), NetworkCategory::Private);
  // Both spellings mean Domain and the noise line is skipped, so the recognised lines agree.
  EXPECT_EQ(category_from_output("DomainAuthenticated\nnoise\nDomain\n"), NetworkCategory::Domain);
  // Two recognised lines that disagree give Undetermined rather than the first or the last one.
  EXPECT_EQ(category_from_output("Public\nPrivate\n"), NetworkCategory::Undetermined);
  EXPECT_EQ(category_from_output("unknown"), NetworkCategory::Undetermined);
  EXPECT_EQ(category_from_output(""), NetworkCategory::Undetermined);
}

// Covers German field names and values, Windows line ends and a profile list with a non-ASCII
// letter. The dashed line under the name must not disturb the rule.
TEST(Firewall, AGermanListingIsRead) {
  const auto rules = parse_rules(
      "Regelname:                            Vorelan\r\n"
      "----------------------------------------------\r\n"
      "Aktiviert:                            Ja\r\n"
      "Richtung:                             Eingehend\r\n"
      "Profile:                              Privat,\xC3\x96"
      "ffentlich\r\n"
      "Protokoll:                            TCP\r\n"
      "Lokaler Port:                         47800\r\n"
      "Aktion:                               Zulassen\r\n");
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 1u);
  const FirewallRule& r = (*rules)[0];
  EXPECT_TRUE(r.allow);
  EXPECT_EQ(r.protocol, RuleProtocol::Tcp);
  // A single port is stored as a range whose two ends are equal.
  EXPECT_EQ(r.local_ports, (std::vector<PortRange>{{47800, 47800}}));
  EXPECT_EQ(r.profiles, kPrivate | kPublic);
  EXPECT_FALSE(r.program);
}

TEST(Firewall, OnlyEnabledInboundRulesRemainAndTheFirstActionCounts) {
  // Four rules go in and two come out: b is disabled and c is outbound. Rule a repeats Action and
  // Program, and the first value of each must win, giving Block and x.exe.
  const auto rules = parse_rules(
      "Rule Name: a\nEnabled: Yes\nDirection: In\nAction: Block\nAction: Allow\n"
      "Protocol: 17\nProfiles: Domain\nProgram: C:\\x.exe\nProgram: C:\\y.exe\n"
      "Rule Name: b\nEnabled: No\nDirection: In\nAction: Allow\n"
      "Rule Name: c\nEnabled: Yes\nDirection: Out\nAction: Allow\n"
      "Rule Name: d\nEnabled: Yes\nDirection: In\nAction: Allow\nProgram: Any\n"
      "LocalPort: 5000-5010, 7000, RPC\nProfiles: Any\n");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_FALSE((*rules)[0].allow);
  // 17 is the IP protocol number of UDP, so numbers are accepted as well as names.
  EXPECT_EQ((*rules)[0].protocol, RuleProtocol::Udp);
  EXPECT_EQ((*rules)[0].program, "C:\\x.exe");
  EXPECT_EQ((*rules)[0].profiles, kDomain);
  // Without a port line the ports stay nullopt, which means any port and not an empty list.
  EXPECT_FALSE((*rules)[0].local_ports);
  EXPECT_EQ((*rules)[1].protocol, RuleProtocol::Other);  // no protocol line
  // "Any" as a program is stored as no program, so the rule is not tied to a file of that name.
  EXPECT_FALSE((*rules)[1].program);
  EXPECT_EQ((*rules)[1].profiles, kAllProfiles);
  // RPC is not a number and is left out, while the ports beside it are kept.
  EXPECT_EQ((*rules)[1].local_ports, (std::vector<PortRange>{{5000, 5010}, {7000, 7000}}));
}

// No rules and an unreadable listing must stay apart: the first is a success with an empty list
// and leads to NoRule, the second is an error.
TEST(Firewall, ListingsWithoutRules) {
  for (const char* empty : {"", "  \r\n", "No rules match the specified criteria.",
                            "Keine Regeln entsprechen den angegebenen Kriterien."}) {
    auto r = parse_rules(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(kind(*r, NetworkCategory::Private), Kind::NoRule);
  }
  // The text has fields, but none the parser knows. The bytes \xC2\xA0 are the no-break space that
  // French puts before a colon.
  const auto french = parse_rules("Nom de la r\xC3\xA8gle: x\nActiv\xC3\xA9\xC2\xA0: Oui\n");
  ASSERT_FALSE(french);
  EXPECT_EQ(french.error(), "the firewall listing is in a language this check does not read");
}

TEST(Firewall, PortRangesAndAnyPort) {
  // 5005 lies inside the range, 7000 is a range of one port, and 6000 falls in the gap between
  // them.
  const std::vector<FirewallRule> rules{
      allow_rule(RuleProtocol::Tcp, std::vector<PortRange>{{5000, 5010}, {7000, 7000}}, kPrivate)};
  EXPECT_EQ(kind(rules, NetworkCategory::Private, 5005), Kind::Allowed);
  EXPECT_EQ(kind(rules, NetworkCategory::Private, 7000), Kind::Allowed);
  EXPECT_EQ(kind(rules, NetworkCategory::Private, 6000), Kind::NoRule);
  const std::vector<FirewallRule> any{allow_rule(RuleProtocol::Tcp, std::nullopt, kPrivate)};
  EXPECT_EQ(kind(any, NetworkCategory::Private, 1), Kind::Allowed);
  // A rule for any protocol ignores its port list.
  const std::vector<FirewallRule> proto{
      allow_rule(RuleProtocol::Any, std::vector<PortRange>{{1, 1}}, kPrivate)};
  EXPECT_EQ(kind(proto, NetworkCategory::Private, 47800), Kind::Allowed);
  // The port fits but the protocol does not, so a TCP rule says nothing about UDP.
  EXPECT_EQ(kind(rules, NetworkCategory::Private, 5005, RuleProtocol::Udp), Kind::NoRule);
}

TEST(Firewall, ProfilesDecideBetweenAllowedOtherProfilesAndBlocked) {
  std::vector<FirewallRule> rules{allow_rule(RuleProtocol::Tcp, std::nullopt, kPrivate)};
  EXPECT_EQ(kind(rules, NetworkCategory::Public), Kind::OtherProfiles);
  // With an unknown category a rule counts whatever its profile, so the private rule is enough for
  // Allowed.
  EXPECT_EQ(kind(rules, NetworkCategory::Undetermined), Kind::Allowed);
  rules.push_back(allow_rule(RuleProtocol::Tcp, std::nullopt, kPublic, false));
  // For the same reason the public block rule now counts as well, and a block beats an allow. For
  // Private below it does not apply, so that verdict stays Allowed.
  EXPECT_EQ(kind(rules, NetworkCategory::Undetermined), Kind::Blocked);
  EXPECT_EQ(kind(rules, NetworkCategory::Private), Kind::Allowed);
  EXPECT_EQ(kind({}, NetworkCategory::Private), Kind::NoRule);
}

TEST(Firewall, ProgramRulesApplyOnlyToTheSameProgram) {
  FirewallRule r = allow_rule(RuleProtocol::Tcp, std::nullopt, kPrivate);
  r.program = "C:\\Program Files\\Vorelan\\server.exe";
  const std::vector<FirewallRule> rules{r};
  const auto p = NetworkCategory::Private;
  EXPECT_EQ(kind(rules, p, 47800, RuleProtocol::Tcp, "C:\\Other\\app.exe"), Kind::NoRule);
  // When the caller's own program is unknown, a rule bound to a program is not taken to cover it.
  EXPECT_EQ(kind(rules, p, 47800, RuleProtocol::Tcp, std::nullopt), Kind::NoRule);
  // Paths are compared without regard to case, slash direction or surrounding spaces.
  EXPECT_EQ(kind(rules, p, 47800, RuleProtocol::Tcp, " c:/program files/VORELAN/Server.exe "),
            Kind::Allowed);
  EXPECT_EQ(
      kind(rules, p, 47800, RuleProtocol::Tcp, "\\\\?\\C:\\Program Files\\Vorelan\\server.exe"),
      Kind::Allowed);
}

// Answers with whatever the test stored beforehand, text or error. The members are copied out on
// each call, so one probe can be changed and run again.
class ScriptedProbe final : public FirewallProbe {
 public:
  tl::expected<std::string, std::string> listing;
  tl::expected<NetworkCategory, std::string> category;
  boost::asio::awaitable<tl::expected<std::string, std::string>> list_inbound_rules() override {
    co_return listing;
  }
  boost::asio::awaitable<tl::expected<NetworkCategory, std::string>> active_network_category()
      override {
    co_return category;
  }
  std::optional<std::string> program_path() const override { return std::nullopt; }
};

// Drives the coroutine on the calling thread. io.run() returns once no work is left, so the future
// is ready by then, and the probe passed by reference outlives the check. An exception from the
// check comes out of get().
FirewallReport run(FirewallProbe& probe, std::uint16_t port) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, check_firewall(probe, port), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(Firewall, TheCheckJudgesBothPorts) {
  ScriptedProbe probe;
  probe.category = NetworkCategory::Private;
  probe.listing =
      "Rule Name: server\nEnabled: Yes\nDirection: In\nProfiles: Private\nProtocol: TCP\n"
      "LocalPort: 47800\nAction: Allow\n";
  auto report = run(probe, 47800);
  EXPECT_EQ(report.category, NetworkCategory::Private);
  EXPECT_EQ(report.server.kind, Kind::Allowed);
  // The only rule is for TCP port 47800, which does not cover the separate mDNS verdict.
  EXPECT_EQ(report.mdns.kind, Kind::NoRule);

  // A failed category lookup does not fail the report; the category just becomes Undetermined.
  probe.category = tl::unexpected(std::string("no tool"));
  probe.listing = "Regle: x";
  report = run(probe, 47800);
  EXPECT_EQ(report.category, NetworkCategory::Undetermined);
  EXPECT_EQ(report.server, FirewallVerdict::unreadable(
                               "the firewall listing is in a language this check does not read"));
  // Both verdicts rest on the same listing, so one that cannot be read makes both unreadable with
  // the same reason.
  EXPECT_EQ(report.mdns, report.server);
}

// Uses the real probe and expects the answer given on systems other than Windows.
TEST(Firewall, ThisSystemSaysTheCheckCannotRunHere) {
  SystemFirewallProbe probe;
  const auto report = run(probe, 47800);
  EXPECT_EQ(report.category, NetworkCategory::Undetermined);
  EXPECT_EQ(report.server, FirewallVerdict::unreadable("the firewall check only works on Windows"));
  EXPECT_EQ(report.mdns, report.server);
  ASSERT_TRUE(probe.program_path());
  // The path is that of the running test binary, so renaming the test target breaks this line.
  EXPECT_NE(probe.program_path()->find("firewall_test"), std::string::npos);
}

}  // namespace
}  // namespace keel::server::diagnostics
