#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "portwick/link.hpp"
#include "portwick/testing/frame_client.hpp"

namespace portwick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::FrameClient;
using namespace std::chrono_literals;

// One accepted link on a context that a thread of its own runs, and the client at its far end.
class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : work_(io_.get_executor()) {
    tcp::acceptor listener(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_ = std::make_unique<FrameClient>(listener.local_endpoint().port());
    link_ = std::make_shared<Link>(listener.accept());
    runner_ = std::thread([this] { io_.run(); });
  }
  ~LinkTest() override {
    work_.reset();
    asio::post(io_, [this] { link_->close(); });
    runner_.join();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  // Reads frames until the stream ends or fails and sends each back; gives the final error.
  asio::awaitable<FrameError> echo() {
    BufferedReader reader(*link_);
    for (;;) {
      auto f = co_await reader.read();
      if (!f) co_return f.error();
      auto sent = co_await link_->send(f->type, f->payload);
      if (!sent) co_return sent.error();
    }
  }

  void expect_back(const Frame& f) {
    auto back = client_->read();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, f);
  }
  // Ends the client's sending; the echo sees the end of the stream.
  void expect_echo_ends(std::future<FrameError>& done) {
    client_->shutdown_send();
    EXPECT_EQ(done.get().code, FrameErrc::EndOfStream);
  }

  asio::awaitable<tl::expected<Frame, FrameError>> read_one(std::uint32_t max_length) {
    BufferedReader reader(*link_);
    co_return co_await reader.read(max_length);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<FrameClient> client_;
  std::shared_ptr<Link> link_;
  std::thread runner_;
};

TEST_F(LinkTest, EveryTypeRoundTripsIncludingEmptyAndTheLargest) {
  auto done = spawn(echo());
  std::vector<Frame> frames;
  for (std::uint8_t t = 0; t <= 5; ++t) {
    frames.push_back({static_cast<FrameType>(t), "payload " + std::to_string(t) + "\nmore"});
  }
  frames.push_back({FrameType::Data, ""});
  frames.push_back({FrameType::Data, std::string(kMaxFrameLength - 1, 'z')});
  frames.push_back({FrameType::Stats, "after the largest"});
  for (const auto& f : frames) {
    client_->send(f.type, f.payload);
    expect_back(f);
  }
  expect_echo_ends(done);
}

TEST_F(LinkTest, SplitAndPackedFramesReadTheSame) {
  auto done = spawn(echo());
  const std::vector<Frame> frames = {
      {FrameType::Data, "a"},
      {FrameType::Data, std::string(200000, 'b')},  // past the buffer: read straight in
      {FrameType::Answer, "{}"},
      {FrameType::Data, ""},
      {FrameType::Data, std::string(65536, 'c')},
      {FrameType::Error, "x"},
  };
  std::string stream;
  for (const auto& f : frames) stream += encode_frame(f.type, f.payload);
  // The first frames one byte at a time, then the rest in uneven pieces.
  std::string_view rest = stream;
  for (int i = 0; i < 12; ++i) {
    client_->send_raw(rest.substr(0, 1));
    rest.remove_prefix(1);
  }
  for (std::size_t piece = 3; !rest.empty(); piece = piece * 7 % 70001 + 1) {
    client_->send_raw(rest.substr(0, piece));
    rest.remove_prefix(std::min(piece, rest.size()));
  }
  for (const auto& f : frames) expect_back(f);
  expect_echo_ends(done);
}

TEST_F(LinkTest, ReadErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t max_length;
    FrameErrc code;
  };
  const auto header = [](std::uint32_t n) {
    const auto h = frame_header(FrameType::Data, n - 1);
    return std::string(h.begin(), h.end());
  };
  const Case cases[] = {
      {"length 0", header(0), kMaxFrameLength, FrameErrc::ImpossibleSize},
      {"one past the largest", header(kMaxFrameLength + 1), kMaxFrameLength,
       FrameErrc::ImpossibleSize},
      // Refused on the header alone: no payload follows and none is waited for.
      {"past the hello limit", header(256 * 1024 + 1), 256 * 1024, FrameErrc::ImpossibleSize},
      {"nothing", "", kMaxFrameLength, FrameErrc::EndOfStream},
      {"cut in the header", header(9).substr(0, 3), kMaxFrameLength, FrameErrc::CutShort},
      {"cut in the payload", header(9) + "abc", kMaxFrameLength, FrameErrc::CutShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::acceptor listener(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    FrameClient client(listener.local_endpoint().port());
    link_ = std::make_shared<Link>(listener.accept());
    auto got = spawn(read_one(c.max_length));
    client.send_raw(c.bytes);
    if (c.code != FrameErrc::ImpossibleSize) client.shutdown_send();
    auto r = got.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
}

TEST_F(LinkTest, FramesOfConcurrentSendersNeverInterleave) {
  constexpr int kSenders = 8;
  constexpr int kEach = 20;
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(spawn([](std::shared_ptr<Link> link, int s) -> asio::awaitable<void> {
      // Large enough that a write suspends half-way, letting the others try to cut in.
      const std::string payload(300000, static_cast<char>('a' + s));
      for (int i = 0; i < kEach; ++i) {
        auto sent = co_await link->send(FrameType::Data, payload);
        EXPECT_TRUE(sent);
      }
    }(link_, s)));
  }
  std::vector<int> seen(kSenders);
  for (int i = 0; i < kSenders * kEach; ++i) {
    auto f = client_->read();
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_EQ(f->payload.size(), 300000u);
    const char fill = f->payload.front();
    ASSERT_EQ(f->payload.find_first_not_of(fill), std::string::npos);
    ++seen.at(static_cast<std::size_t>(fill - 'a'));
  }
  for (auto& s : senders) s.get();
  EXPECT_EQ(seen, std::vector<int>(kSenders, kEach));
}

TEST_F(LinkTest, APassedDeadlineClosesTheLinkAndReadsTimeOut) {
  auto got =
      spawn([](std::shared_ptr<Link> link) -> asio::awaitable<tl::expected<Frame, FrameError>> {
        link->set_deadline(20ms);
        BufferedReader reader(*link);
        co_return co_await reader.read();
      }(link_));
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, FrameErrc::TimedOut);
  EXPECT_TRUE(link_->timed_out());
  // The far end sees the close.
  EXPECT_EQ(client_->read().error().code, FrameErrc::EndOfStream);
}

}  // namespace
}  // namespace portwick
