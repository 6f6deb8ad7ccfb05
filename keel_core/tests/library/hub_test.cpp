/*
 * Tests LibraryHub with a small model, a manual clock, a recording event sink and a fake job
 * system. In a hub call the model takes the observations and finishes under the library lock; a
 * changed snapshot is published, then the event and the job calls go out with the lock released.
 * The fakes record order and lock state, so the tests can check both, also when the model fails or
 * throws and when calls come from several threads. The model starts at revision 1, so the first
 * published change has revision 2.
 */
#include "keel/core/library/hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keel/core/testing/fake_job_control.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"

namespace keel::core::library {
namespace {

using ::testing::ElementsAre;
using testing::FakeJobControl;
using testing::ManualClock;
using testing::RecordingEventSink;

// Folder "/t/a" holds the files of title i_aaaaaaaaaaaaaaaa; file "x" is part p_xxxxxxxxxxxxxxxx.
dto::ItemId item_of(const FileKey& k) {
  // Repeats the last letter of the folder 16 times. The result is dereferenced without a check, so
  // the letter must be one that from_hash16 accepts.
  return *dto::ItemId::from_hash16(std::string(16, k.dir.back()));
}
dto::PartId part_of(const FileKey& k) {
  return *dto::PartId::from_hash16(std::string(16, k.name.back()));
}
// key('a', 'x') is the file "x" in folder "/t/a".
FileKey key(char title, char part) { return {std::string("/t/") + title, std::string(1, part)}; }

// Size 100 and time 5 are the same for each file; they come back in the model's cancellations and
// requests.
FileSeen seen(char title, char part) {
  FileSeen s;
  s.key = key(title, part);
  s.path = s.key.dir + "/" + s.key.name;
  s.size = 100;
  s.mtime_ms = 5;
  return s;
}
// Returns the variant itself, whereas seen returns the plain struct so that its fields can be
// filled in.
Observation gone(char title, char part) { return FileGone{key(title, part)}; }

/// A small stand-in for the model: one title per folder. A new file asks for a probe; a removed
/// one cancels it. The catalogue (titles and their parts) is rebuilt at finish when a file came
/// or went, and a snapshot with the next revision is published when it changed.
class TitleModel final : public Library {
 public:
  // Shared by test and model: the hub takes over the model, so the test steers and watches it
  // through this object.
  struct Probe {
    // Wall clock first, then monotonic time, both in milliseconds.
    std::vector<std::pair<std::int64_t, std::uint64_t>> set_now;
    std::vector<std::size_t> handled;  // observation tags
    // Counts failed calls to finish too.
    int finishes = 0;
    bool fail_finish = false;
    // Counted from 0; -1 matches no call.
    int throw_on_handle = -1;      // handle call number that throws
    std::function<void()> inside;  // runs inside handle and finish
  };

  explicit TitleModel(std::shared_ptr<Probe> probe)
      : probe_(std::move(probe)), snapshot_(LibrarySnapshot::empty_at(1, 0)) {}

