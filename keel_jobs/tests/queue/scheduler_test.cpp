/*
 * Checks the order, merging, limits and bookkeeping of the scheduler through its public calls.
 * Requests go in with push, start running with next and leave through finished, cancel or
 * drain_queued, while queued_count, snapshot and take_superseded show the state in between. The
 * time is an argument of next, so nothing here waits for a real clock. The named cases pin one
 * rule after another with hand-made requests; the last one compares thousands of random steps with
 * a plain sorted list.
 */
#include "keel/jobs/queue/scheduler.hpp"

#include <gtest/gtest.h>

#include "queue/queue_fixtures.hpp"

namespace keel::jobs {
namespace {

using testing::part_id;
using testing::request;
using CR = Scheduler::CancelResult;

// A fixed start time. Tests that look at started_ms use values they can tell apart instead, such
// as kNow + n.
constexpr std::uint64_t kNow = 5000;

// Starts jobs until next gives none and returns their file names in start order. Nothing is
// finished in between, so the list also ends where the limits are reached, and what did not fit
// stays queued.
std::vector<std::string> start_all(Scheduler& s, bool streaming = false) {
  std::vector<std::string> out;
  while (auto r = s.next(false, streaming, kNow)) out.push_back(r->file_name);
  return out;
}

TEST(Scheduler, DuplicatesMergeAndPriorityOnlyMovesForward) {
  Scheduler s;
  EXPECT_EQ(s.push(request(1, JobKind::Probe, 5)), EnqueueResult::Queued);
  EXPECT_EQ(s.push(request(2, JobKind::Probe, 5)), EnqueueResult::Queued);
  // A job is known by its part and kind together, so this push meets the first one and the count
  // stays at 2.
  EXPECT_EQ(s.push(request(1, JobKind::Probe, 5)), EnqueueResult::AlreadyQueued);
  EXPECT_EQ(s.queued_count(), 2u);
  // A larger value changes nothing, a smaller one moves the job ahead of part 2.
  EXPECT_EQ(s.push(request(2, JobKind::Probe, 9)), EnqueueResult::AlreadyQueued);
  EXPECT_EQ(s.queued_request({part_id(2), JobKind::Probe})->priority, 5);
  EXPECT_EQ(s.push(request(2, JobKind::Probe, 1)), EnqueueResult::AlreadyQueued);
  // Part 2 now has priority 1 against 5 and starts first, although it was pushed later. Both fit
  // into the two probe slots, so the list shows the whole queue.
  EXPECT_EQ(start_all(s), (std::vector<std::string>{"file2.mkv", "file1.mkv"}));
}

TEST(Scheduler, ANewerStampReplacesInPlaceAndAnOlderOneIsDropped) {
  Scheduler s;
  // The last two arguments are the size and time of the file, the stamp that decides whether a
  // later push for the same key is newer.
  s.push(request(1, JobKind::Thumb, 4, 100, 1000));
  s.push(request(2, JobKind::Thumb, 3, 100, 1000));
  // Newer: takes part 1's place with the smaller priority; the old one is superseded.
  EXPECT_EQ(s.push(request(1, JobKind::Thumb, 2, 200, 2000)), EnqueueResult::Queued);
  // Older than what is queued: kept out.
  EXPECT_EQ(s.push(request(1, JobKind::Thumb, 0, 50, 500)), EnqueueResult::AlreadyQueued);
  // The same time with another size counts as not older.
  EXPECT_EQ(s.push(request(2, JobKind::Thumb, 9, 300, 1000)), EnqueueResult::Queued);
  EXPECT_EQ(s.queued_count(), 2u);
  // Replaced requests are kept here in the order of their replacement until they are taken, and
  // taking them clears the list. The push with time 500 was turned away without replacing
  // anything, so it is not among them.
  const auto superseded = s.take_superseded();
  ASSERT_EQ(superseded.size(), 2u);
  EXPECT_EQ(superseded[0].size, 100u);
  EXPECT_EQ(superseded[0].part_id, part_id(1));
  EXPECT_EQ(superseded[1].part_id, part_id(2));
  EXPECT_TRUE(s.take_superseded().empty());
  auto first = s.next(false, false, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->part_id, part_id(1));
  EXPECT_EQ(first->size, 200u);
  // A replacement keeps the smaller of the two priorities: 4 and 2 give 2 here, 3 and 9 give 3 for
  // part 2 below.
  EXPECT_EQ(first->priority, 2);
  auto second = s.next(false, false, kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 300u);
  EXPECT_EQ(second->priority, 3);
}

TEST(Scheduler, ARunningKeyTakesOnlyAChangedFileAndHoldsItUntilDone) {
  Scheduler s;
  s.push(request(1, JobKind::Probe, 1, 100, 1000));
  ASSERT_TRUE(s.next(false, false, kNow));
  // While the job runs, a push with the same stamp or an older time (900 against 1000) is refused.
  // A newer file is queued next to the running job.
  EXPECT_EQ(s.push(request(1, JobKind::Probe, 1, 100, 1000)), EnqueueResult::AlreadyRunning);
  EXPECT_EQ(s.push(request(1, JobKind::Probe, 1, 100, 900)), EnqueueResult::AlreadyRunning);
  EXPECT_EQ(s.push(request(1, JobKind::Probe, 1, 200, 2000)), EnqueueResult::Queued);
  EXPECT_TRUE(s.is_queued({part_id(1), JobKind::Probe}));
  // One of the two probe slots is still free, but a key must not run twice at once. The newer
  // request waits until finished releases the key.
  EXPECT_FALSE(s.next(false, false, kNow));
  s.finished({part_id(1), JobKind::Probe}, std::nullopt);
  auto again = s.next(false, false, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size, 200u);
}

TEST(Scheduler, LimitsPerKindAndInTotal) {
  Scheduler s;  // plan 4, probe 2, detect 1, thumb 2, audio 1, total 6
  for (std::uint64_t i = 0; i < 10; ++i) s.push(request(100 + i, JobKind::Thumb, 1));
  s.push(request(1, JobKind::Probe, 5));  // behind many thumbnails
  auto started = start_all(s);
  // Thumbnails 100 and 101 fill their two slots. next then passes over the other eight and reaches
  // the probe, so a kind at its limit does not block the jobs behind it.
  EXPECT_EQ(started, (std::vector<std::string>{"file100.mkv", "file101.mkv", "file1.mkv"}));
  EXPECT_EQ(s.running_count(JobKind::Thumb), 2u);

  Scheduler t;
  for (std::uint64_t i = 0; i < 5; ++i) t.push(request(200 + i, JobKind::Plan));
  for (std::uint64_t i = 0; i < 3; ++i) t.push(request(300 + i, JobKind::Probe));
  EXPECT_EQ(start_all(t).size(), 6u);  // 4 plans + 2 probes
  t.push(request(400, JobKind::Detect));
  EXPECT_FALSE(t.next(false, false, kNow));  // total reached, detect has room
  // This frees a plan slot and one of the six places in total. Plan 204 and the detect job could
  // both start now, and the third probe could not, as two probes are still running.
  t.finished({part_id(200), JobKind::Plan}, std::nullopt);
  auto next = t.next(false, false, kNow);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->file_name, "file204.mkv");  // queued before the detect job

