/*
 * Checks how start at login is registered, from the text of a desktop entry or launch agent up to
 * the settings target that switches it. The pure text functions are compared with exact strings,
 * and one test also hands the desktop entry to desktop-file-validate. The file tests share a
 * temporary folder and one XdgAutostart, and read the Exec line back from disk after each change.
 * Failures are provoked by putting a plain file where a parent folder is needed; the same "could
 * not make" text is then followed through the target's error and the start-up log.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/autostart/autostart.hpp"
#include "keel/gui/autostart/autostart_target.hpp"

namespace keel::gui::autostart {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a caller
// cannot tell a missing file from an empty one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the first line that begins with the key and drops its five characters "Exec=". A missing
// file or a missing key both give an empty string, so comparing with a real command also proves
// that the file exists.
std::string exec_line(const fs::path& file) {
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return {};
}

TEST(QuoteExecArgument, QuotesReservedCharactersAndEscapesValues) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Two layers of escaping add up here. Inside quotes a backslash goes before a quote, backtick,
  // dollar or backslash, and the string value then doubles each backslash: one backslash becomes
  // two and then four, and a quote ends up behind two. A percent sign is doubled but needs no
  // quotes by itself. The tab case expects a backslash and a t, since the expected text is a raw
  // string. An empty argument stays visible as a pair of quotes, while a control byte or a byte
  // that is not UTF-8 gives no result.
  const std::vector<Case> cases = {
      {"/usr/bin/vorelan-server", "/usr/bin/vorelan-server"},
      {"/opt/My App/run", R"("/opt/My App/run")"},
      {"/opt/100%/run", "/opt/100%%/run"},
      {"/opt/a b%/run", R"("/opt/a b%%/run")"},
      {R"(/opt/say "hi"/run)", R"("/opt/say \\"hi\\"/run")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/it's", R"("/opt/it's")"},
      {"/opt/tab\there", R"("/opt/tab\there")"},
      {"", R"("")"},
      {"/opt/\x01", std::nullopt},
      {"/opt/\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
}

TEST(DesktopEntry, NamesTheProgramAndTheMinimizedFlag) {
  const auto plain = desktop_entry("/opt/Vorelan Server/vorelan", false);
  ASSERT_TRUE(plain);
  // The line breaks on both sides pin the whole line, so a flag after the closing quote would fail
  // the search.
  EXPECT_NE(plain->find("\nExec=\"/opt/Vorelan Server/vorelan\"\n"), std::string::npos) << *plain;
  const auto minimized = desktop_entry("/opt/vorelan", true);
  ASSERT_TRUE(minimized);
  EXPECT_TRUE(minimized->starts_with("[Desktop Entry]\nType=Application\n")) << *minimized;
  EXPECT_NE(minimized->find("\nExec=/opt/vorelan --minimized\n"), std::string::npos);
}

TEST(DesktopEntry, AwkwardPathsStillValidate) {
  core::testing::TempDir dir;
  for (const std::string program :
       {"/opt/My App/run", R"(/opt/q"uo't\e/run)", "/opt/50% & $more/run"}) {
    const auto text = desktop_entry(program, true);
    ASSERT_TRUE(text) << program;
    const auto file = dir.write_file("vorelan.desktop", *text);
    // An outside judge of the format: the exact strings above prove only what this code expects of
    // itself. The tool has to be installed for the test to pass.
    const auto r = core::testing::run_tool({"desktop-file-validate", file.string()});
    EXPECT_EQ(r.exit_code, 0) << program << "\n" << r.out << r.err;
  }
}

TEST(LaunchAgentPlist, EscapesThePathAndListsTheFlag) {
  const auto plain = launch_agent_plist("com.vorelan.server", "/Apps/A&B <x>", false);
  // The closing array tag directly after the path shows that no further argument follows it.
  EXPECT_NE(plain.find("        <string>/Apps/A&amp;B &lt;x&gt;</string>\n    </array>\n"),
            std::string::npos)
      << plain;
  EXPECT_EQ(plain.find("--minimized"), std::string::npos);
  const auto minimized = launch_agent_plist("com.vorelan.server", "/Apps/V", true);
  // Order matters: the first string of the array is the program and the flag has to come after it.
  EXPECT_NE(minimized.find("<string>/Apps/V</string>\n        <string>--minimized</string>\n"),
            std::string::npos);
  EXPECT_TRUE(minimized.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
  EXPECT_TRUE(minimized.ends_with("</dict>\n</plist>\n"));
}

// An environment made only of what a test puts into it. No account home is offered, so a lookup
// cannot fall back to the home of the user who runs the tests.
class FakeEnv final : public core::EnvironmentSource {
 public:
  // The transparent comparison lets find take the string_view without building a string.
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> var(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> account_home() const override { return std::nullopt; }
};

TEST(XdgAutostart, FolderComesFromXdgConfigHomeThenHome) {
  FakeEnv env;
  EXPECT_EQ(XdgAutostart::folder_from(env), std::nullopt);
  env.vars["HOME"] = "/home/u";
  EXPECT_EQ(XdgAutostart::folder_from(env), fs::path("/home/u/.config/autostart"));
  // A relative value counts as unset, as the XDG base directory rules ask, so the folder under
  // HOME is used again.
  env.vars["XDG_CONFIG_HOME"] = "relative";
  EXPECT_EQ(XdgAutostart::folder_from(env), fs::path("/home/u/.config/autostart"));
  env.vars["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(XdgAutostart::folder_from(env), fs::path("/cfg/autostart"));
}

// Without a folder to register in, turning start at login on is refused with the reason
// rather than reported as done; turning it off has nothing to undo.
TEST(PlatformAutostart, WithoutAFolderTurningItOnFails) {
  const FakeEnv env;
  auto none = platform_autostart(env, std::make_shared<core::OsFileSystem>());
  EXPECT_EQ(none->is_enabled(), false);
  // The first flag asks for on or off. With no folder the request has to come back as an error,
  // because a silent success would show the user a setting that does nothing.
  const auto on = none->set_enabled("/opt/vorelan", true, false);
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().text().find("start at login is not available"), std::string::npos)
      << on.error().text();
  EXPECT_TRUE(none->set_enabled("/opt/vorelan", false, false));
  EXPECT_EQ(none->is_enabled(), false);
}

class AutostartFileTest : public ::testing::Test {
 protected:
  // Declared first because the registration below builds its path from it.
  core::testing::TempDir dir;
  std::shared_ptr<core::OsFileSystem> os = std::make_shared<core::OsFileSystem>();
  // The autostart folder does not exist yet, so the first switch to on also has to make it.
  std::shared_ptr<XdgAutostart> xdg = std::make_shared<XdgAutostart>(dir / "autostart", os);
};

TEST_F(AutostartFileTest, OnWritesTheFileAndOffRemovesIt) {
  EXPECT_EQ(xdg->file(), dir / "autostart" / "com.vorelan.server.desktop");
  EXPECT_EQ(xdg->is_enabled(), false);
  ASSERT_TRUE(xdg->set_enabled("/opt/vorelan", true, false));
  EXPECT_EQ(xdg->is_enabled(), true);
  EXPECT_EQ(exec_line(xdg->file()), "/opt/vorelan");
  // No temporary neighbour may stay behind in a folder that the desktop reads at login.
  EXPECT_FALSE(fs::exists(xdg->file().string() + ".tmp"));

  ASSERT_TRUE(xdg->set_enabled("/opt/vorelan", false, false));
  EXPECT_FALSE(fs::exists(xdg->file()));
  EXPECT_EQ(xdg->is_enabled(), false);
  // Removing an absent registration is no failure.
  EXPECT_TRUE(xdg->set_enabled("/opt/vorelan", false, false));
}

TEST_F(AutostartFileTest, AFolderThatCannotBeMadeIsTheError) {
  // A plain file in the place of a parent folder makes creating the folder fail whatever rights
  // the test runs with.
  dir.write_file("blocker", "x");
  XdgAutostart blocked(dir / "blocker" / "autostart", os);
  auto done = blocked.set_enabled("/opt/vorelan", true, false);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().starts_with("could not make " +
                                              (dir / "blocker/autostart").string() + ": "))
      << done.error().text();
}

TEST_F(AutostartFileTest, TheTargetTouchesTheFileOnlyForItsEffect) {
  boost::asio::io_context io;
  AutostartTarget target("/opt/vorelan", xdg, io.get_executor());
  EXPECT_EQ(target.name(), "autostart");
  // Takes the settings before and after a change and runs the coroutine to its end on the local
  // io_context.
  auto apply = [&](const core::Settings& a, const core::Settings& b) {
    return core::testing::run_co(io, target.apply(a, b));
  };
  core::Settings off;
  core::Settings off_minimized = off;
  off_minimized.app.start_minimized = true;
  // Only the minimized flag differs and start at login is off in both, so there is no effect to
  // write and no file may appear.
  ASSERT_TRUE(apply(off, off_minimized));
  EXPECT_FALSE(fs::exists(xdg->file()));

  core::Settings on = off;
  on.app.autostart = true;
  ASSERT_TRUE(apply(off_minimized, on));
  EXPECT_EQ(exec_line(xdg->file()), "/opt/vorelan");

  core::Settings on_minimized = on;
  on_minimized.app.start_minimized = true;
  // The registration stays on, yet its command line changes, so the file has to be written again.
  ASSERT_TRUE(apply(on, on_minimized));
  EXPECT_EQ(exec_line(xdg->file()), "/opt/vorelan --minimized");

  ASSERT_TRUE(apply(on_minimized, off));
  EXPECT_FALSE(fs::exists(xdg->file()));

  dir.write_file("blocker", "x");
  AutostartTarget failing("/opt/vorelan", std::make_shared<XdgAutostart>(dir / "blocker" / "a", os),
                          io.get_executor());
  // The target passes the file error on as a settings error and puts its own name in front of the
  // text.
  auto refused = core::testing::run_co(io, failing.apply(off, on));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::SettingsApply);
  EXPECT_EQ(refused.error().target(), "autostart");
  EXPECT_TRUE(refused.error().text().starts_with("autostart: could not make "))
      << refused.error().text();
}

TEST_F(AutostartFileTest, StartUpAlignsTheRegistrationWithTheSettings) {
  core::AppSettings app;
  app.autostart = true;
  align_registration(*xdg, "/old/place/vorelan", app);
  EXPECT_EQ(exec_line(xdg->file()), "/old/place/vorelan");
  // The program moved: the next start rewrites the path.
  app.start_minimized = true;
  align_registration(*xdg, "/new/place/vorelan", app);
  EXPECT_EQ(exec_line(xdg->file()), "/new/place/vorelan --minimized");

  app.autostart = false;
  align_registration(*xdg, "/new/place/vorelan", app);
  EXPECT_FALSE(fs::exists(xdg->file()));

  dir.write_file("blocker", "x");
  XdgAutostart blocked(dir / "blocker" / "autostart", os);
  // Capturing starts after the successful calls, so the text checked belongs to the failing one.
  // That failure ends as a logged warning and the call still returns normally.
  core::testing::CapturedLog log;
  app.autostart = true;
  align_registration(blocked, "/p", app);
  EXPECT_NE(log.text().find("warning could not bring the start-up registration in line with "
                            "the setting error=could not make "),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace keel::gui::autostart
