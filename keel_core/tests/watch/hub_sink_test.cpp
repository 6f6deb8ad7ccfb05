/*
 * Checks that the sink between the watch and the library hub hands a whole batch to the model as
 * one change, and that its reads come from the same model. A small model stands behind the hub:
 * handle() only edits a set of keys, and finish() counts the completed changes or fails them on
 * request.
 */
#include "keel/core/watch/hub_sink.hpp"

#include <gtest/gtest.h>

#include <set>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"

namespace keel::core::watch {
namespace {

using library::Observation;

// Keeps the keys of seen files; counts finishes; can fail them.
class KeysModel final : public library::Library {
 public:
  void set_now(std::int64_t, std::uint64_t) override {}
  void handle(Observation o, std::int64_t, std::uint64_t) override {
    if (auto* s = std::get_if<library::FileSeen>(&o)) keys.insert(s->key);
    if (auto* g = std::get_if<library::FileGone>(&o)) keys.erase(g->key);
  }
  Result<library::Applied> finish(std::int64_t) override {
    // Counted before the failure check, so a failed change counts as well.
    ++finishes;
    if (fail) return tl::unexpected(Error::state("rebuild failed"));
    return library::Applied{};
  }
  std::shared_ptr<const library::LibrarySnapshot> snapshot() const override { return snap; }
  library::Generations generations() const override { return {}; }
  std::vector<FileKey> tracked_files() const override {
    return std::vector<FileKey>(keys.begin(), keys.end());
  }
  std::vector<SettleCandidate> settle_candidates(std::int64_t, std::uint64_t) const override {
    std::vector<SettleCandidate> out;
    // Every key is given as released under one made-up path; the test only counts the candidates.
    for (const FileKey& k : keys) out.push_back({k, "/p", true});
    return out;
  }
  std::optional<std::vector<library::ItemFile>> item_files(const dto::ItemId&) const override {
    return std::nullopt;
  }
  const library::ProgressStore& progress() const override { return progress_store; }
  library::UserMarks marks() const override { return {}; }
  const library::LibraryConfig& config() const override { return library_config; }

  std::set<FileKey> keys;
  int finishes = 0;
  bool fail = false;
  library::ProgressStore progress_store;
  library::LibraryConfig library_config;
  std::shared_ptr<const library::LibrarySnapshot> snap = library::LibrarySnapshot::empty_at(1, 0);
};

TEST(HubWatchSink, ABatchIsOneChangeOfTheHubAndReadsAreTheModels) {
  auto model = std::make_unique<KeysModel>();
  // Taken before the hub receives the pointer, and valid for as long as the hub keeps the model.
  KeysModel& m = *model;
  auto hub =
      library::LibraryHub::make(std::move(model), std::make_shared<core::testing::ManualClock>(),
                                std::make_shared<core::testing::RecordingEventSink>());
  HubWatchSink sink(hub);

  std::vector<Observation> batch;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    library::FileSeen s;
    s.key = {"/m", name};
    batch.emplace_back(s);
  }
  // b.mp4 is seen and then lost within one batch, so the order must survive: handled the other way
  // round, it would stay tracked.
  batch.emplace_back(library::FileGone{{"/m", "b.mp4"}});
  ASSERT_TRUE(sink.apply_batch(std::move(batch)));
  // Four observations, one finish: a sink that passed them on one by one would give 4.
  EXPECT_EQ(m.finishes, 1);
  EXPECT_EQ(sink.tracked_files(), (std::vector<FileKey>{{"/m", "a.mp4"}, {"/m", "c.mp4"}}));
  EXPECT_EQ(sink.settle_candidates().size(), 2u);

  m.fail = true;
  // The model's own error has to reach the caller of the sink, behind the prefix that Error::state
  // puts before its text.
  auto refused = sink.apply_batch({library::FileGone{{"/m", "a.mp4"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "state file: rebuild failed");
}

}  // namespace
}  // namespace keel::core::watch
