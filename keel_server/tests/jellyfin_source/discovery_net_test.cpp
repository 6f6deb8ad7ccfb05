// Discovery against a responder on 127.0.0.1, asked by unicast (never a broadcast from a
// test), and the check of "this PC" pointed at a fake Jellyfin server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "keel/server/jellyfin_source/discovery.hpp"
#include "support/fake_discovery.hpp"
#include "support/fake_jellyfin.hpp"

namespace keel::server::jellyfin_source {
namespace {

namespace asio = boost::asio;
using testing::DiscoveryResponder;
using testing::FakeJellyfin;

// The private io_context has no other work, so run() returns once discovery has finished and get()
// does not block. An exception thrown inside the coroutine is rethrown from get() and fails the
// test.
std::vector<DiscoveredServer> run_discover(const JellyfinSource& source) {
  asio::io_context io;
  auto done = asio::co_spawn(io, discover(source), asio::use_future);
  io.run();
  return done.get();
}

// The question stays on the loopback interface. The 400 ms of listening bound how long a test
// waits, and they also decide which answers count as late, so the responder's delays have to be
// chosen against this value.
DiscoveryOptions loopback(std::uint16_t port, std::string this_pc) {
  DiscoveryOptions o;
  o.bind_address = "127.0.0.1";
  o.target_address = "127.0.0.1";
  o.target_port = port;
  o.listen_time = std::chrono::milliseconds(400);
  o.this_pc = std::move(this_pc);
  return o;
}

JellyfinSource source_with(DiscoveryOptions options) {
  return JellyfinSource(
      std::nullopt, "AbC", "Den", nullptr, ClientOptions{},
      SourceOptions{nullptr, std::chrono::milliseconds(2000), std::move(options)});
}

// The address must be http or https, without credentials, spaces or line breaks; trailing slashes
// are cut but a path such as /jf stays. The id must be a string that does not begin with 766f726c
// in either letter case. The name is the lenient part: if it is missing, not a string or empty
// after cleaning, the row is kept as "Jellyfin".
TEST(DiscoveryAnswer, MalformedAndForeignAnswersAreSkipped) {
  struct Case {
    std::string datagram;
    std::optional<DiscoveredServer> row;
  };
  const std::vector<Case> cases = {
      {R"({"Address":"http://10.0.0.5:8096","Id":"ab12","Name":"Den"})",
       DiscoveredServer{"Den", "http://10.0.0.5:8096"}},
      {R"({"Address":"http://10.0.0.5:8096//","Id":"ab12","Name":"Den"})",
       DiscoveredServer{"Den", "http://10.0.0.5:8096"}},
      {R"({"Address":"https://jf.example/jf/","Id":"ab12"})",
       DiscoveredServer{"Jellyfin", "https://jf.example/jf"}},
      {R"({"Address":"http://10.0.0.5:8096","Id":"ab12","Name":7})",
       DiscoveredServer{"Jellyfin", "http://10.0.0.5:8096"}},
      {R"({"Address":"http://10.0.0.5:8096","Id":"ab12","Name":"Den\nFake\u0007 \u202eTV"})",
       DiscoveredServer{"DenFake TV", "http://10.0.0.5:8096"}},
      {R"({"Address":"http://10.0.0.5:8096","Id":"ab12","Name":"\u0001\u0002"})",
       DiscoveredServer{"Jellyfin", "http://10.0.0.5:8096"}},
      {R"({"Address":"http://10.0.0.5:8096","Id":"766F726Cabcdef"})", std::nullopt},
      {R"({"Address":"http://10.0.0.5:8096","Id":"766f726c"})", std::nullopt},
      {R"({"Address":"http://10.0.0.5:8096","Id":5})", std::nullopt},
      {R"({"Id":"ab12"})", std::nullopt},
      {R"({"Address":null,"Id":"ab12"})", std::nullopt},
      {R"({"Address":"ftp://10.0.0.5","Id":"ab12"})", std::nullopt},
      {R"({"Address":"file:///etc/passwd","Id":"ab12"})", std::nullopt},
      {R"({"Address":"10.0.0.5:8096","Id":"ab12"})", std::nullopt},
      {R"({"Address":"http://me:pw@10.0.0.5:8096","Id":"ab12"})", std::nullopt},
      {R"({"Address":"http://10.0.0.5:8096\r\nX: y","Id":"ab12"})", std::nullopt},
      {R"({"Address":"http://10.0.0.5 :8096","Id":"ab12"})", std::nullopt},
      {R"({"Address":"","Id":"ab12"})", std::nullopt},
      {R"(["http://10.0.0.5:8096","ab12"])", std::nullopt},
      {R"({"Address":"http://10.0.0.5:8096","Id":"ab12")", std::nullopt},
      {"who is JellyfinServer?", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_discovery_answer(c.datagram), c.row) << c.datagram;
}

TEST(Discovery, GathersAnswersThisPcFirstEachAddressOnce) {
  FakeJellyfin here;
  const std::string cut_off =
      R"({"Address":"http://10.0.0.9:8096","Id":"ab","Name":")" + std::string(3000, 'x') + "\"}";
  DiscoveryResponder responder(
      {R"({"Address":"http://10.0.0.5:8096/","Id":"a1","Name":"Den"})", "not json", cut_off,
       R"({"Address":")" + here.base() + R"(","Id":"a2","Name":"Also here"})",
       R"({"Address":"http://10.0.0.6:8096","Id":"766f726c11","Name":"Another Vorelan"})",
       R"({"Address":"http://10.0.0.5:8096","Id":"a3","Name":"Second Den"})",
       R"({"Address":"http://10.0.0.7:8096","Id":"a4"})"},
      {R"({"Address":"http://10.0.0.8:8096","Id":"a5","Name":"Late"})"},
      std::chrono::milliseconds(900));
  auto source = source_with(loopback(responder.port(), here.base()));
  const auto rows = run_discover(source);
  EXPECT_EQ(rows, (std::vector<DiscoveredServer>{{"Den", here.base()},
                                                 {"Den", "http://10.0.0.5:8096"},
                                                 {"Jellyfin", "http://10.0.0.7:8096"}}));
  // One question is enough for several answers; it is not repeated while listening.
  EXPECT_EQ(responder.questions(), std::vector<std::string>{"who is JellyfinServer?"});
  EXPECT_EQ(core::json::write_compact(to_json(rows)),
            R"([{"name":"Den","address":")" + here.base() +
                R"("},{"name":"Den","address":"http://10.0.0.5:8096"},)"
                R"({"name":"Jellyfin","address":"http://10.0.0.7:8096"}])");
}

TEST(Discovery, ThisPcIsLeftOutWhenItIsNoJellyfinServer) {
  FakeJellyfin vorelan;
  // This server answers properly, but its id carries the refused prefix, so the check of this PC
  // applies the same rule as the network answers.
  vorelan.change([](auto& s) { s.public_info = R"({"Id":"766f726c0011","ServerName":"Me"})"; });
  DiscoveryResponder responder({});
  auto source = source_with(loopback(responder.port(), vorelan.base()));
  EXPECT_TRUE(run_discover(source).empty());

  // Nothing is expected to listen on port 1, so the check fails to connect. That gives an empty
  // list, not an error.
  auto nothing_there = source_with(loopback(responder.port(), "http://127.0.0.1:1"));
  EXPECT_TRUE(run_discover(nothing_there).empty());
}

TEST(Discovery, AFloodOfAnswersIsBounded) {
  std::vector<std::string> flood;
  // The 100 addresses all differ, so merging duplicates cannot shorten the list and the size below
  // is due to the limit alone.
  for (int i = 0; i < 100; ++i) {
    flood.push_back(R"({"Address":"http://10.0.1.)" + std::to_string(i) + R"(:8096","Id":"a"})");
  }
  DiscoveryResponder responder(flood);
  auto source = source_with(loopback(responder.port(), "http://127.0.0.1:1"));
  const auto rows = run_discover(source);
  // Has to be an ASSERT, since front() on an empty list is undefined.
  ASSERT_EQ(rows.size(), kMaxDiscoveryAnswers);
  // The earliest answers are kept, and later ones are what the limit cuts off.
  EXPECT_EQ(rows.front().address, "http://10.0.1.0:8096");
}

TEST(Discovery, AnUnusableTargetOnlyEndsTheNetworkPhase) {
  FakeJellyfin here;
  auto options = loopback(9, here.base());
  // This text cannot be parsed as an address, so the question cannot be sent. The row for this PC
  // must still come back.
  options.target_address = "not an address";
  auto source = source_with(options);
  EXPECT_EQ(run_discover(source), (std::vector<DiscoveredServer>{{"Den", here.base()}}));
}

// The other tests replace these addresses and the port, so a wrong default would go unnoticed
// without this one. Nothing is sent here; the options are only read.
TEST(Discovery, ProductDefaultsAskTheBroadcastAddress) {
  const DiscoveryOptions o;
  EXPECT_EQ(o.bind_address, "0.0.0.0");
  EXPECT_EQ(o.target_address, "255.255.255.255");
  EXPECT_EQ(o.target_port, 7359);
  EXPECT_EQ(o.listen_time, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.this_pc, "http://127.0.0.1:8096");
  EXPECT_EQ(o.this_pc_time_limit, std::chrono::milliseconds(1000));
  // "who is JellyfinServer?" has 22 characters, so no terminating zero is counted as part of the
  // question.
  EXPECT_EQ(kDiscoveryQuestion.size(), 22u);
}

}  // namespace
}  // namespace keel::server::jellyfin_source
