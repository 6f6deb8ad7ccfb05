#include <gtest/gtest.h>

#include "keel/core/testing/waiting.hpp"
#include "portwick/stun_probe.hpp"
#include "portwick/testing/fake_stun.hpp"

namespace portwick {
namespace {

using namespace std::chrono_literals;
using testing::FakeStun;

ResolvedStun at(const FakeStun& s) { return {"127.0.0.1", s.server().port}; }

TEST(StunBindingSuccess, MatchesOnlyTheAnswerToItsOwnRequest) {
  const std::string id = "abcdefghijkl";
  const std::string request = stun_binding_request(id);
  ASSERT_EQ(request.size(), 20u);
  EXPECT_EQ(request.substr(0, 8), std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8));
  EXPECT_EQ(request.substr(8), id);
  std::string ok = request;
  ok[0] = 0x01;
  ok[1] = 0x01;
  struct Case {
    std::string message;
    bool matches;
  };
  std::string other_id = ok;
  other_id[19] = 'x';
  std::string error = ok;
  error[1] = 0x11;  // Binding error response
  std::string long_length = ok;
  long_length[3] = 4;  // claims an attribute that is not there
  const Case cases[] = {
      {ok, true},           {request, false},          {other_id, false},     {error, false},
      {long_length, false}, {ok.substr(0, 19), false}, {std::string(), false}};
  for (const auto& c : cases) EXPECT_EQ(is_stun_binding_success(c.message, id), c.matches);
  EXPECT_FALSE(is_stun_binding_success(ok, "short"));
}

TEST(FirstAnsweringStun, AsksEveryServerAndTakesOneThatAnswers) {
  FakeStun dead(false);
  FakeStun alive(true);
  EXPECT_EQ(first_answering_stun({at(dead), at(alive)}, 10s), std::optional<std::size_t>(1));
  // The probe returns on the live answer; the silent server's thread may count its request later.
  EXPECT_TRUE(keel::core::testing::eventually([&] { return dead.requests() >= 1; }));
  EXPECT_EQ(first_answering_stun({at(alive), at(dead)}, 10s), std::optional<std::size_t>(0));
  EXPECT_EQ(first_answering_stun({}, 10s), std::nullopt);
  // An address that does not parse is passed over, and the index still names the list entry.
  EXPECT_EQ(first_answering_stun({{"not-an-address", 1}, at(alive)}, 10s),
            std::optional<std::size_t>(1));
}

TEST(FirstAnsweringStun, GivesNoneWhenNoServerAnswersAndAsksEachTwice) {
  FakeStun a(false);
  FakeStun b(false);
  EXPECT_EQ(first_answering_stun({at(a), at(b)}, 400ms), std::nullopt);
  EXPECT_TRUE(
      keel::core::testing::eventually([&] { return a.requests() == 2 && b.requests() == 2; }));
}

}  // namespace
}  // namespace portwick