  // A limit of 0 holds a kind back entirely: the push is accepted, but next does not hand the job
  // out.
  QueueLimits none;
  none.audio = 0;
  Scheduler u(none);
  u.push(request(1, JobKind::Audio));
  EXPECT_FALSE(u.next(false, false, kNow));
}

TEST(Scheduler, StreamingHoldsOnlySoundAndPauseHoldsAll) {
  Scheduler s;
  s.push(request(1, JobKind::Audio, 1));
  s.push(request(2, JobKind::Plan, 1));
  // The first argument is the pause flag. Both kinds have free slots, yet nothing starts.
  EXPECT_FALSE(s.next(true, false, kNow));
  // The sound job was pushed first with the same priority, so without the streaming flag it would
  // be the one to start. It is passed over, stays queued and starts with the next call that has
  // the flag off.
  EXPECT_EQ(start_all(s, true), (std::vector<std::string>{"file2.mkv"}));
  EXPECT_EQ(start_all(s, false), (std::vector<std::string>{"file1.mkv"}));

  // The same two jobs without streaming start in push order, which shows that the flag alone
  // changed the order above.
  Scheduler t;
  t.push(request(1, JobKind::Audio, 1));
  t.push(request(2, JobKind::Plan, 1));
  EXPECT_EQ(start_all(t, false), (std::vector<std::string>{"file1.mkv", "file2.mkv"}));
}

TEST(Scheduler, CancelNeedsTheSameStamp) {
  Scheduler s;
  const JobKey k1{part_id(1), JobKind::Probe};
  s.push(request(1, JobKind::Probe, 1, 100, 1000));
  // The size matches but the time is off by one. Without this comparison, a cancel meant for an
  // older state of the file would remove the request for the newer one.
  EXPECT_EQ(s.cancel(k1, 100, 999), CR::NotFound);
  EXPECT_TRUE(s.is_queued(k1));
  EXPECT_EQ(s.cancel(k1, 100, 1000), CR::RemovedFromQueue);
  EXPECT_FALSE(s.is_queued(k1));
  // A request cancelled out of the queue goes onto the superseded list too, so the caller learns
  // of it in the same place as of a replaced one.
  EXPECT_EQ(s.take_superseded().size(), 1u);

  s.push(request(1, JobKind::Probe, 1, 100, 1000));
  ASSERT_TRUE(s.next(false, false, kNow));
  EXPECT_EQ(s.cancel(k1, 101, 1000), CR::NotFound);
  EXPECT_EQ(s.cancel(k1, 100, 1000), CR::Running);
  EXPECT_EQ(s.cancel({part_id(9), JobKind::Probe}, 1, 1), CR::NotFound);
}

TEST(Scheduler, ReprioritizeKeepsTheSequenceNumber) {
  Scheduler s;
  s.push(request(1, JobKind::Plan, 3));
  s.push(request(2, JobKind::Plan, 2));
  s.push(request(3, JobKind::Plan, 2));
  s.reprioritize({part_id(1), JobKind::Plan}, 2);  // queued first among the 2s
  s.reprioritize({part_id(3), JobKind::Plan}, 7);  // lowering is allowed too
  s.reprioritize({part_id(9), JobKind::Plan}, 0);  // not queued: ignored
  // Sequence numbers follow the push order 1, 2, 3. At the shared priority 2, part 1 stands before
  // part 2 because it kept its older number; a fresh number would have put it behind. Part 3 sorts
  // last with 7, a larger value that push would have ignored.
  const auto snap = s.snapshot(false);
  ASSERT_EQ(snap.queued.size(), 3u);
  EXPECT_EQ(snap.queued[0].part_id, part_id(1));
  EXPECT_EQ(snap.queued[0].priority, 2);
  EXPECT_EQ(snap.queued[1].part_id, part_id(2));
  EXPECT_EQ(snap.queued[2].priority, 7);
}

TEST(Scheduler, FailuresNewestFirstAtMostTwenty) {
  Scheduler s;
  // Takes one probe from push to failure. The job ends before the next call begins, so the probe
  // limit is not reached. A failed ASSERT leaves just this lambda, not the test around it.
  auto fail = [&](std::uint64_t n, const std::string& why) {
    s.push(request(n, JobKind::Probe));
    ASSERT_TRUE(s.next(false, false, kNow + n));
    s.finished({part_id(n), JobKind::Probe}, why);
  };
  for (std::uint64_t n = 1; n <= 21; ++n) fail(n, "bad " + std::to_string(n));
  auto snap = s.snapshot(false);
  ASSERT_EQ(snap.failures.size(), 20u);
  EXPECT_EQ(snap.failures.front().part_id, part_id(21));
  EXPECT_EQ(snap.failures.back().part_id, part_id(2));  // the first one was dropped
  EXPECT_EQ(snap.failures.front().state, JobViewState::Failed);
  EXPECT_EQ(snap.failures.front().error, "bad 21");
  EXPECT_EQ(snap.failures.front().started_ms, kNow + 21);

  // Queueing part 5 again takes its old entry out, 20 to 19, and the new failure makes 20 again.
  // No other entry has to be dropped for it.
  fail(5, "worse");  // replaces its old entry, at the front
  snap = s.snapshot(false);
  EXPECT_EQ(snap.failures.size(), 20u);
  EXPECT_EQ(snap.failures.front().error, "worse");
  EXPECT_EQ(std::count_if(snap.failures.begin(), snap.failures.end(),
                          [](const JobView& v) { return v.part_id == part_id(5); }),
            1);

  // A success leaves the entry; queueing the key afresh removes it.
  s.push(request(6, JobKind::Probe));
  EXPECT_EQ(s.snapshot(false).failures.size(), 19u);

  // Finishing what is not running changes nothing and never counts below 0.
  s.finished({part_id(77), JobKind::Probe}, "x");
  // Part 77 was not started and part 6 is merely queued, so the count has to be 0 here.
  EXPECT_EQ(s.running_count(JobKind::Probe), 0u);
  EXPECT_EQ(s.snapshot(false).failures.size(), 19u);
}

TEST(Scheduler, SnapshotListsFiftyQueuedAndSortsRunning) {
  Scheduler s;
  for (std::uint64_t n = 0; n < 120; ++n) s.push(request(n, JobKind::Detect));
  s.push(request(500, JobKind::Plan));
  s.push(request(501, JobKind::Probe));
  // Detect has one slot. The first call fills it, and the next two pass over 119 waiting detect
  // jobs to reach the plan and the probe.
  ASSERT_TRUE(s.next(false, false, 30));  // detect 0 at 30
  ASSERT_TRUE(s.next(false, false, 20));  // plan at 20
  ASSERT_TRUE(s.next(false, false, 20));  // probe at 20
  s.set_progress({part_id(501), JobKind::Probe}, 0.5F);
  s.set_progress({part_id(501), JobKind::Probe}, 0.25F);  // progress never goes back
  const auto snap = s.snapshot(true);
  EXPECT_TRUE(snap.paused);
  EXPECT_EQ(snap.queued.size(), 50u);
  // 122 requests were pushed and 3 started, which leaves 119. The list is cut at 50, while the
  // total counts what the cut hides.
  EXPECT_EQ(snap.queued_total, 119u);
  EXPECT_EQ(snap.queued[0].part_id, part_id(1));
  EXPECT_FALSE(snap.queued[0].started_ms);
  ASSERT_EQ(snap.running.size(), 3u);
  // Running jobs are sorted by start time, not by the order of the calls: the detect job started
  // first but at 30, so it comes after the two from 20.
  EXPECT_EQ(snap.running[0].kind, JobKind::Plan);
  EXPECT_EQ(snap.running[1].kind, JobKind::Probe);
  EXPECT_FLOAT_EQ(snap.running[1].progress, 0.5F);
  EXPECT_EQ(snap.running[2].started_ms, 30u);
}

TEST(Scheduler, DrainReturnsQueueOrder) {
  Scheduler s;
  s.push(request(1, JobKind::Audio, 9));
  s.push(request(2, JobKind::Plan, 1));
  s.push(request(3, JobKind::Thumb, 1));
  // Priority decides first and push order second, across kinds: parts 2 and 3 share priority 1,
  // and part 1 follows with 9.
  auto drained = s.drain_queued();
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained[0].file_name, "file2.mkv");
  EXPECT_EQ(drained[1].file_name, "file3.mkv");
  EXPECT_EQ(drained[2].file_name, "file1.mkv");
  EXPECT_EQ(s.queued_count(), 0u);
  EXPECT_FALSE(s.next(false, false, kNow));
}

