// The request records of pairing and joining, read strictly, and the answer's exact text.

#include "keel/server/remote/door/pairing.hpp"

#include <gtest/gtest.h>

namespace keel::server::remote::door {
namespace {

TEST(PairingRequests, JoinRequestsAreReadStrictly) {
  // 130 nested arrays, placed below as the value of an unknown key. Unknown keys are otherwise
  // skipped, as the "extra" row shows, so this row proves that the nesting limit holds inside
  // skipped values too.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    std::string text;
    std::optional<JoinRequest> read;
  };
  // Keys may come in either order, whitespace may surround the value, and a plain array is read by
  // position. A kind in other letter case, a repeated key, a wrong type, a missing or surplus
  // element and trailing text each give nullopt.
  const std::vector<Case> cases{
      {R"({"name":"Den","kind":"tv"})", JoinRequest{"Den", DeviceKind::Tv}},
      {"{\"kind\":\"headset\",\"name\":\"Vision\"}\n", JoinRequest{"Vision", DeviceKind::Headset}},
      {" \t\r\n{\"name\":\"a\",\"kind\":\"handheld\"} \t\r\n",
       JoinRequest{"a", DeviceKind::Handheld}},
      {R"(["Den","tv"])", JoinRequest{"Den", DeviceKind::Tv}},
      {R"({"name":"Den","extra":{"deep":[1,2]},"kind":"tv"})", JoinRequest{"Den", DeviceKind::Tv}},
      {"{\"kind\":\"tv\",\"name\":\"Den\"}x", std::nullopt},
      {R"({"name":"Den","kind":"TV"})", std::nullopt},
      {R"({"name":"Den","kind":"phone"})", std::nullopt},
      {R"({"name":"Den"})", std::nullopt},
      {R"({"name":"Den","kind":"tv","name":"Other"})", std::nullopt},
      {R"({"name":7,"kind":"tv"})", std::nullopt},
      {R"(["Den"])", std::nullopt},
      {R"(["Den","tv","more"])", std::nullopt},
      {R"({"name":"Den","kind":"tv","x":)" + deep + "}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_join_request(c.text), c.read) << c.text;
}

TEST(PairingRequests, RedeemRequestsNeedTheToken) {
  EXPECT_EQ(read_redeem_request(R"({"token":"t","name":"n","kind":"tv"})"),
            (RedeemRequest{"t", "n", DeviceKind::Tv}));
  EXPECT_EQ(read_redeem_request(R"(["t","n","headset"])"),
            (RedeemRequest{"t", "n", DeviceKind::Headset}));
  EXPECT_EQ(read_redeem_request(R"({"name":"n","kind":"tv"})"), std::nullopt);
  // "tokens" counts as an unknown key and is skipped, so the request fails for lack of "token".
  EXPECT_EQ(read_redeem_request(R"({"name":"n","kind":"tv","tokens":"t"})"), std::nullopt);
}

TEST(PairingRequests, ReplyTextIsCompactWithTheErrorKeyAlwaysThere) {
  const std::string ok = pair_reply_text(PairReply{true, std::nullopt});
  EXPECT_EQ(ok, R"({"ok":true,"error":null})");
  // The size pins the compact form: one space after a colon or comma, or a trailing newline, would
  // make it 25.
  EXPECT_EQ(ok.size(), 24u);
  // Quotes inside the reason are escaped, so the answer remains valid JSON.
  EXPECT_EQ(pair_reply_text(PairReply{false, std::string("Say \"no\"")}),
            R"({"ok":false,"error":"Say \"no\""})");
}

}  // namespace
}  // namespace keel::server::remote::door