  void set_now(std::int64_t now_ms, std::uint64_t monotonic_ms) override {
    probe_->set_now.emplace_back(now_ms, monotonic_ms);
  }
  // Records the change and queues the work, but publishes nothing; that is left to finish.
  void handle(Observation o, std::int64_t, std::uint64_t) override {
    if (probe_->inside) probe_->inside();
    // The number of observations recorded so far is the number of this call. The throwing call is
    // recorded too, so the next one gets a new number.
    if (static_cast<int>(probe_->handled.size()) == probe_->throw_on_handle) {
      probe_->handled.push_back(o.index());
      throw std::runtime_error("model bug");
    }
    probe_->handled.push_back(o.index());
    if (auto* s = std::get_if<FileSeen>(&o)) {
      files_[s->key] = {s->size, s->mtime_ms};
      // The probe request is built in finish, from this list.
      fresh_.push_back(s->key);
      changed_ = true;
    } else if (auto* g = std::get_if<FileGone>(&o)) {
      auto it = files_.find(g->key);
      // An unknown file returns before changed_ is set, so the generation does not move and
      // nothing is published.
      if (it == files_.end()) return;
      // The cancellation carries the size and time last seen for the file, so it has to be built
      // before the entry is erased.
      cancels_.push_back(
          {JobKey{part_of(g->key), JobKind::Probe}, it->second.first, it->second.second});
      files_.erase(it);
      changed_ = true;
    }
  }
  // Hands over the queued work and rebuilds the catalogue. Cancellations go out even if nothing
  // changed, while requests and a snapshot need a change.
  Result<Applied> finish(std::int64_t now_ms) override {
    if (probe_->inside) probe_->inside();
    ++probe_->finishes;
    // Returns before the queues are touched, so the work waits for a later finish.
    if (probe_->fail_finish) return tl::unexpected(Error::state("rebuild failed"));
    Applied out;
    out.cancellations = std::move(cancels_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    cancels_.clear();
    if (!changed_) return out;
    changed_ = false;
    // Goes up once for each finish with a change, however many observations came before it.
    ++generations_.files_generation;
    for (const FileKey& k : fresh_) {
      // 100 and 5 repeat the size and time that seen sets.
      out.requests.push_back(
          JobRequest{ProbeJob{}, item_of(k), part_of(k), k.dir + "/" + k.name, k.name, 100, 5, 1});
    }
    fresh_.clear();
    std::map<std::string, dto::ItemRecord> titles;
    for (const auto& [k, version] : files_) {
      // The first file of a folder creates the title and later ones only add their size, so two
      // files of 100 bytes give one title with 200.
      auto [it, inserted] = titles.try_emplace(k.dir, dto::ItemRecord{item_of(k)});
      it->second.total_bytes += version.first;
    }
    std::vector<dto::ItemRecord> items;
    for (auto& [dir, record] : titles) items.push_back(std::move(record));
    // Seeing the same file again sets changed_ but rebuilds equal titles. The generation then
    // moves on while the revision stays.
    if (items != snapshot_->items().to_vector()) {
      // A new object replaces the old snapshot, so whoever still holds the old one sees no change
      // in it.
      snapshot_ = std::make_shared<const LibrarySnapshot>(snapshot_->revision() + 1, now_ms,
                                                          std::move(items));
      out.snapshot = snapshot_;
    }
    return out;
  }
  std::shared_ptr<const LibrarySnapshot> snapshot() const override { return snapshot_; }
  Generations generations() const override { return generations_; }
  std::vector<FileKey> tracked_files() const override {
    std::vector<FileKey> out;
    for (const auto& [k, version] : files_) out.push_back(k);
    return out;
  }
  // The tests here do not depend on this query or the ones after it, so they answer with empty
  // values.
  std::vector<SettleCandidate> settle_candidates(std::int64_t, std::uint64_t) const override {
    return {};
  }
  std::optional<std::vector<ItemFile>> item_files(const dto::ItemId&) const override {
    return std::nullopt;
  }
  const ProgressStore& progress() const override { return progress_; }
  UserMarks marks() const override { return {}; }
  const LibraryConfig& config() const override { return config_; }

 private:
  std::shared_ptr<Probe> probe_;
  // The value is the size, then the modification time.
  std::map<FileKey, std::pair<std::uint64_t, std::int64_t>> files_;
  std::vector<FileKey> fresh_;
  std::vector<JobCancel> cancels_;
  bool changed_ = false;
  Generations generations_;
  std::shared_ptr<const LibrarySnapshot> snapshot_;
  ProgressStore progress_;
  LibraryConfig config_;
};

// Asked from another thread: a thread may not try_lock a mutex it holds itself.
bool library_lock_free(LibraryHub& hub) {
  // Written by the helper thread and read after the join, so it needs no lock of its own.
  bool free = false;
  std::thread t([&] { free = hub.try_with_library([](Library&) {}); });
  t.join();
  return free;
}

// One hub with all its fakes. The job system is not attached here, because some tests need changes
// made before it is there.
struct Rig {
  Rig() {
    // Runs after all members have been initialised, including the clock and sink declared below
    // hub. The sink's callback uses hub, so no event may be emitted before this assignment.
    hub = LibraryHub::make(std::make_unique<TitleModel>(probe), clock, sink);
    // Stores true when the lock was held, the opposite sense of the two free_at lists.
    probe->inside = [this] { locked_inside.push_back(!library_lock_free(*hub)); };
  }
  // The revisions of the library events in the order they were emitted; other kinds of event are
  // skipped.
  std::vector<std::uint64_t> library_events() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : sink->events()) {
      if (auto* l = e.get_if<BusEvent::Library>()) out.push_back(l->revision);
    }
    return out;
  }

