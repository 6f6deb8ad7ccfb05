/*
 * Checks that HubPort is a thin layer over the library hub: snapshots, applied changes and errors
 * come through as the hub gives them. A fake library stands behind the hub and can be told to
 * fail.
 */
#include "keel/server/library_port.hpp"

#include <gtest/gtest.h>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/recording_event_sink.hpp"
#include "support/fake_library_model.hpp"

namespace keel::server {
namespace {

TEST(HubPort, ForwardsSnapshotAndApplyToTheHub) {
  auto events = std::make_shared<core::testing::RecordingEventSink>();
  testing::FakeLibrary lib(std::make_shared<core::testing::ManualClock>(), events);
  std::shared_ptr<LibraryPort> port = HubPort::make(lib.hub);
  EXPECT_EQ(port->snapshot(), lib.hub->snapshot());
  EXPECT_EQ(port->snapshot()->revision(), 1U);

  // A successful apply moves the revision from 1 to 2, and the port then hands out the very
  // snapshot that the call returned.
  auto applied = port->apply(core::library::RetryFailed{});
  ASSERT_TRUE(applied);
  ASSERT_TRUE(applied->snapshot);
  EXPECT_EQ(applied->snapshot->revision(), 2U);
  EXPECT_EQ(port->snapshot(), applied->snapshot);
  EXPECT_TRUE(port->progress().empty());
}

TEST(HubPort, PassesTheCatalogueErrorBack) {
  testing::FakeLibrary lib(std::make_shared<core::testing::ManualClock>(),
                           std::make_shared<core::testing::RecordingEventSink>());
  HubPort port(lib.hub);
  lib.control->fail = true;
  auto applied = port.apply(core::library::RetryFailed{});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "state file: rebuild failed");
  // The failed apply leaves the old snapshot in place, so readers still see revision 1.
  EXPECT_EQ(port.snapshot()->revision(), 1U);
}

}  // namespace
}  // namespace keel::server
