/*
 * Exercises the log against real files, the process's standard error and environment variables,
 * and checks the number formatter beside it. The file tests work in a temporary folder and read
 * back or probe what is on disk. Environment variables belong to the whole process, so the tests
 * that set them unset them at the end, or later tests would see them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "keel/core/testing/temp_dir.hpp"
#include "sheenvale/base/log.hpp"
#include "support/files.hpp"

namespace sheenvale {
namespace {

using keel::core::testing::TempDir;

TEST(Log, LineIsStampSpaceMessage) {
  std::string line = Log::line("main: serving http://127.0.0.1:47910");
  // regex_match has to cover the whole string, so the newline that ends the pattern also proves
  // that the line carries exactly one line end and nothing after it.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} main: serving http://127\.0\.0\.1:47910\n)")))
      << line;
}

TEST(Log, AppendsToAnExistingFile) {
  TempDir dir;
  auto path = dir.write_file("enhancer.log", "earlier line\n");
  {
    // The block destroys the log before the file is read back, so the check does not depend on
    // when lines reach the disk.
    Log log(path);
    ASSERT_TRUE(log.has_file());
    log.write("service: one");
    log.write("service: two");
  }
  std::string text = testing::read_file(path);
  // rfind with position 0 can match only at the start, which makes this a prefix test: it fails if
  // opening the log truncated the file.
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find(" service: one\n"), std::string::npos);
  EXPECT_LT(text.find("service: one"), text.find("service: two"));
}

TEST(Log, FileInAMissingFolderTurnsFileLoggingOff) {
  TempDir dir;
  Log log(dir / "no-such-folder" / "enhancer.log");
  EXPECT_FALSE(log.has_file());
  log.write("main: still running");  // must not fail
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST(Log, OnlyExactlyOneCopiesToStandardError) {
  struct Case {
    const char* value;
    bool copied;
  };
  for (Case c : {Case{"1", true}, Case{"true", false}, Case{"yes", false}, Case{"", false}}) {
    ::setenv("VORELAN_ENHANCE_LOG_STDERR", c.value, 1);
    // With no file given, standard error is the only place left where the message could show up.
    Log log(std::nullopt);
    ::testing::internal::CaptureStderr();
    log.write("encoder: hello");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(" encoder: hello\n") != std::string::npos, c.copied) << c.value;
  }
  ::unsetenv("VORELAN_ENHANCE_LOG_STDERR");
}

TEST(Log, DefaultPathNamedOrBelowHome) {
  TempDir dir;
  ::setenv("VORELAN_ENHANCE_LOG", (dir / "x.log").c_str(), 1);
  EXPECT_EQ(Log::default_path(), dir / "x.log");
  ::setenv("VORELAN_ENHANCE_LOG", "", 1);
  ::setenv("VORELAN_HOME", dir.path().c_str(), 1);
  // The variable is now set but empty, which counts as not set, so the path is built below the
  // home folder instead.
  auto expected = dir / "Library" / "Logs" / "Vorelan Server" / "enhancer.log";
  EXPECT_EQ(Log::default_path(), expected);
  // The test creates none of these folders; asking for the default path did.
  EXPECT_TRUE(std::filesystem::is_directory(expected.parent_path()));
  ::unsetenv("VORELAN_ENHANCE_LOG");
  ::unsetenv("VORELAN_HOME");
}

TEST(Fmt, FixedDecimalsAsPrintf) {
  struct Case {
    int decimals;
    double value;
    const char* text;
  };
  // 2.5, 3.5 and -0.25 are exact in binary, so they are true ties and go to the even digit: 2, 4
  // and -0.2.
  for (Case c : {Case{2, 3.14159, "3.14"}, Case{0, 2.5, "2"}, Case{0, 3.5, "4"},
                 Case{3, 1.0, "1.000"}, Case{1, -0.25, "-0.2"}, Case{3, 12345.6789, "12345.679"}}) {
    EXPECT_EQ(fmt(c.decimals, c.value), c.text) << c.value;
  }
}

}  // namespace
}  // namespace sheenvale
