// The library list's answers: written and compressed in one pass, the plain text inflated from
// the kept gzip member as it is sent, one encoding per snapshot, and only the newest snapshot's
// answer kept.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/api/library.hpp"
#include "support/gunzip.hpp"

namespace keel::server::api::library {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using core::library::LibrarySnapshot;
using Result = tl::expected<AnswerPtr, std::string>;

// Title `n`, with an id made from its number.
core::dto::ItemRecord title(std::uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string hash(16, 'a');
  for (int i = 15; i >= 0; --i, n >>= 5) hash[static_cast<std::size_t>(i)] = kAlphabet[n & 31];
  core::dto::ItemRecord item{.id = *core::dto::ItemId::from_hash16(hash)};
  item.title = "Film \"" + hash + "\" \xC3\xA9t\xC3\xA9";
  core::dto::PartRecord part{.id = *core::dto::PartId::from_hash16(hash)};
  part.file_name = item.title + ".mp4";
  item.parts.push_back(std::move(part));
  return item;
}

std::vector<core::dto::ItemRecord> titles(std::size_t count) {
  std::vector<core::dto::ItemRecord> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(title(i));
  return out;
}

std::shared_ptr<const LibrarySnapshot> snapshot(std::uint64_t revision, std::size_t count) {
  return std::make_shared<const LibrarySnapshot>(revision, 1'700'000'000'000, titles(count));
}

// Runs the answers on `io` until every one has finished.
std::vector<Result> answers(asio::io_context& io, AnswerCache& cache,
                            const std::vector<std::shared_ptr<const LibrarySnapshot>>& asked) {
  std::vector<std::optional<Result>> got(asked.size());
  std::size_t left = asked.size();
  auto guard = asio::make_work_guard(io);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    asio::co_spawn(io, cache.answer(asked[i]), [&, i](std::exception_ptr failed, Result r) {
      got[i] = failed ? Result(tl::unexpect, "threw") : std::move(r);
      if (--left == 0) guard.reset();
    });
  }
  io.restart();
  io.run();
  std::vector<Result> out;
  for (auto& r : got) out.push_back(std::move(*r));
  return out;
}

// Every piece of a streamed body, joined; the first error instead.
tl::expected<std::string, core::IoError> read_stream(http::Body& body) {
  asio::io_context io;
  std::optional<tl::expected<std::string, core::IoError>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string all;
        for (;;) {
          auto piece = co_await body.source()->next();
          if (!piece) {
            out = tl::unexpected(std::move(piece.error()));
            co_return;
          }
          if (piece->empty()) break;
          all.append(*piece);
        }
        out = std::move(all);
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

TEST(LibraryAnswer, TheKeptMemberAndThePlainBodyHoldTheRecord) {
  // 0, a few, and enough titles for many batches and several gzip output steps.
  for (const std::size_t count : {0UL, 2UL, 1500UL}) {
    SCOPED_TRACE(count);
    const auto snap = snapshot(42, count);
    std::string expected;
    core::json::append_compact(expected, core::dto::to_json(core::dto::LibraryRecord{
                                             42, 1'700'000'000'000, titles(count)}));

    const auto answer = std::make_shared<const LibraryAnswer>(encode_answer(*snap));
    EXPECT_EQ(testing::gunzip(answer->gzip.view()), expected);
    EXPECT_EQ(answer->text_size, expected.size());
    // Kept at its size: no doubled buffer stays mapped.
    EXPECT_LT(answer->gzip.capacity(), answer->gzip.size() + 4096 * 16);

    http::Body body = plain_body(answer);
    EXPECT_EQ(body.size(), expected.size());
    const auto read = read_stream(body);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, expected);
  }
}

TEST(LibraryAnswer, ADamagedKeptMemberEndsThePlainBodyWithAnError) {
  LibraryAnswer damaged = encode_answer(*snapshot(7, 40));
  const std::string_view kept = damaged.gzip.view();
  LibraryAnswer cut;
  cut.text_size = damaged.text_size;
  // Cut short, and with its deflate data overwritten.
  cut.gzip.append(kept.substr(0, kept.size() / 2));
  LibraryAnswer garbled;
  garbled.text_size = damaged.text_size;
  garbled.gzip.append(kept.substr(0, 10));
  garbled.gzip.append(std::string(kept.size() - 10, '\xFF'));
  for (LibraryAnswer* bad : {&cut, &garbled}) {
    http::Body body = plain_body(std::make_shared<const LibraryAnswer>(std::move(*bad)));
    const auto read = read_stream(body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "the kept library list is damaged");
  }
}

TEST(LibraryAnswer, OnlyTheNewestSnapshotsAnswerStaysAlive) {
  asio::thread_pool pool(2);
  asio::io_context io;
  AnswerCache cache(pool.get_executor());
  std::vector<std::weak_ptr<const LibraryAnswer>> made;
  for (std::uint64_t revision = 1; revision <= 6; ++revision) {
    const auto snap = snapshot(revision, 50);
    auto got = answers(io, cache, {snap, snap});
    ASSERT_TRUE(got[0]) << got[0].error();
    ASSERT_TRUE(got[1]) << got[1].error();
    EXPECT_EQ(*got[0], *got[1]);
    made.push_back(*got[0]);
    got.clear();  // what a finished response lets go of
    for (std::size_t i = 0; i + 1 < made.size(); ++i) EXPECT_TRUE(made[i].expired()) << i;
    EXPECT_FALSE(made.back().expired());
    // Asked again: the kept answer, not a new encoding.
    auto again = answers(io, cache, {snap});
    ASSERT_TRUE(again[0]);
    EXPECT_EQ(again[0]->get(), made.back().lock().get());
    EXPECT_EQ(cache.encodings(), revision);
  }
}

TEST(LibraryAnswer, RequestsThatComeTogetherShareOneEncoding) {
  asio::thread_pool pool(4);
  asio::io_context io;
  AnswerCache cache(pool.get_executor());
  const auto snap = snapshot(9, 2000);
  const auto got = answers(io, cache, std::vector(16, snap));
  EXPECT_EQ(cache.encodings(), 1u);
  for (const Result& r : got) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *got.front());
  }
}

TEST(LibraryAnswer, AnEncodingDroppedWithItsPoolEndsTheWaitWithAnError) {
  auto dead = std::make_unique<asio::io_context>();
  asio::io_context io;
  AnswerCache cache(dead->get_executor());
  std::optional<Result> got;
  asio::co_spawn(io, cache.answer(snapshot(3, 5)),
                 [&](std::exception_ptr, Result r) { got = std::move(r); });
  io.poll();
  EXPECT_FALSE(got);
  dead.reset();  // the queued encoding is destroyed without running
  io.restart();
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "the library list was never encoded");
}

}  // namespace
}  // namespace keel::server::api::library