// Emptying the queue hands its memory back; the queue goes on as before, also when its only
// request is replaced by a newer one (taken out, leaving it empty, then put back).
TEST(Scheduler, AQueueThatEmptiedWorksOn) {
  Scheduler s;
  // The rounds share one scheduler, so the second and third begin with a queue that has been
  // emptied before.
  for (int round = 0; round < 3; ++round) {
    s.push(request(1, JobKind::Probe, 2, 100, 1000));
    EXPECT_EQ(s.push(request(1, JobKind::Probe, 2, 200, 2000)), EnqueueResult::Queued);
    ASSERT_EQ(s.queued_count(), 1u);
    EXPECT_EQ(s.queued_request({part_id(1), JobKind::Probe})->size, 200u);
    s.push(request(2, JobKind::Plan, 1));
    s.push(request(3, JobKind::Probe, 0));
    // The plan was pushed without a stamp. This cancel matches because request fills in size 100
    // and time 1000 by itself.
    EXPECT_EQ(s.cancel({part_id(2), JobKind::Plan}, 100, 1000), CR::RemovedFromQueue);
    EXPECT_EQ(start_all(s), (std::vector<std::string>{"file3.mkv", "file1.mkv"}));
    EXPECT_EQ(s.queued_count(), 0u);
    EXPECT_FALSE(s.is_queued({part_id(1), JobKind::Probe}));
    // Both keys have to be released before the next round. If part 1 still ran with time 2000, the
    // pushes at the top of the loop would be refused as AlreadyRunning.
    s.finished({part_id(1), JobKind::Probe}, std::nullopt);
    s.finished({part_id(3), JobKind::Probe}, std::nullopt);
    // One is the replaced probe of part 1, the other the cancelled plan. Taking them in each round
    // keeps the count from growing to 4 and 6.
    EXPECT_EQ(s.take_superseded().size(), 2u);
  }
  s.push(request(4, JobKind::Thumb, 1));
  EXPECT_EQ(s.drain_queued().size(), 1u);
  s.push(request(5, JobKind::Thumb, 1));
  EXPECT_EQ(start_all(s), (std::vector<std::string>{"file5.mkv"}));
}