  std::shared_ptr<TitleModel::Probe> probe = std::make_shared<TitleModel::Probe>();
  // The wall clock starts at 1000 ms and monotonic time at 0, so advancing by 250 gives 1250 and
  // 250.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000);
  std::vector<bool> free_at_emit;
  std::vector<bool> locked_inside;
  std::shared_ptr<LibraryHub> hub;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>(
      [this](const BusEvent&) { free_at_emit.push_back(library_lock_free(*hub)); });
  std::vector<bool> free_at_jobs;
  std::shared_ptr<FakeJobControl> jobs =
      std::make_shared<FakeJobControl>([this] { free_at_jobs.push_back(library_lock_free(*hub)); });
};

TEST(LibraryHub, RemovingBothFilesOfATitleGivesOneEventWithoutTheTitle) {
  Rig rig;
  // One batch of three files makes two titles and revision 2. The job system is attached later, so
  // these probe requests do not show up in its calls.
  ASSERT_TRUE(rig.hub->forget_files({seen('a', 'x'), seen('a', 'y'), seen('b', 'z')}));
  ASSERT_EQ(rig.hub->snapshot()->items().size(), 2u);
  rig.hub->attach_jobs(rig.jobs);
  rig.clock->advance_ms(250);
  // Forgets the readings of the setup, leaving just those of the batch under test.
  rig.probe->set_now.clear();

  auto out = rig.hub->forget_files({gone('a', 'x'), gone('a', 'y')});
  ASSERT_TRUE(out);
  const auto snap = rig.hub->snapshot();
  // Compares pointers: the result carries the very snapshot the hub now serves.
  EXPECT_EQ(snap, out->snapshot);
  // 1 is the empty library, 2 the setup and 3 the removal; two removed files take one step
  // together.
  EXPECT_EQ(snap->revision(), 3u);
  EXPECT_EQ(snap->item("i_aaaaaaaaaaaaaaaa"), nullptr);
  EXPECT_NE(snap->item("i_bbbbbbbbbbbbbbbb"), nullptr);
  EXPECT_EQ(rig.library_events(), (std::vector<std::uint64_t>{2, 3}));
  // One clock reading for the batch, stored before the observations.
  EXPECT_THAT(rig.probe->set_now, ElementsAre(std::pair<std::int64_t, std::uint64_t>{1250, 250}));
  EXPECT_THAT(rig.jobs->calls(),
              ElementsAre("cancel p_xxxxxxxxxxxxxxxx probe", "cancel p_yyyyyyyyyyyyyyyy probe"));
  // The removal itself names no size; the model took it from the last sighting of the file.
  EXPECT_EQ(rig.jobs->cancellations()[0].size, 100u);
}

TEST(LibraryHub, NoLockIsHeldWhileEmittingOrCallingTheJobSystem) {
  Rig rig;
  rig.hub->attach_jobs(rig.jobs);
  ASSERT_TRUE(rig.hub->forget_files({seen('a', 'x'), seen('b', 'y')}));
  ASSERT_TRUE(rig.hub->forget_files({gone('a', 'x')}));
  // The probe does see the lock while the model works.
  EXPECT_THAT(rig.locked_inside, ::testing::Each(true));
  // Two sightings and a finish make three, one removal and a finish make two more. The count
  // matters because Each also accepts an empty list.
  EXPECT_EQ(rig.locked_inside.size(), 5u);
  ASSERT_EQ(rig.free_at_emit.size(), 2u);
  EXPECT_THAT(rig.free_at_emit, ::testing::Each(true));
  EXPECT_THAT(rig.jobs->calls(),
              ElementsAre("enqueue p_xxxxxxxxxxxxxxxx probe", "enqueue p_yyyyyyyyyyyyyyyy probe",
                          "cancel p_xxxxxxxxxxxxxxxx probe"));
  EXPECT_THAT(rig.free_at_jobs, ::testing::Each(true));
}

TEST(LibraryHub, CancellationsGoBeforeRequests) {
  Rig rig;
  ASSERT_TRUE(rig.hub->apply(Observation(seen('a', 'x'))));
  rig.hub->attach_jobs(rig.jobs);
  // The sighting comes first in the batch, yet its request must reach the job system after the
  // cancellation.
  ASSERT_TRUE(rig.hub->forget_files({seen('b', 'y'), gone('a', 'x')}));
  EXPECT_THAT(rig.jobs->calls(),
              ElementsAre("cancel p_xxxxxxxxxxxxxxxx probe", "enqueue p_yyyyyyyyyyyyyyyy probe"));
}

TEST(LibraryHub, AnUpToDateModelPublishesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.hub->apply(Observation(seen('a', 'x'))));
  // Subscribed after the first change, so has_changed reports just what follows.
  auto snaps = rig.hub->subscribe_snapshots();
  auto gens = rig.hub->subscribe_generations();
  const auto before = rig.hub->snapshot();

