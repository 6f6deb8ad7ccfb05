/*
 * Checks where ToolLocator looks for ffmpeg and ffprobe, how it labels the source of a path, and
 * how it tries the candidates until one prints a usable version line. All tests but the last build
 * their environment from fixed values, so the PATH of the machine is not searched, and small
 * scripts play the good and bad tools. The last one finds the installed tools through the
 * coroutine locate_tools. Log texts are compared too, which needs the debug level while locate
 * runs.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "keel/core/testing/captured_log.hpp"
#include "keel/jobs/tools/tool_locator.hpp"
#include "probe/media_fixtures.hpp"

namespace keel::jobs::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jobs::testing::TempDir;
using jobs::testing::write_script;
using Paths = std::vector<fs::path>;

// Sets PATH and the program's own location and leaves the other four values unset, so they add no
// candidates.
LocatorEnv env_of(std::optional<std::string> path, std::optional<fs::path> exe = std::nullopt) {
  return LocatorEnv::from_values(path, exe, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

TEST(ToolLocator, CandidateOrderWithoutRepeats) {
  ToolLocator l;
  l.env = env_of("/usr/bin:/opt/ff/:/usr/local/bin", fs::path("/app/Contents/MacOS/vorelan"));
  l.ffmpeg_path = "/opt/ff//./ffmpeg";
  // The configured path comes first and keeps its spelling, then the app's folders, PATH and the
  // fixed folders. /opt/ff/ from PATH is the configured place written differently and is left out,
  // and /usr/local/bin appears once although it is in PATH and among the fixed folders.
  EXPECT_EQ(l.candidates(Tool::Ffmpeg),
            (Paths{"/opt/ff//./ffmpeg", "/app/Contents/MacOS/ffmpeg/ffmpeg",
                   "/app/Contents/MacOS/ffmpeg", "/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                   "/opt/homebrew/bin/ffmpeg", "/opt/local/bin/ffmpeg"}));
  EXPECT_EQ(l.source_of(Tool::Ffmpeg, "/opt/ff/ffmpeg"), ToolSource::Configured);
  // The setting for ffmpeg says nothing about ffprobe, so the same path counts as System here.
  EXPECT_EQ(l.source_of(Tool::Ffprobe, "/opt/ff/ffmpeg"), ToolSource::System);
  EXPECT_EQ(l.source_of(Tool::Ffprobe, "/app/Contents/MacOS/ffmpeg/ffprobe"),
            ToolSource::AppFolder);
  // The ffmpeg folder next to the program counts as AppFolder, but the program's own folder does
  // not.
  EXPECT_EQ(l.source_of(Tool::Ffprobe, "/app/Contents/MacOS/ffprobe"), ToolSource::System);
  // A configured path wins even inside the app folder.
  l.ffprobe_path = "/app/Contents/MacOS/ffmpeg/ffprobe";
  EXPECT_EQ(l.source_of(Tool::Ffprobe, "/app/Contents/MacOS/ffmpeg/ffprobe"),
            ToolSource::Configured);
}

TEST(ToolLocator, EmptyAndRelativePathEntriesAreNeverTheWorkingFolder) {
  ToolLocator l;
  l.env = env_of(":/usr/bin::bin:./x:");
  // The text splits at its five colons into "", "/usr/bin", "", "bin", "./x" and "".
  EXPECT_EQ(l.env.path_dirs.size(), 6u);                                // kept in the snapshot...
  EXPECT_EQ(l.candidates(Tool::Ffprobe), (Paths{"/usr/bin/ffprobe"}));  // ...never searched

  // A working stand-in in the working folder is not found through an empty entry.
  TempDir dir;
  write_script(dir / "ffmpeg", "echo 'ffmpeg version planted'");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  ToolLocator planted;
  planted.env = env_of("::");
  const LocatedTool found = planted.locate(Tool::Ffmpeg);
  // The working folder belongs to the whole process, so it is put back before the checks and
  // before dir is removed.
  fs::current_path(before);
  EXPECT_FALSE(found.path);
  EXPECT_TRUE(found.tried.empty());
}

TEST(ToolLocator, BundleFoldersAndTheEnvironment) {
  // The bundle layout is recognised without regard to case and brings three fixed folders. The two
  // paths below do not have that layout and bring none.
  EXPECT_TRUE(env_of("/usr/bin", fs::path("/A.app/contents/macos/x")).fixed_dirs.size() == 3);
  EXPECT_TRUE(env_of("/usr/bin", fs::path("/opt/vorelan/bin/x")).fixed_dirs.empty());
  EXPECT_TRUE(env_of("/usr/bin", fs::path("/Contents/Mac/x")).fixed_dirs.empty());

  const auto no_path = env_of(std::nullopt);
  EXPECT_TRUE(no_path.path_dirs.empty());
  EXPECT_FALSE(no_path.exe_dir);
  ToolLocator l;
  l.env = no_path;
  l.ffmpeg_path = "/x/ffmpeg";
  EXPECT_EQ(l.candidates(Tool::Ffmpeg), (Paths{"/x/ffmpeg"}));
  // Set directly on the environment, so the Windows places can be checked on another platform as
  // well.
  l.env.program_files = "C:\\Program Files";
  l.env.user_profile = "C:\\Users\\a";
  EXPECT_EQ(l.candidates(Tool::Ffmpeg).size(), 5u);  // configured, ffmpeg\bin, scoop, two fixed

  // With the flag set, the folder is built from the user profile and "L" is ignored. Without a
  // profile the result is empty; it does not fall back to "L".
  EXPECT_EQ(local_app_data_for("L", "U", false), fs::path("L"));
  EXPECT_EQ(local_app_data_for("L", "U", true), fs::path("U") / "AppData" / "Local");
  EXPECT_FALSE(local_app_data_for("L", std::nullopt, true));
  // The flag has to be exactly "1". These near misses count as not set, so "L" stays in use.
  for (const char* flag : {"1 ", "01", "true"}) {
    EXPECT_EQ(LocatorEnv::from_values({}, {}, {}, "L", "U", std::string(flag)).local_app_data,
              fs::path("L"));
  }
  EXPECT_FALSE(LocatorEnv::from_values({}, {}, {}, "L", std::nullopt, "1").local_app_data);

  // Repeated slashes, an inner "." and a trailing slash make no difference. Case, ".." and a
  // leading "./" do: a folder before ".." may be a link that leads elsewhere.
  EXPECT_TRUE(same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_FALSE(same_path("/a/../b", "/b"));
  EXPECT_FALSE(same_path("./ffmpeg", "ffmpeg"));
}

TEST(ToolLocator, TestsEachCandidateUntilOneWorks) {
  TempDir dir;
  for (const char* d : {"a", "b", "c", "d", "e"}) fs::create_directory(dir / d);
  // Every folder before e fails in its own way: the right text with a failing exit code, a byte
  // that is not valid UTF-8, a run past the time limit, and a folder in place of a file.
  write_script(dir / "a" / "ffmpeg", "echo 'ffmpeg version 1'; exit 1");
  write_script(dir / "b" / "ffmpeg", "printf 'ffmpeg version \\377\\n'");
  // exec puts sleep in the shell's place, so ending the process at the time limit leaves no
  // sleeping child behind.
  write_script(dir / "c" / "ffmpeg", "exec sleep 30");
  fs::create_directory(dir / "d" / "ffmpeg");  // a folder, not a file
  // The version is the first line without its carriage return, and the second line has to be left
  // out.
  write_script(dir / "e" / "ffmpeg", "printf 'ffmpeg version 6.0 Copyright\\r\\nbuilt with\\n'");
  ToolLocator l;
  std::string path;
  for (const char* d : {"a", "b", "c", "d", "e"}) path += (dir / d).string() + ":";
  l.env = env_of(path + "/usr/bin");
  l.ffmpeg_path = dir / "missing" / "ffmpeg";
  l.version_time_limit = 300ms;

  core::testing::CapturedLog log;
  // Failed candidates are logged at debug level and would be missing from the log at info, which
  // is restored right after the call.
  spdlog::set_level(spdlog::level::debug);
  const LocatedTool found = l.locate(Tool::Ffmpeg);
  spdlog::set_level(spdlog::level::info);
  ASSERT_TRUE(found.path);
  EXPECT_EQ(*found.path, dir / "e" / "ffmpeg");
  EXPECT_EQ(found.version, "ffmpeg version 6.0 Copyright");
  EXPECT_EQ(found.source, ToolSource::System);
  // The missing path and the folder are listed as tried too. /usr/bin is not, because the search
  // ended at e.
  EXPECT_EQ(found.tried,
            (Paths{dir / "missing" / "ffmpeg", dir / "a" / "ffmpeg", dir / "b" / "ffmpeg",
                   dir / "c" / "ffmpeg", dir / "d" / "ffmpeg", dir / "e" / "ffmpeg"}));
  const auto lines = log.lines();
  // Six candidates give three lines: the missing path and the folder are passed over without one,
  // and e works.
  ASSERT_EQ(lines.size(), 3u) << log.text();
  // Finding the text at position 0 makes this a prefix check, so the end of the line is left open.
  EXPECT_EQ(lines[0].rfind("debug candidate does not run error=`" +
                               (dir / "a" / "ffmpeg").string() + "` exited with exit status: 1",
                           0),
            0u);
  EXPECT_EQ(lines[1], "debug candidate does not run error=`" + (dir / "b" / "ffmpeg").string() +
                          "` printed non-UTF-8 output tool=ffmpeg");
  // The limit of 300 ms appears as 1 s in the message, rounded up to whole seconds.
  EXPECT_EQ(lines[2], "debug candidate does not run error=timed out after 1 s tool=ffmpeg");

  // The configured path that works is Configured.
  l.ffmpeg_path = dir / "e" / "ffmpeg";
  const LocatedTool configured = l.locate(Tool::Ffmpeg);
  EXPECT_EQ(configured.source, ToolSource::Configured);
  EXPECT_EQ(configured.tried.size(), 1u);

  ToolLocator none;
  none.env = env_of(dir.path().string());
  const LocatedTool missing = none.locate(Tool::Ffprobe);
  EXPECT_FALSE(missing.path);
  EXPECT_EQ(missing.tried, (Paths{dir / "ffprobe"}));
}

// The real tools, found as a pair through the PATH of this process.
TEST(ToolLocator, FindsTheInstalledFfmpegAndFfprobe) {
  boost::asio::thread_pool pool(2);
  ToolLocator l = ToolLocator::from_settings({});
  // The search runs on the pool, and the test thread waits in get(), which would also throw what
  // the coroutine threw.
  auto pair =
      boost::asio::co_spawn(pool, locate_tools(l, pool.get_executor()), boost::asio::use_future)
          .get();
  ASSERT_TRUE(pair.ffmpeg.path);
  ASSERT_TRUE(pair.ffprobe.path);
  EXPECT_EQ(pair.ffmpeg.path->filename(), "ffmpeg");
  EXPECT_EQ(pair.ffprobe.path->filename(), "ffprobe");
  EXPECT_EQ(pair.ffmpeg.version.rfind("ffmpeg version ", 0), 0u) << pair.ffmpeg.version;
  EXPECT_EQ(pair.ffprobe.version.rfind("ffprobe version ", 0), 0u) << pair.ffprobe.version;
  EXPECT_EQ(pair.ffmpeg.version.find('\n'), std::string::npos);

  // A configured path that is not a working tool is passed over for the next candidate.
  TempDir dir;
  auto fake = write_script(dir / "ffprobe", "echo 'not really'; exit 2");
  l.ffprobe_path = fake;
  core::testing::CapturedLog log;
  spdlog::set_level(spdlog::level::debug);
  const LocatedTool next = l.locate(Tool::Ffprobe);
  spdlog::set_level(spdlog::level::info);
  // What the script printed to standard output does not appear in the message; nothing follows the
  // exit status.
  EXPECT_EQ(log.lines().at(0), "debug candidate does not run error=`" + fake.string() +
                                   "` exited with exit status: 2:  tool=ffprobe");
  ASSERT_TRUE(next.path);
  EXPECT_NE(*next.path, fake);
  // The failed path stays first in the list, so a caller can see that the setting was tried before
  // the search went on.
  EXPECT_EQ(next.tried.front(), fake);
  EXPECT_EQ(next.source, ToolSource::System);
}

}  // namespace
}  // namespace keel::jobs::tools