// The per-kind index must choose exactly what a walk over the whole queue would.
TEST(Scheduler, ChoosesAsAFullWalkWould) {
  Scheduler s;
  // The fixed start value gives the same steps whenever the built test runs, so a failing step can
  // be reached again.
  std::uint64_t seed = 7;
  // A linear congruential generator on wrapping 64-bit arithmetic. Its low bits repeat after short
  // periods, so the shift drops 33 of them and keeps the upper 31.
  auto rnd = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  // One queued request as the plain list sees it. prio is kept apart from r because a repeated
  // push may lower it, and seq stands for the order of arrival.
  struct Model {
    std::uint8_t prio;
    std::uint64_t seq;
    JobRequest r;
  };
  std::vector<Model> model;
  std::uint64_t seq = 0;
  std::vector<JobKey> running;
  for (int step = 0; step < 3000; ++step) {
    // Rolls 0 to 5 push, 6 and 7 finish a random running job, 8 and 9 start one. A 6 or 7 with
    // nothing running also becomes a start.
    const auto roll = rnd() % 10;
    if (roll < 6) {
      // 200 parts and 5 kinds make 1000 keys, and 4 priorities give many ties. The stamp is the
      // same for all, so no push counts as newer and the model needs no replacement.
      auto r = request(rnd() % 200, static_cast<JobKind>(rnd() % 5),
                       static_cast<std::uint8_t>(rnd() % 4), 1, 1);
      const bool known = std::any_of(model.begin(), model.end(),
                                     [&](const Model& m) { return m.r.key() == r.key(); });
      const bool is_running = std::find(running.begin(), running.end(), r.key()) != running.end();
      const auto result = s.push(r);
      if (known) {
        EXPECT_EQ(result, EnqueueResult::AlreadyQueued);
        for (auto& m : model) {
          if (m.r.key() == r.key() && r.priority < m.prio) m.prio = r.priority;
        }
      } else if (is_running) {
        EXPECT_EQ(result, EnqueueResult::AlreadyRunning);
      } else {
        model.push_back({r.priority, seq++, r});
      }
    } else if (roll < 8 && !running.empty()) {
      const auto i = rnd() % running.size();
      s.finished(running[i], std::nullopt);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      const bool streaming = rnd() % 3 == 0;
      // The walk of the whole queue, in (priority, sequence) order.
      std::sort(model.begin(), model.end(), [](const Model& a, const Model& b) {
        return std::pair(a.prio, a.seq) < std::pair(b.prio, b.seq);
      });
      std::optional<JobKey> expected;
      // Six is the default total limit. Once it is reached, expected stays empty and next has to
      // return nothing as well.
      if (running.size() < 6) {
        QueueLimits l;
        for (const auto& m : model) {
          const auto k = m.r.kind();
          if (streaming && k == JobKind::Audio) continue;
          // The count comes from the scheduler itself, so it has to be read before the call to
          // next changes it.
          if (s.running_count(k) >= l.of(k)) continue;
          if (std::find(running.begin(), running.end(), m.r.key()) != running.end()) continue;
          expected = m.r.key();
          break;
        }
      }
      auto got = s.next(false, streaming, kNow);
      // A mismatch has to end the test here: *expected is read below, and from then on the model
      // would no longer match the queue.
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (got) {
        EXPECT_EQ(got->key(), *expected);
        running.push_back(got->key());
        std::erase_if(model, [&](const Model& m) { return m.r.key() == *expected; });
      }
    }
  }
}

}  // namespace
}  // namespace keel::jobs