  auto out = rig.hub->forget_files({});
  ASSERT_TRUE(out);
  // One finish for the first apply and one for this call.
  EXPECT_EQ(rig.probe->finishes, 2);  // an empty list still finishes
  EXPECT_EQ(out->snapshot, nullptr);
  // nullopt brings no observation but still runs finish.
  ASSERT_TRUE(rig.hub->apply(std::nullopt));
  ASSERT_TRUE(rig.hub->apply(Observation(gone('z', 'q'))));  // an unknown file changes nothing
  EXPECT_EQ(rig.hub->snapshot(), before);
  EXPECT_FALSE(snaps.has_changed());
  EXPECT_FALSE(gens.has_changed());  // counters offered, but equal: nobody woken
  EXPECT_EQ(rig.library_events(), (std::vector<std::uint64_t>{2}));

  ASSERT_TRUE(rig.hub->apply(Observation(seen('b', 'y'))));
  EXPECT_TRUE(snaps.has_changed());
  EXPECT_TRUE(gens.has_changed());
  // Two changes in all; the calls in between that changed nothing did not move the counter.
  EXPECT_EQ(gens.get().files_generation, 2u);
}

TEST(LibraryHub, AFailedFinishPublishesNothing) {
  Rig rig;
  rig.hub->attach_jobs(rig.jobs);
  const auto before = rig.hub->snapshot();
  auto gens = rig.hub->subscribe_generations();
  rig.probe->fail_finish = true;
  auto out = rig.hub->apply(Observation(seen('a', 'x')));
  ASSERT_FALSE(out);
  // The part before the colon comes from Error::state, the rest from the model.
  EXPECT_EQ(out.error().text(), "state file: rebuild failed");
  EXPECT_EQ(rig.hub->snapshot(), before);
  EXPECT_TRUE(rig.sink->events().empty());
  EXPECT_TRUE(rig.jobs->calls().empty());
  EXPECT_FALSE(gens.has_changed());
  // The lock must be released on the error path as well.
  EXPECT_TRUE(library_lock_free(*rig.hub));
}

TEST(LibraryHub, WithoutAJobSystemRequestsAreReturnedButNotKept) {
  Rig rig;
  auto out = rig.hub->apply(Observation(seen('a', 'x')));
  ASSERT_TRUE(out);
  // The caller still learns of the request, although no one was there to receive it.
  EXPECT_EQ(out->requests.size(), 1u);
  EXPECT_EQ(rig.library_events(), (std::vector<std::uint64_t>{2}));
  rig.hub->attach_jobs(rig.jobs);
  // This call would be the first chance to deliver the earlier request, and it must not.
  ASSERT_TRUE(rig.hub->apply(std::nullopt));
  EXPECT_TRUE(rig.jobs->calls().empty());

  // A job system that has gone away is skipped.
  rig.jobs.reset();
  // The snapshot and its event do not depend on a job system, so revision 3 is still announced.
  ASSERT_TRUE(rig.hub->apply(Observation(seen('b', 'y'))));
  EXPECT_EQ(rig.library_events(), (std::vector<std::uint64_t>{2, 3}));
}

