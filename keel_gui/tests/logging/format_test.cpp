/*
 * Covers the steps a log event takes as text: a target is derived from the source path, the level
 * filter decides whether the event is written, the payload is cleaned and joined to time, level
 * and target, and a bounded tail keeps the newest lines. Most cases are tables of input and
 * expected result, so a new rule is usually a new row. No log file is opened here.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "keel/gui/logging/level_filter.hpp"
#include "keel/gui/logging/line_format.hpp"
#include "keel/gui/logging/log_tail.hpp"

namespace keel::gui::logging {
namespace {

using Level = spdlog::level::level_enum;

TEST(LineFormat, TimestampsAndLevels) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // Times are cut to microseconds, so ...123456789 ns ends in .123456. Before the epoch they round
  // down: -1 ns belongs to the last microsecond of 1969, not to 1970. The last row is a leap day
  // in a century year.
  for (const Case& c :
       {Case{1'772'355'907'123'456'789, "2026-03-01T09:05:07.123456Z"},
        Case{0, "1970-01-01T00:00:00.000000Z"}, Case{-1, "1969-12-31T23:59:59.999999Z"},
        Case{951'782'400'000'000'000, "2000-02-29T00:00:00.000000Z"}}) {
    EXPECT_EQ(utc_timestamp(c.ns), c.text) << c.ns;
  }
  EXPECT_EQ(level_text(Level::trace), "TRACE");
  EXPECT_EQ(level_text(Level::debug), "DEBUG");
  // Names shorter than five letters are padded on the left so that targets line up; this is why
  // the full line below has two spaces before WARN.
  EXPECT_EQ(level_text(Level::info), " INFO");
  EXPECT_EQ(level_text(Level::warn), " WARN");
  EXPECT_EQ(level_text(Level::err), "ERROR");
  EXPECT_EQ(level_text(Level::critical), "ERROR");

  EXPECT_EQ(format_line(1'772'355'907'123'456'789, Level::warn, "keel_gui::updates::mac",
                        "no engine why=developer build"),
            "2026-03-01T09:05:07.123456Z  WARN keel_gui::updates::mac: no engine why=developer "
            "build\n");
}

TEST(LineFormat, ControlCharactersAreEscapedAndSecretsRedacted) {
  struct Case {
    const char* payload;
    const char* clean;
  };
  // Control characters become visible escapes, including DEL and the two-byte C1 range, and a byte
  // that is not UTF-8 becomes U+FFFD. Secret keys match in either case, and a value ends at a
  // space or an ampersand; a quoted value goes together with its comma. The key must match whole,
  // so tokens_count stays, and an empty value is left alone. In the last row the escape puts an n
  // right before token, which must not hide the key.
  const Case cases[] = {
      {"plain text key=value", "plain text key=value"},
      {"name=a\nb\r\tc", "name=a\\nb\\r\\tc"},
      {"bell=\x07 esc=\x1b del=\x7f", "bell=\\u{7} esc=\\u{1b} del=\\u{7f}"},
      {"c1=\xc2\x85", "c1=\\u{85}"},
      {"bad=\xff", "bad=\xef\xbf\xbd"},
      {"token=t_k extra=1", "token=[redacted] extra=1"},
      {"linked access_token=abc", "linked access_token=[redacted]"},
      {"sign in Password=hunter2 user=bo", "sign in Password=[redacted] user=bo"},
      {"url=/library?X-Plex-Token=abc&page=2", "url=/library?X-Plex-Token=[redacted]&page=2"},
      {"header authorization=MediaBrowser Token=\"x\", Version=1",
       "header authorization=[redacted] Token=[redacted] Version=1"},
      {"client_secret=s api_key=k", "client_secret=[redacted] api_key=[redacted]"},
      {"tokens_count=3 token=", "tokens_count=3 token="},
      {"line=a\ntoken=x", "line=a\\ntoken=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_payload(c.payload), c.clean) << c.payload;
}

TEST(LineFormat, NoColourWhateverNoColorSays) {
  ::unsetenv("NO_COLOR");
  // The fixed time of 5 ns makes the two lines comparable byte for byte.
  const auto without = format_line(5, Level::err, "t", "failed err=x");
  ::setenv("NO_COLOR", "1", 1);
  const auto with = format_line(5, Level::err, "t", "failed err=x");
  ::unsetenv("NO_COLOR");
  EXPECT_EQ(with, without);
  EXPECT_EQ(with.find('\x1b'), std::string::npos);
}

TEST(LevelFilter, Directives) {
  struct Case {
    std::optional<std::string> variable;
    const char* target;
    Level level;
  };
  // The longest matching target decides, and a match ends at a :: boundary, so keel_server does
  // not cover keel_serverx. A target without a level means trace. Where no bare level applies,
  // info is the default, and a directive that cannot be read, such as keel=loud, is dropped
  // without losing the others. Spaces and letter case do not matter.
  const Case cases[] = {
      {std::nullopt, "keel", Level::info},
      {"debug", "keel_gui::autostart", Level::debug},
      {"WARN", "keel", Level::warn},
      {"warning", "keel", Level::warn},
      {"nonsense words", "keel", Level::info},
      {"", "keel", Level::info},
      {"debug,keel_server=error", "keel_server::api", Level::err},
      {"debug,keel_server=error", "keel_serverx", Level::debug},
      {"keel_server=trace", "keel", Level::info},
      {"keel_server=trace", "keel_server", Level::trace},
      {"keel_server=warn,keel_server::api=debug", "keel_server::api::router", Level::debug},
      {"keel_server=warn,keel_server::api=debug", "keel_server::engine", Level::warn},
      {"keel_gui", "keel_gui::host", Level::trace},
      {"off", "keel", Level::off},
      {"info,keel=loud", "keel", Level::info},
      {" debug , keel_gui = error ", "keel_gui", Level::err},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelFilter::from_variable(c.variable).level_for(c.target), c.level)
        << c.variable.value_or("(unset)") << " " << c.target;
  }
  const auto off = LevelFilter::from_variable("off");
  // With off even errors are refused; a threshold otherwise lets its own level through, as the
  // info checks show.
  EXPECT_FALSE(off.enabled("keel", Level::err));
  const auto info = LevelFilter::from_variable(std::nullopt);
  EXPECT_FALSE(info.enabled("keel", Level::debug));
  EXPECT_TRUE(info.enabled("keel", Level::info));
}

TEST(LineFormat, ModuleTargetOfASourceFile) {
  // The target starts at the module folder. The src part, or include with the namespace folders
  // below it, is left out, while main and tests stay; dashes become underscores and the extension
  // goes. A path without a known module folder takes the fallback, and keel_serverx shows that a
  // known prefix is not enough.
  const std::pair<const char*, const char*> cases[] = {
      {"/work/main/keel_transport/src/serve/connection.cpp", "keel_transport::serve::connection"},
      {"keel_transport/src/serve/connection.cpp", "keel_transport::serve::connection"},
      {"/r/keel_core/include/keel/core/sync/wait_list.hpp", "keel_core::sync::wait_list"},
      {"/r/keel_gui/main/vorelan_main.cpp", "keel_gui::main::vorelan_main"},
      {"/r/keel_gui/src/updates/mac-engine.cpp", "keel_gui::updates::mac_engine"},
      {"/r/keel_gui/tests/logging/init_io_test.cpp", "keel_gui::tests::logging::init_io_test"},
      // The last module folder counts: a clone below a folder of that name.
      {"/home/keel_gui/clone/keel_jobs/src/process/run.cpp", "keel_jobs::process::run"},
      {"/r/keel_serverx/src/a.cpp", "keel"},
      {"/usr/include/spdlog/spdlog.h", "keel"},
      {"", "keel"},
  };
  for (const auto& [file, target] : cases) EXPECT_EQ(module_target(file, "keel"), target) << file;
}

TEST(LevelFilter, MostVerboseDirectiveGatesTheSharedLogger) {
  // The shared logger has to pass whatever some directive may want, so it takes the lowest
  // threshold: debug from info and debug, but warn from warn and error.
  EXPECT_EQ(LevelFilter::from_variable(std::nullopt).most_verbose(), Level::info);
  EXPECT_EQ(LevelFilter::from_variable("info,keel_server=debug").most_verbose(), Level::debug);
  EXPECT_EQ(LevelFilter::from_variable("warn,keel_gui=error").most_verbose(), Level::warn);
}

TEST(LogTail, HoldsTheNewestLinesInOrder) {
  LogTail tail;
  for (int i = 1; i <= 600; ++i) TailWriter(tail).write("line " + std::to_string(i) + "\n");
  EXPECT_EQ(tail.size(), 500u);
  const auto last = tail.last(200);
  ASSERT_EQ(last.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(last[i], "line " + std::to_string(401 + i));
  EXPECT_EQ(tail.last(1000).size(), 500u);
  EXPECT_EQ(tail.last(1000).front(), "line 101");
  EXPECT_TRUE(tail.last(0).empty());
}

TEST(LogTail, OneEventSplitsIntoItsNonBlankLines) {
  LogTail tail;
  {
    // The inner block ends the writer before the tail is read. Spaces at the end of a line stay
    // while the carriage return goes; a line of plain spaces or of U+3000, the ideographic space,
    // counts as blank.
    TailWriter writer(tail);
    writer.write("first  \r\n");
    writer.write("   \n\u3000\n");
    writer.write("second \xff\n\n");
  }
  EXPECT_EQ(tail.last(10), (std::vector<std::string>{"first  ", "second \xef\xbf\xbd"}));
}

}  // namespace
}  // namespace keel::gui::logging
