/*
 * Checks parts of the GUI host that need no window: notices, settings changes and the channel that
 * carries them, the machine's name, and the shared state with its flags. A settings change is
 * resolved against the current record into a new record, a refusal or no change; the current
 * record itself is left alone, so plain values are enough to test it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "keel/core/testing/run_co.hpp"
#include "keel/gui/host/host_shared.hpp"
#include "keel/gui/host/machine_name.hpp"
#include "keel/gui/host/notices.hpp"
#include "keel/gui/host/settings_op.hpp"

namespace keel::gui {
namespace {

using K = NoticeKind;

// Pushing `n1` to `n6` drops the oldest, so `n2` is in front. A push is ignored only if both text
// and kind equal the newest notice; the error `n6` therefore enters and pushes out `n2`.
TEST(Notices, KeepFiveAndDropARepeatOfTheNewest) {
  Notices n;
  for (int i = 1; i <= 6; ++i) n.push(K::Info, "n" + std::to_string(i));
  auto list = n.list();
  ASSERT_EQ(list.size(), 5U);
  EXPECT_EQ(list.front().text, "n2");
  EXPECT_EQ(list.back().text, "n6");

  n.push(K::Info, "n6");
  EXPECT_EQ(n.list().size(), 5U);
  EXPECT_EQ(n.list().front().text, "n2");
  n.push(K::Error, "n6");  // another kind is another notice
  EXPECT_EQ(n.list().back(), (Notice{"n6", K::Error}));
  EXPECT_EQ(n.list().front().text, "n3");
  n.push(K::Info, "n5");  // not the newest: stored again
  EXPECT_EQ(n.list().back(), (Notice{"n5", K::Info}));

  n.set_settings_error("no");
  // Clears the list and the settings error together.
  n.dismiss();
  EXPECT_TRUE(n.list().empty());
  EXPECT_EQ(n.settings_error(), std::nullopt);
}

core::Settings with_folders(std::vector<core::LibraryFolder> folders) {
  core::Settings s;
  s.folders = std::move(folders);
  return s;
}

// Paths are compared without their trailing slashes but with their case, and a refusal quotes the
// path as it was given. Removing or switching an unlisted folder, or enabling one that is already
// on, comes back as no change; adding a listed folder is refused with a text instead.
TEST(SettingsOp, ResolveFolderOperations) {
  const auto current = with_folders({{"/media/Films", true}, {"/media/tv", false}});
  struct Case {
    const char* name;
    SettingsOp::Value op;
    // none: no change; a text: refused; else the expected folders.
    std::variant<std::monostate, std::string, std::vector<core::LibraryFolder>> want;
  };
  std::vector<Case> cases;
  cases.push_back({"add new", SettingsOp::AddFolder{"/media/new"},
                   std::vector<core::LibraryFolder>{
                       {"/media/Films", true}, {"/media/tv", false}, {"/media/new", true}}});
  cases.push_back({"add with trailing slash", SettingsOp::AddFolder{"/media/Films/"},
                   std::string("/media/Films/ is already in the list.")});
  // Linux folders are case-sensitive: another case is another folder.
  cases.push_back({"add other case", SettingsOp::AddFolder{"/media/films"},
                   std::vector<core::LibraryFolder>{
                       {"/media/Films", true}, {"/media/tv", false}, {"/media/films", true}}});
  cases.push_back({"remove with slash", SettingsOp::RemoveFolder{"/media/tv//"},
                   std::vector<core::LibraryFolder>{{"/media/Films", true}}});
  cases.push_back({"remove unlisted", SettingsOp::RemoveFolder{"/elsewhere"}, std::monostate{}});
  cases.push_back({"enable", SettingsOp::SetFolderEnabled{"/media/tv", true},
                   std::vector<core::LibraryFolder>{{"/media/Films", true}, {"/media/tv", true}}});
  cases.push_back(
      {"enable enabled", SettingsOp::SetFolderEnabled{"/media/Films", true}, std::monostate{}});
  cases.push_back(
      {"toggle unlisted", SettingsOp::SetFolderEnabled{"/nowhere", false}, std::monostate{}});
  for (auto& c : cases) {
    SettingsOp op{std::move(c.op)};
    const auto out = SettingsOp::resolve(op, current);
    if (std::holds_alternative<std::monostate>(c.want)) {
      EXPECT_TRUE(std::holds_alternative<SettingsOp::NoChange>(out)) << c.name;
    } else if (const auto* text = std::get_if<std::string>(&c.want)) {
      const auto* refused = std::get_if<SettingsOp::Refused>(&out);
      ASSERT_TRUE(refused) << c.name;
      EXPECT_EQ(refused->text, *text);
    } else {
      const auto* next = std::get_if<core::Settings>(&out);
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->folders, std::get<std::vector<core::LibraryFolder>>(c.want)) << c.name;
    }
  }
}

TEST(SettingsOp, ReplaceKeepsTheFolderListAndRemoteAccessTurnsOnOnce) {
  const auto current = with_folders({{"/a", true}});
  auto replacement = std::make_unique<core::Settings>(with_folders({{"/other", false}}));
  // The port must come through and the replacement's folder list must not: the folders stay those
  // of the current record.
  replacement->network.port = 48000;
  const auto out =
      SettingsOp::resolve(SettingsOp{SettingsOp::Replace{std::move(replacement)}}, current);
  const auto* next = std::get_if<core::Settings>(&out);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->network.port, 48000);
  EXPECT_EQ(next->folders, current.folders);
  // The same record as now is still a change (it is applied and saved).
  EXPECT_TRUE(std::holds_alternative<core::Settings>(SettingsOp::resolve(
      SettingsOp{SettingsOp::Replace{std::make_unique<core::Settings>(current)}}, current)));

  const auto on = SettingsOp::resolve(SettingsOp{SettingsOp::EnableRemoteAccess{}}, current);
  ASSERT_TRUE(std::holds_alternative<core::Settings>(on));
  EXPECT_TRUE(std::get<core::Settings>(on).network.remote_access);
  // Resolved against the record that the first call gave, where remote access is already on.
  EXPECT_TRUE(std::holds_alternative<SettingsOp::NoChange>(SettingsOp::resolve(
      SettingsOp{SettingsOp::EnableRemoteAccess{}}, std::get<core::Settings>(on))));
}

TEST(SettingsChannel, DeliversInOrderAndEndsWhenTheSenderGoes) {
  auto [tx, rx] = make_settings_channel();
  ASSERT_TRUE(tx.send(SettingsOp{SettingsOp::AddFolder{"/a"}}));
  ASSERT_TRUE(tx.send(SettingsOp{SettingsOp::RemoveFolder{"/b"}}));
  // The receiver is taken by reference and outlives the coroutine, as `rx` lives until the end of
  // the test. The lambda captures nothing, so the coroutine holds no pointer into a lambda that
  // might be gone.
  auto drain = [](SettingsReceiver& r) -> boost::asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> seen;
    while (auto op = co_await r.recv()) seen.push_back(op->value.index());
    co_return seen;
  };
  boost::asio::io_context io;
  std::optional<std::vector<std::size_t>> seen;
  // An exception would arrive here with an empty vector, so it would show as a failed comparison
  // below.
  boost::asio::co_spawn(
      io, drain(rx), [&](std::exception_ptr, std::vector<std::size_t> v) { seen = std::move(v); });
  io.run_one();  // takes both and waits for more
  EXPECT_FALSE(seen);
  ASSERT_TRUE(tx.send(SettingsOp{SettingsOp::EnableRemoteAccess{}}));
  { SettingsSender gone = std::move(tx); }
  // The sender is gone by now, but its last operation is still delivered before `recv` gives an
  // empty result and the loop ends.
  io.run();
  ASSERT_TRUE(seen);
  // The numbers are positions of the alternatives in `SettingsOp::Value`, so reordering that
  // variant changes them.
  EXPECT_EQ(*seen, (std::vector<std::size_t>{1, 2, 4}));
}

class FakeEnv final : public core::EnvironmentSource {
 public:
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> var(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> account_home() const override { return std::nullopt; }
};

// The sources are asked in the order `COMPUTERNAME`, `HOSTNAME`, program. A value that is blank or
// not valid UTF-8 passes the turn to the next. A variable is returned as it stands, so `Desk `
// keeps its space, while the program's output is trimmed: `  box\n` gives `box`.
TEST(MachineName, EnvironmentFirstThenTheHostnameProgram) {
  struct Case {
    std::optional<std::string> computername, hostname, program;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Desk ", "other", "prog", "Desk "},
      {"  ", "studio", "prog", "studio"},
      {std::nullopt, " \t", "  box\n", "box"},
      {std::string("bad\xff"), std::nullopt, "box", "box"},
      {std::nullopt, std::nullopt, " \n", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    if (c.computername) env.vars["COMPUTERNAME"] = *c.computername;
    if (c.hostname) env.vars["HOSTNAME"] = *c.hostname;
    EXPECT_EQ(machine_name(env, [&] { return c.program; }), c.want);
  }
  // The real program answers on this machine.
  const auto real = run_hostname_program();
  ASSERT_TRUE(real);
  // With an empty environment the name can come only from the program.
  EXPECT_FALSE(machine_name(FakeEnv{}, run_hostname_program).value_or("").empty());
}

TEST(HostShared, StateMovesOnceBusyFlagsAreSingleFlightAndWakesNeedAVisibleWindow) {
  int repaints = 0;
  HostShared shared(core::AppPaths::below_home("/h"), std::make_shared<core::Settings>(),
                    [&] { ++repaints; });
  EXPECT_EQ(shared.state().kind, BackendState::Kind::Starting);
  EXPECT_EQ(shared.last_status().state.kind, server::ServerState::Kind::Starting);
  shared.set_failed("the backend failed");
  EXPECT_EQ(repaints, 1);
  // The first outcome stands: after a failure this neither changes the state nor asks for a
  // repaint.
  shared.set_running(nullptr);
  EXPECT_EQ(shared.state().kind, BackendState::Kind::Failed);
  EXPECT_EQ(shared.state().failure, "the backend failed");
  EXPECT_EQ(repaints, 1);

  // Each kind has its own flag, so a running benchmark blocks a second one but not a self-test,
  // and `release` opens it again.
  EXPECT_TRUE(shared.try_take(HostShared::Busy::Benchmark));
  EXPECT_FALSE(shared.try_take(HostShared::Busy::Benchmark));
  EXPECT_TRUE(shared.try_take(HostShared::Busy::SelfTest));
  shared.release(HostShared::Busy::Benchmark);
  EXPECT_TRUE(shared.try_take(HostShared::Busy::Benchmark));

  shared.set_window_visible(false);
  shared.wake();
  EXPECT_EQ(repaints, 1);
  shared.set_window_visible(true);
  shared.wake();
  // One repaint more, not two: the wake made while hidden isn't made up for.
  EXPECT_EQ(repaints, 2);

  shared.hand_over({"pairing", "code"});
  // Taking also empties the store, so an item is handed out once.
  EXPECT_EQ(shared.take_handover().size(), 1U);
  EXPECT_TRUE(shared.take_handover().empty());
  // True goes to the first caller alone, so later calls can tell that shutdown has already begun.
  EXPECT_TRUE(shared.begin_shutdown());
  EXPECT_FALSE(shared.begin_shutdown());
}

}  // namespace
}  // namespace keel::gui