TEST(LibraryHub, AThrowingModelLeavesTheHubUsable) {
  Rig rig;
  rig.hub->attach_jobs(rig.jobs);
  const auto before = rig.hub->snapshot();
  // Calls count from 0: 'a' is taken in as call 0, 'b' throws as call 1 and 'c' is not reached.
  rig.probe->throw_on_handle = 1;  // the second observation of the batch
  EXPECT_THROW(rig.hub->forget_files({seen('a', 'x'), seen('b', 'y'), seen('c', 'z')}),
               std::runtime_error);
  EXPECT_TRUE(library_lock_free(*rig.hub));
  EXPECT_EQ(rig.hub->snapshot(), before);
  EXPECT_TRUE(rig.sink->events().empty());
  EXPECT_TRUE(rig.jobs->calls().empty());
  // The exception leaves before finish, so what 'a' queued stays in the model.
  EXPECT_EQ(rig.probe->finishes, 0);

  // What the model took in before the throw is published by the next call.
  rig.probe->throw_on_handle = -1;
  auto out = rig.hub->apply(std::nullopt);
  ASSERT_TRUE(out);
  ASSERT_NE(out->snapshot, nullptr);
  EXPECT_NE(out->snapshot->item("i_aaaaaaaaaaaaaaaa"), nullptr);
  // The batch that threw used up no revision, so the first one published is still 2.
  EXPECT_EQ(rig.library_events(), (std::vector<std::uint64_t>{2}));
  // Only x is requested: y threw before the model stored it.
  EXPECT_THAT(rig.jobs->calls(), ElementsAre("enqueue p_xxxxxxxxxxxxxxxx probe"));
}

TEST(LibraryHub, TheJobSystemMayCallBackIntoTheHub) {
  Rig rig;
  bool called_back = false;
  // The nested apply makes a request of its own and so calls this job system again; the flag ends
  // the recursion after one round.
  auto jobs = std::make_shared<FakeJobControl>([&] {
    if (called_back) return;
    called_back = true;
    // Would block forever if the hub still held its lock while calling the job system.
    EXPECT_TRUE(rig.hub->apply(Observation(seen('b', 'y'))));  // a result coming straight back
  });
  rig.hub->attach_jobs(jobs);
  ASSERT_TRUE(rig.hub->apply(Observation(seen('a', 'x'))));
  EXPECT_TRUE(called_back);
  EXPECT_EQ(rig.hub->snapshot()->items().size(), 2u);
  // The nested change is announced after the one that caused it, each exactly once.
  EXPECT_EQ(rig.library_events(), (std::vector<std::uint64_t>{2, 3}));
}

TEST(LibraryHub, EventsKeepTheOrderOfTheLock) {
  // The first change's listener is slow: it is still busy when the second change, made on
  // another thread, has already published. The second event must still come after it.
  auto probe = std::make_shared<TitleModel::Probe>();
  // Declared before the sink because its callback refers to both; hub is filled in below, before
  // the first event.
  std::shared_ptr<LibraryHub> hub;
  std::thread second;
  auto sink = std::make_shared<RecordingEventSink>([&](const BusEvent& e) {
    // Only the first event starts the second change; otherwise event 3 would assign a new thread
    // over one that is still running.
    if (e.get_if<BusEvent::Library>()->revision != 2) return;
    second = std::thread([&] { EXPECT_TRUE(hub->apply(Observation(seen('b', 'y')))); });
    while (hub->snapshot()->revision() != 3) std::this_thread::yield();
  });
  hub =
      LibraryHub::make(std::make_unique<TitleModel>(probe), std::make_shared<ManualClock>(), sink);
  ASSERT_TRUE(hub->apply(Observation(seen('a', 'x'))));
  // After the join both apply calls have returned, so both events must be in the list.
  second.join();
  std::vector<std::uint64_t> order;
  for (const auto& e : sink->events()) order.push_back(e.get_if<BusEvent::Library>()->revision);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3}));
}

TEST(LibraryHub, ConcurrentCallsEachPublishOnce) {
  Rig rig;
  // Cleared before any thread starts, because the model reads the hook in handle and finish. The
  // free_at_emit list is not checked here: another thread may rightly hold the lock while an event
  // goes out.
  rig.probe->inside = nullptr;
  std::vector<std::thread> threads;
  // 'a' to 'h', each with a title of its own, so every call changes the catalogue.
  for (char t = 'a'; t < 'a' + 8; ++t) {
    threads.emplace_back([&rig, t] { EXPECT_TRUE(rig.hub->apply(Observation(seen(t, t)))); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rig.hub->snapshot()->items().size(), 8u);
  // Eight changes after revision 1 give 2 to 9, without a gap, a repeat or a swap, whichever
  // thread comes first.
  EXPECT_EQ(rig.library_events(), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace keel::core::library
