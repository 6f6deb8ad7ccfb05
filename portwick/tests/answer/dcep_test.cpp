#include "portwick/dcep.hpp"

#include <gtest/gtest.h>

namespace portwick::dcep {
namespace {

TEST(Dcep, ReadsTheOpenMessage) {
  const Open open{0x80, 256, 0, "door", "vorelan"};
  const std::string bytes = write_open(open);
  EXPECT_EQ(bytes.size(), 12u + 4 + 7);
  auto r = read_open(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, open);
  EXPECT_TRUE(r->unordered());
  // A browser's reliable ordered channel "door" without a protocol.
  const std::string chrome(
      "\x03\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00"
      "door",
      16);
  auto c = read_open(chrome);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->label, "door");
  EXPECT_FALSE(c->unordered());
}

TEST(Dcep, RefusesCutOrForeignControlMessages) {
  const std::string good = write_open({0, 0, 0, "abc", "p"});
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(read_open(good.substr(0, cut))) << cut;
  }
  EXPECT_FALSE(read_open(ack()));
  EXPECT_EQ(ack(), std::string(1, '\x02'));
}

TEST(Dcep, EmptyMessagesCarryNoPayload) {
  EXPECT_EQ(user_payload(kPpidBinaryEmpty, std::string(1, '\0')), "");
  EXPECT_EQ(user_payload(kPpidStringEmpty, " "), "");
  EXPECT_EQ(user_payload(kPpidBinary, "ab"), "ab");
  EXPECT_TRUE(is_user_ppid(kPpidString));
  EXPECT_FALSE(is_user_ppid(kPpidControl));
}

TEST(Assembler, PartialDeliveriesComeOutWhole) {
  Assembler a(100);
  EXPECT_EQ(a.take(1, "abc", true).message, "abc");
  EXPECT_EQ(a.take(1, "he", false).status, Assembler::Status::Partial);
  EXPECT_EQ(a.take(3, "x", false).status, Assembler::Status::Partial);
  EXPECT_EQ(a.take(1, "ll", false).status, Assembler::Status::Partial);
  auto whole = a.take(1, "o", true);
  EXPECT_EQ(whole.status, Assembler::Status::Whole);
  EXPECT_EQ(whole.message, "hello");
  EXPECT_EQ(a.take(3, "y", true).message, "xy");
  // An empty last piece ends a message too.
  a.take(2, "z", false);
  EXPECT_EQ(a.take(2, "", true).message, "z");
}

TEST(Assembler, AMessageAboveTheLimitIsRefusedNotCut) {
  Assembler a(10);
  EXPECT_EQ(a.take(1, std::string(11, 'a'), true).status, Assembler::Status::TooLarge);
  EXPECT_EQ(a.take(1, std::string(10, 'a'), true).status, Assembler::Status::Whole);
  EXPECT_EQ(a.take(1, "123456", false).status, Assembler::Status::Partial);
  EXPECT_EQ(a.take(1, "789012", false).status, Assembler::Status::TooLarge);
  // The rest of the refused message is dropped, never glued to the next one.
  EXPECT_EQ(a.take(1, "more", false).status, Assembler::Status::Partial);
  EXPECT_EQ(a.take(1, "end", true).status, Assembler::Status::Partial);
  auto next = a.take(1, "next", true);
  EXPECT_EQ(next.status, Assembler::Status::Whole);
  EXPECT_EQ(next.message, "next");
  // The limit holds across streams as well.
  EXPECT_EQ(a.take(1, "123456", false).status, Assembler::Status::Partial);
  EXPECT_EQ(a.take(2, "123456", false).status, Assembler::Status::TooLarge);
  EXPECT_EQ(a.take(1, "7", true).message, "1234567");
}

}  // namespace
}  // namespace portwick::dcep
