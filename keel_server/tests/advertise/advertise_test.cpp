/*
 * Checks how the server turns its name, settings and listening port into an mDNS advertisement,
 * with no daemon involved. The first tests call the helper functions with fixed inputs and compare
 * the results. The Bonjour tests pass in a fake registrar whose registrations log their start and
 * end in a shared Recorder, so the order of the log shows when apply registers, keeps, replaces or
 * drops one.
 */
#include "keel/server/advertise.hpp"

#include <gtest/gtest.h>

namespace keel::server::advertise {
namespace {

TEST(DnsLabel, MapsTrimsAndCuts) {
  EXPECT_EQ(dns_label("Living Room PC"), "living-room-pc");
  // The "ü" is two bytes in UTF-8 but gives one dash, so the mapping goes by character. Runs are
  // not merged: two underscores below give two dashes.
  EXPECT_EQ(dns_label("--B\xc3\xbcro--"), "b-ro");
  EXPECT_EQ(dns_label("!!! ... ???"), "pc");
  EXPECT_EQ(dns_label(""), "pc");
  EXPECT_EQ(dns_label("a__b"), "a--b");
  const std::string hundred(100, 'X');
  EXPECT_EQ(dns_label(hundred), std::string(63, 'x'));
  // The cut comes after the trim, so a "-" at position 63 stays.
  const std::string dash_at_63 = std::string(62, 'a') + " b";
  EXPECT_EQ(dns_label(dash_at_63), std::string(62, 'a') + "-");
}

TEST(TxtRecords, VNameIdAndTheNodeIdOnlyWhenPresent) {
  EXPECT_EQ(txt_records("Den", "0a1b2c3d", std::nullopt),
            (TxtRecords{{"v", "1"}, {"name", "Den"}, {"id", "0a1b2c3d"}}));
  EXPECT_EQ(txt_records("Den", "0a1b2c3d", "nodekey"),
            (TxtRecords{{"v", "1"}, {"name", "Den"}, {"id", "0a1b2c3d"}, {"node_id", "nodekey"}}));
}

TEST(SpecFor, FollowsSettingsAndTheListener) {
  core::Settings s;
  EXPECT_EQ(spec_for(s, "Host", "0a1b2c3d", std::nullopt, 47800),
            (AdvertSpec{"Host", "0a1b2c3d", std::nullopt, 47800}));
  s.network.device_name = "Den";
  EXPECT_EQ(spec_for(s, "Host", "0a1b2c3d", "n", 47801)->name, "Den");
  EXPECT_EQ(spec_for(s, "Host", "0a1b2c3d", "n", 47801)->node_id, "n");
  EXPECT_FALSE(spec_for(s, "Host", "0a1b2c3d", std::nullopt, std::nullopt));
  s.network.advertise_bonjour = false;
  EXPECT_FALSE(spec_for(s, "Host", "0a1b2c3d", std::nullopt, 47800));
}

struct Recorder {
  std::vector<std::string> log;
  bool fail = false;
};

class FakeRegistration final : public Registration {
 public:
  FakeRegistration(Recorder& r, std::string what) : r_(r), what_(std::move(what)) {
    r_.log.push_back("register " + what_);
  }
  ~FakeRegistration() override { r_.log.push_back("unregister " + what_); }

 private:
  // Held by reference, so the Recorder must outlive the registration; the tests declare it before
  // the Bonjour, which is therefore destroyed first.
  Recorder& r_;
  std::string what_;
};

Registrar fake(Recorder& r) {
  return [&r](const AdvertSpec& s) -> Result<std::unique_ptr<Registration>> {
    // Read at each call through the captured reference, so a test can switch failure on or off
    // after Bonjour has taken the registrar.
    if (r.fail) return tl::make_unexpected(Error::mdns("Daemon not running"));
    return std::make_unique<FakeRegistration>(r, s.name + ":" + std::to_string(s.port));
  };
}

TEST(Bonjour, RegistersOnceAndReRegistersOnAChange) {
  Recorder r;
  Bonjour b(fake(r));
  const AdvertSpec spec{"Den", "0a1b2c3d", std::nullopt, 47800};
  EXPECT_TRUE(b.apply(std::nullopt));
  EXPECT_TRUE(b.apply(spec));
  // An equal spec keeps the running registration and logs nothing. The changed port below ends
  // 47800 before 47801 is registered.
  EXPECT_TRUE(b.apply(spec));
  auto moved = spec;
  moved.port = 47801;
  EXPECT_TRUE(b.apply(moved));
  EXPECT_TRUE(b.apply(std::nullopt));
  EXPECT_EQ(r.log, (std::vector<std::string>{"register Den:47800", "unregister Den:47800",
                                             "register Den:47801", "unregister Den:47801"}));
  EXPECT_FALSE(b.current());
}

TEST(Bonjour, AFailedStartLeavesItIdleSoTheSameSpecIsTriedAgain) {
  Recorder r;
  Bonjour b(fake(r));
  const AdvertSpec spec{"Den", "0a1b2c3d", std::nullopt, 47800};
  r.fail = true;
  const auto failed = b.apply(spec);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "mDNS error: Daemon not running");
  EXPECT_FALSE(b.current());
  r.fail = false;
  EXPECT_TRUE(b.apply(spec));
  // The failed call returned before building a FakeRegistration, and b still holds the second one,
  // so no "unregister" is logged yet.
  EXPECT_EQ(r.log, std::vector<std::string>{"register Den:47800"});
}

}  // namespace
}  // namespace keel::server::advertise
