/*
 * Checks the text form of keys, the derivation of a key from its seed, and the fixed wording of
 * the QUIC errors, without any network.
 */
#include "keel/transport/quic/identity.hpp"

#include <gtest/gtest.h>

#include "keel/transport/quic/error.hpp"

namespace keel::transport::quic {
namespace {

TEST(QuicIdentity, KeyTextIsSixtyFourLowercaseDigitsAndParsesBack) {
  const auto key = SecretKey::generate().public_key();
  const auto text = key_text(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(parse_key_text(text), key);
  std::string upper = text;
  // The cast to unsigned char matters in general: toupper() is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Parsing is wider than writing: uppercase digits are accepted although key_text() gives
  // lowercase ones.
  EXPECT_EQ(parse_key_text(upper), key);
}

TEST(QuicIdentity, MalformedKeyTextsAreRefused) {
  const std::string good(64, 'a');
  // Wrong in one way each: empty, one digit short, one too long, and two of the right length with
  // a character that is no hex digit.
  for (const auto& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                          good.substr(0, 63) + "g", " " + good.substr(1)}) {
    EXPECT_FALSE(parse_key_text(bad)) << bad;
  }
}

TEST(QuicIdentity, TheSameSeedGivesTheSameKey) {
  const auto a = SecretKey::generate();
  const auto b = SecretKey::from_seed(a.seed());
  EXPECT_EQ(a.public_key(), b.public_key());
  // RFC 8032, section 7.1, test 1.
  const auto seed =
      parse_key_text("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // A published pair also catches a derivation that is consistent with itself but wrong.
  ASSERT_TRUE(seed);
  EXPECT_EQ(key_text(SecretKey::from_seed(*seed).public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(QuicIdentity, ErrorsCarryTheirFixedPhrases) {
  const boost::system::error_code ec = QuicError::NoApplicationProtocol;
  EXPECT_EQ(ec.message(), "no offered protocol label was named");
  EXPECT_STREQ(ec.category().name(), "quic");
  EXPECT_EQ(make_error_code(QuicError::KeyRefused).message(), "the peer's key was refused");
}

}  // namespace
}  // namespace keel::transport::quic
