/*
 * Checks the pairing rules of RemoteHub: how long an invite lives, that it pairs one device, and
 * what joining and redeeming do to the device list. The hub has no data folder, so everything
 * stays in memory, and a manual clock moves time up to an expiry. A test creates an invite, cuts
 * the token out of its link and redeems it through InviteRig, which runs the hub's coroutines to
 * their end. Joining takes no token.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>
#include <thread>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/server/remote/hub.hpp"

namespace keel::server::remote {
namespace {

using core::testing::ManualClock;
using core::testing::run_co;

std::string new_device_id() { return IdentityKey::generate().public_text(); }

std::string token_of(const Invite& invite) {
  // The 7 is the length of "&token=". The token is the last part of the link, so the rest of the
  // string is taken.
  return invite.link.substr(invite.link.find("&token=") + 7);
}

// The order of the members matters: the hub's initializer uses the clock, which must already
// exist.
struct InviteRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<RemoteHub> hub = RemoteHub::make(std::nullopt, clock);
  boost::asio::io_context io;

  tl::expected<void, PairError> redeem(const std::string& token, const std::string& id,
                                       std::string name = "Phone",
                                       DeviceKind kind = DeviceKind::Handheld) {
    return run_co(io, hub->redeem(token, id, std::move(name), kind));
  }
  tl::expected<void, PairError> join(const std::string& id, std::string name = "TV",
                                     DeviceKind kind = DeviceKind::Tv) {
    return run_co(io, hub->join(id, std::move(name), kind));
  }
};

TEST(Invites, TheLinkNamesThePcAndAFreshTokenAndExpiresInTenMinutes) {
  InviteRig rig;
  auto invite = rig.hub->create_invite();
  ASSERT_TRUE(invite);
  const std::string prefix = "vorelan://pair?id=" + *rig.hub->node_id() + "&token=";
  ASSERT_EQ(invite->link.rfind(prefix, 0), 0u) << invite->link;
  const auto token = token_of(*invite);
  // 32 lowercase hex digits, so 16 bytes.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Ten minutes are 600'000 ms, added to the clock's start of 1'700'000'000'000.
  EXPECT_EQ(invite->expires_at_ms, 1'700'000'600'000);
  EXPECT_EQ(rig.hub->view().invite, *invite);
  EXPECT_NE(token_of(*rig.hub->create_invite()), token);
}

TEST(Invites, AnInviteIsValidUntilJustBeforeItsExpiry) {
  struct Case {
    std::int64_t after_ms;
    bool pairs;
  };
  // The expiry moment itself is already too late: at 599'999 ms one millisecond is left, at
  // 600'000 none.
  for (const auto& c : {Case{599'999, true}, Case{600'000, false}, Case{900'000, false}}) {
    InviteRig rig;
    auto invite = rig.hub->create_invite();
    rig.clock->advance_ms(c.after_ms);
    auto r = rig.redeem(token_of(*invite), new_device_id());
    EXPECT_EQ(r.has_value(), c.pairs) << c.after_ms;
    if (!c.pairs) {
      EXPECT_EQ(r.error(), PairError::LinkUsed);
      // The expired invite is gone once a redeem found it expired.
      EXPECT_FALSE(rig.hub->view().invite);
    }
  }
}

TEST(Invites, ALinkPairsOnceAndAWrongTokenLeavesItInPlace) {
  InviteRig rig;
  auto invite = rig.hub->create_invite();
  const auto token = token_of(*invite);
  // An empty token, one of the right length, the real one with a digit too many, and the real one
  // cut short: a matching prefix is not enough.
  for (const std::string& wrong :
       {std::string(""), std::string(32, '0'), token + "0", token.substr(0, 31)}) {
    EXPECT_EQ(rig.redeem(wrong, new_device_id()).error(), PairError::LinkUsed) << wrong;
  }
  EXPECT_TRUE(rig.hub->view().invite);
  const auto id = new_device_id();
  EXPECT_TRUE(rig.redeem(token, id, "My phone"));
  EXPECT_EQ(rig.hub->device(id)->name, "My phone");
  EXPECT_FALSE(rig.hub->view().invite);
  // A used link gives the same error as a wrong token.
  EXPECT_EQ(rig.redeem(token, new_device_id()).error(), PairError::LinkUsed);
}

TEST(Invites, ASecondInviteVoidsTheFirstAtOnce) {
  InviteRig rig;
  auto first = rig.hub->create_invite();
  auto second = rig.hub->create_invite();
  // The hub keeps one invite at a time, so making the second replaces the first, although that had
  // not expired.
  EXPECT_EQ(rig.redeem(token_of(*first), new_device_id()).error(), PairError::LinkUsed);
  EXPECT_TRUE(rig.redeem(token_of(*second), new_device_id()));
}

TEST(Invites, TwoDevicesWithOneTokenAtOnceCannotBothPair) {
  InviteRig rig;
  const auto token = token_of(*rig.hub->create_invite());
  std::atomic<int> paired{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread runs its own io_context, so the hub is the only thing they compete for.
      boost::asio::io_context io;
      if (run_co(io, rig.hub->redeem(token, new_device_id(), "P", DeviceKind::Handheld))) ++paired;
    });
  }
  for (auto& t : threads) t.join();
  // Checking the token and taking the invite have to be one step. If they were separate, two
  // threads could both find the invite valid and both pair.
  EXPECT_EQ(paired, 1);
  EXPECT_EQ(rig.hub->view().devices.size(), 1u);
}

TEST(Invites, RedeemingAsAPairedDeviceReplacesItsEntry) {
  InviteRig rig;
  const auto a = new_device_id();
  const auto b = new_device_id();
  ASSERT_TRUE(rig.join(a, "Old"));
  ASSERT_TRUE(rig.join(b, "Other"));
  // Gives the old entry a last_seen_ms, so the empty one below shows that a visit does not carry
  // over.
  rig.hub->note_seen(a);
  rig.clock->advance_ms(1000);
  ASSERT_TRUE(rig.redeem(token_of(*rig.hub->create_invite()), a, "New", DeviceKind::Headset));
  const auto devices = rig.hub->view().devices;
  ASSERT_EQ(devices.size(), 2u);
  // `a` was first and is now last: the old entry is removed and the new one appended, with the
  // pairing time moved by 1000 ms.
  EXPECT_EQ(devices[0].id, b);
  EXPECT_EQ(devices[1],
            (PairedDevice{a, "New", DeviceKind::Headset, 1'700'000'001'000, std::nullopt}));
}

TEST(Invites, JoiningAsAPairedDeviceChangesNothing) {
  InviteRig rig;
  const auto a = new_device_id();
  ASSERT_TRUE(rig.join(a, "Old", DeviceKind::Tv));
  const auto before = rig.hub->view().devices;
  rig.clock->advance_ms(1000);
  // Unlike a redeem, a join of a known id succeeds but keeps the old name, kind and time.
  ASSERT_TRUE(rig.join(a, "New", DeviceKind::Headset));
  EXPECT_EQ(rig.hub->view().devices, before);
}

TEST(Invites, JoiningNeedsAPublicKeyInItsLowercaseTextForm) {
  InviteRig rig;
  const auto good = new_device_id();
  std::string upper = good;
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // All zero bytes name a point of small order: no device key.
  for (const std::string& bad : {std::string(""), good.substr(0, 63), good + "0", upper,
                                 std::string(64, 'g'), std::string(64, '0')}) {
    // A key whose text happens to have digits only is the same in upper case, and then it is a
    // valid id.
    if (bad == good) continue;
    auto r = rig.join(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), PairError::NotADevice);
  }
  EXPECT_TRUE(rig.hub->view().devices.empty());
  // The unchanged key parses, so the refusals above come from the alterations.
  EXPECT_TRUE(parse_public_key(good));
}

TEST(Invites, ANameThatCleansToNothingBecomesDevice) {
  InviteRig rig;
  struct Case {
    std::string given;
    std::string kept;
  };
  // Control characters are dropped and outer blanks trimmed, while the space inside "Den TV"
  // stays.
  for (const auto& c : {Case{"", "Device"}, Case{"  \t\n", "Device"}, Case{"\x01\x02", "Device"},
                        Case{"  Den TV  ", "Den TV"}}) {
    const auto id = new_device_id();
    ASSERT_TRUE(rig.join(id, c.given));
    EXPECT_EQ(rig.hub->device(id)->name, c.kept) << c.given;
  }
}

TEST(Invites, TheInviteHashCoversTheTokenAndItsLength) {
  const auto hash = [](std::string_view t) { return invite_hash(core::as_bytes(t)); };
  EXPECT_EQ(hash("abc"), hash("abc"));
  std::set<std::array<std::uint8_t, 32>> seen{hash(""), hash("a"), hash("abc"), hash("abd")};
  // A set drops equal values, so four entries mean that no two of these hashes are the same.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Invites, ErrorsHaveTheirTexts) {
  EXPECT_EQ(core::to_text(PairError::NoKey), "This PC has no remote access key.");
  EXPECT_EQ(core::to_text(PairError::NotADevice), "That is not a valid device.");
  EXPECT_EQ(core::to_text(PairError::LinkUsed),
            "That pairing link has expired or was already used.");
  EXPECT_EQ(core::to_text(DeviceKind::Handheld), "handheld");
}

}  // namespace
}  // namespace keel::server::remote
