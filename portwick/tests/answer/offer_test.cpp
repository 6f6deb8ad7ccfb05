#include "portwick/offer.hpp"

#include <gtest/gtest.h>

namespace portwick {
namespace {

TEST(ReadOffer, ReadsTheTwoKeys) {
  struct Case {
    std::string_view text;
    Offer offer;
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0\r\n"})", {SdpType::Offer, "v=0\r\n"}},
      {R"({"sdp":"x","type":"OFFER"})", {SdpType::Offer, "x"}},
      {R"({"type":"PrAnswer","sdp":""})", {SdpType::Pranswer, ""}},
      {R"({"type":"answer","sdp":"a","extra":[1,{"b":null}]})", {SdpType::Answer, "a"}},
      {" {\n\"type\": \"rollback\",\n\"sdp\": \"r\"\n} ", {SdpType::Rollback, "r"}},
  };
  for (const auto& c : cases) {
    auto r = read_offer(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.offer) << c.text;
  }
}

TEST(ReadOffer, FailsWithTheReadersText) {
  struct Case {
    std::string_view text;
    std::string_view error_has;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{", "EOF while parsing"},
      {R"({"type":"offer"})", "missing field `sdp`"},
      {R"({"sdp":"x"})", "missing field `type`"},
      {R"({"type":"hello","sdp":"x"})",
       "unknown variant `hello`, expected one of `offer`, `pranswer`, `answer`, `rollback`"},
      {R"({"type":1,"sdp":"x"})", "invalid type"},
      {R"([1])", "invalid type"},
      {R"({"type":"offer","sdp":"x"} trailing)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_offer(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.text << " -> " << r.error();
  }
}

}  // namespace
}  // namespace portwick
