/*
 * Exercises the marker file that carries a hidden window over a restart, on real temporary
 * folders. Marking with `true` leaves an empty file, marking with `false` removes it, and taking
 * it reports whether it was there and uses it up. Write problems go to the log and are not
 * returned, so the tests capture the log to see them.
 */
#include <gtest/gtest.h>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/updates/restart_marker.hpp"

namespace keel::gui::updates {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

TEST(RestartMarker, AHiddenInstallMakesTheNextStartHiddenOnce) {
  TempDir tmp;
  core::OsFileSystem os;
  EXPECT_FALSE(take_restart_minimized(os, tmp.path()));  // fresh data folder
  mark_restart_minimized(os, tmp.path(), true);
  EXPECT_TRUE(fs::is_regular_file(tmp / "restart-minimized"));
  EXPECT_EQ(fs::file_size(tmp / "restart-minimized"), 0u);
  // No temporary file may stay behind beside the finished marker.
  EXPECT_FALSE(fs::exists(tmp / "restart-minimized.tmp"));
  EXPECT_TRUE(take_restart_minimized(os, tmp.path()));
  // The first take removed the marker, so a second start is visible again.
  EXPECT_FALSE(take_restart_minimized(os, tmp.path()));
}

TEST(RestartMarker, AVisibleInstallRemovesAnOldMarker) {
  TempDir tmp;
  core::OsFileSystem os;
  tmp.write_file("restart-minimized", "left over");
  mark_restart_minimized(os, tmp.path(), true);  // truncates
  EXPECT_EQ(fs::file_size(tmp / "restart-minimized"), 0u);
  // Capturing starts here, so the empty log covers just the two removals, the second of which
  // finds no file.
  core::testing::CapturedLog log;
  mark_restart_minimized(os, tmp.path(), false);
  mark_restart_minimized(os, tmp.path(), false);  // nothing to remove is fine
  EXPECT_FALSE(fs::exists(tmp / "restart-minimized"));
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(take_restart_minimized(os, tmp.path()));
}

TEST(RestartMarker, AnUnwritableFolderLogsOnceAndGoesOn) {
  TempDir tmp;
  core::OsFileSystem os;
  // A file where the data folder should be fails for root too.
  const auto data = tmp.write_file("data", "not a folder");
  // Writing and removing both fail in this place. Each pass has its own log, so the single line is
  // counted per call.
  for (const bool minimized : {true, false}) {
    core::testing::CapturedLog log;
    mark_restart_minimized(os, data, minimized);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("warning could not write the restart marker error=", 0), 0u)
        << lines[0];
  }
  // Reading below a plain file counts as no marker.
  EXPECT_FALSE(take_restart_minimized(os, data));
}

TEST(RestartMarker, AFolderInTheMarkersPlaceIsNotAMarker) {
  TempDir tmp;
  core::OsFileSystem os;
  tmp.make_dir("restart-minimized");
  EXPECT_FALSE(take_restart_minimized(os, tmp.path()));
  // The folder must survive the take, so the name alone is not enough for a removal.
  EXPECT_TRUE(fs::is_directory(tmp / "restart-minimized"));
}

}  // namespace
}  // namespace keel::gui::updates
