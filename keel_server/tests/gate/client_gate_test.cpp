/*
 * Checks how the gate decides from measured send rates whether a client is streaming, and how the
 * job queue uses that answer to hold back sound conversion. A manual clock drives the registry's
 * sampling, so the rates are exact and no test has to wait. The queue runs on an io_context that
 * the test polls itself, which fixes when jobs can start.
 */
#include "keel/server/client_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <vector>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"

namespace keel::server {
namespace {
using core::library::JobKind;
using core::library::JobRequest;
using core::testing::ManualClock;

// The order of the members matters: the registry is built from the clock, and the connection from
// the registry.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<transport::ConnectionRegistry> registry =
      transport::ConnectionRegistry::with_events(
          clock, std::make_shared<core::testing::RecordingEventSink>());
  transport::ConnectionGuard conn =
      registry->register_tcp({boost::asio::ip::make_address("192.168.1.20"), 50000});

  /// Sends `bytes` within one second and samples the rates.
  void second_with(std::uint64_t bytes) {
    // Bytes first, then the clock, then the sample: the rate is what was added since the last
    // sample over one elapsed second, so 125,000 bytes read as 1,000,000 bits per second.
    conn.context().bytes->add_sent(bytes);
    clock->advance_ms(1000);
    registry->sample_rates();
  }
};

TEST(ClientGate, StreamingIsAConnectionAboveOneMegabitPerSecond) {
  Rig rig;
  ClientGate gate;
  rig.second_with(1'000'000);
  EXPECT_FALSE(gate.streaming());  // no registry yet: the server has not started

  gate.attach(rig.registry);
  EXPECT_TRUE(gate.streaming());
  Rig other;
  // The other rig has sent nothing, so the gate would turn false if this call replaced the first
  // registry.
  gate.attach(other.registry);  // the slot is filled once
  EXPECT_TRUE(gate.streaming());

  rig.second_with(125'000);  // exactly 1,000,000 bits per second
  EXPECT_FALSE(gate.streaming());
  // One byte more makes 1,000,008 bits per second; the limit itself does not count as streaming.
  rig.second_with(125'001);
  EXPECT_TRUE(gate.streaming());
  rig.second_with(0);
  EXPECT_FALSE(gate.streaming());
}

// Keeps the job kinds in the order they started. The lock guards the list between started and
// kinds, and kinds hands out a copy.
class Starts final : public jobs::JobResultSink {
 public:
  void started(const JobRequest& r) override {
    std::lock_guard lock(mutex_);
    kinds_.push_back(r.kind());
  }
  void progress(const JobRequest&, float) override {}
  void finished(const JobRequest&, const jobs::JobOutcome&) override {}
  std::vector<JobKind> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<JobKind> kinds_;
};

// Ends a job as soon as it runs, so the tests see only which jobs the queue lets start.
class Instant final : public jobs::JobExecutor {
 public:
  explicit Instant(JobKind kind) : kind_(kind) {}
  JobKind kind() const override { return kind_; }
  boost::asio::awaitable<jobs::JobOutcome> execute(const JobRequest&, jobs::ProgressReporter&,
                                                   const jobs::JobStop&) override {
    co_return jobs::JobOutcome{jobs::JobOutcome::Cancelled{}};
  }

 private:
  JobKind kind_;
};

// Both ids are dereferenced without a check, so the hash must be a valid one of 16 characters.
JobRequest request(std::string_view hash, core::library::JobParams params) {
  return JobRequest{std::move(params),
                    *core::dto::ItemId::from_hash16(hash),
                    *core::dto::PartId::from_hash16(hash),
                    "/media/a.mkv",
                    "a.mkv",
                    100,
                    1000,
                    1};
}

TEST(ClientGate, HoldsSoundConversionWhileAClientStreams) {
  Rig rig;
  auto gate = std::make_shared<ClientGate>();
  gate->attach(rig.registry);
  boost::asio::io_context io;
  auto starts = std::make_shared<Starts>();
  jobs::QueueLimits limits;
  limits.pause_while_streaming = true;
  auto queue = jobs::JobQueue::create(
      limits,
      {std::make_shared<Instant>(JobKind::Audio), std::make_shared<Instant>(JobKind::Thumb)},
      starts, gate, rig.clock, io.get_executor());

  rig.second_with(1'000'000);
  // The sound job is queued first, yet only the thumbnail job starts while the connection sends
  // 8,000,000 bits per second.
  queue->enqueue(request("aaaaaaaaaaaaaaab", core::library::AudioJob{}));
  queue->enqueue(request("aaaaaaaaaaaaaaac", core::library::ThumbJob{}));
  queue->dispatch();
  io.poll();
  EXPECT_EQ(starts->kinds(), std::vector<JobKind>{JobKind::Thumb});

  rig.second_with(0);  // the stream ended
  EXPECT_FALSE(gate->streaming());
  queue->dispatch();
  // A poll that runs out of work leaves the io_context stopped; without a restart the next poll
  // would return at once and run nothing.
  io.restart();
  io.poll();
  EXPECT_EQ(starts->kinds(), (std::vector<JobKind>{JobKind::Thumb, JobKind::Audio}));
  // The last poll runs whatever closing the queue has posted while the test's objects are still
  // alive.
  queue->close();
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace keel::server
