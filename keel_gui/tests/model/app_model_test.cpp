/*
 * Checks how the window's model turns backend snapshots into what the pages show. A test usually
 * takes a snapshot from base(), changes the blocks it cares about and hands it to AppModel::apply.
 * It then reads the blocks taken over, or values derived from them: status line, notices, page
 * marks and library rows. State that belongs to the window, such as the open page, has to survive
 * an apply. Some tests apply several snapshots in a row, because row rebuilding and port changes
 * depend on what the model saw before.
 */
#include "keel/gui/model/app_model.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/library_fixture.hpp"

namespace {

namespace dto = keel::core::dto;
namespace diag = keel::server::diagnostics;
using keel::gui::BackendSnapshot;
using keel::gui::Notice;
using keel::gui::NoticeKind;
using keel::gui::Panel;
using keel::gui::SourceStatus;
using keel::gui::model::AppModel;
using keel::gui::model::JellyfinServerView;
using keel::gui::model::JellyfinView;
using keel::gui::model::kPanels;
using keel::gui::model::PlexView;
using keel::gui::model::Tone;
using keel::gui::model::testing::item;
using keel::gui::model::testing::item_id;
using keel::gui::model::testing::snapshot;
using Kind = keel::server::ServerState::Kind;
using Json = keel::core::json::Value;

keel::server::platform::ScreenEntry living_room(std::int64_t at_ms) {
  keel::server::platform::ScreenEntry e;
  e.id = "living-room";
  e.name = "Living room";
  e.state = keel::server::platform::ScreenState::Playing;
  e.at_ms = at_ms;
  return e;
}

/// A snapshot as a running host gives it: an empty library, default settings, at `at_ms`.
BackendSnapshot base(std::int64_t at_ms = 1'000) {
  BackendSnapshot s;
  s.server.state = keel::server::ServerState{Kind::Running, {}};
  // The revision is 1 in each base snapshot. A test that wants its own list replaces this one
  // under another revision, because the model compares revisions, not contents, to decide whether
  // to rebuild.
  s.library = snapshot(1, {});
  s.settings = std::make_shared<const keel::core::Settings>();
  s.taken_ms = at_ms;
  return s;
}

keel::transport::ClientEntry client(const char* ip, double goodput = 0.0) {
  keel::transport::ClientEntry c;
  // make_address throws on text that is not an address, so ip has to be a valid literal.
  c.address = boost::asio::ip::make_address(ip);
  keel::transport::ConnectionEntry conn;
  // The speed belongs to a connection, not to the client, so the entry gets one connection to
  // carry it.
  conn.goodput_bps = goodput;
  c.connections.push_back(conn);
  return c;
}

keel::jobs::tools::LocatedTools tools(bool ffmpeg, bool ffprobe) {
  // A tool counts as found once its path is set; the one left out keeps its default and stands for
  // a failed search.
  keel::jobs::tools::LocatedTools t;
  if (ffmpeg) t.ffmpeg.path = "/usr/bin/ffmpeg";
  if (ffprobe) t.ffprobe.path = "/usr/bin/ffprobe";
  return t;
}

// The jobs are identical on purpose: the tests using them look at how many there are, not at which
// title they belong to.
keel::core::library::JobView job() {
  return keel::core::library::JobView{.part_id = keel::gui::model::testing::part_id(1),
                                      .item_id = item_id(1)};
}

// Gives a model that has seen exactly one snapshot, for tests where earlier state must not play a
// part.
AppModel applied(BackendSnapshot s) {
  AppModel m;
  m.apply(std::move(s));
  return m;
}

TEST(AppModel, StartsEmpty) {
  const AppModel m;
  EXPECT_EQ(m.server.state.kind, Kind::Stopped);
  EXPECT_FALSE(m.server.address);
  EXPECT_TRUE(m.library.rows().empty());
  EXPECT_TRUE(m.connections.empty());
  EXPECT_TRUE(m.all_notices().empty());
  EXPECT_FALSE(m.tools);
  // Saved and edited settings start out equal, which is what keeps the Settings page unmarked
  // before the first snapshot.
  EXPECT_EQ(m.settings.saved, keel::core::Settings{});
  EXPECT_EQ(m.settings.edited, keel::core::Settings{});
  EXPECT_EQ(m.throughput.size(), 0u);
  EXPECT_FALSE(m.plex);
  EXPECT_FALSE(m.jellyfin);
  EXPECT_EQ(m.update.running_version, "1.0.5");
  EXPECT_FALSE(m.last_port);
  EXPECT_EQ(m.page, Panel::Library);
  // The bytes C2 B7 are the middle dot in UTF-8. With no address there is no port piece at all,
  // rather than an empty one.
  EXPECT_EQ(m.status_line(), "Stopped  \xC2\xB7  0 clients  \xC2\xB7  0 titles");
  for (Panel p : kPanels) EXPECT_FALSE(m.attention(p)) << keel::gui::model::panel_label(p);
}

TEST(AppModel, PanelLabelsInOrder) {
  std::vector<std::string> labels;
  for (Panel p : kPanels) labels.emplace_back(keel::gui::model::panel_label(p));
  // The order is part of the check: the labels are compared as a list in the order of kPanels.
  EXPECT_EQ(labels, (std::vector<std::string>{"Library", "Sources", "Screens", "Enhancement",
                                              "Network", "Settings", "Diagnostics"}));
}

TEST(AppModel, StatusLine) {
  const std::string dot = "  \xC2\xB7  ";
  const struct {
    keel::server::ServerState state;
    // An empty port leaves the address unset and drops the port piece. Zero is a value like any
    // other and gives "Port 0".
    std::optional<std::uint16_t> port;
    std::size_t clients;
    std::size_t titles;
    // The jobs piece appears as soon as running or queued is above zero and then shows both
    // numbers: 2 running with an empty queue reads "2 running, 0 queued".
    std::size_t running;
    std::uint32_t queued;
    bool paused;
    // A count of one takes the singular, as in "1 client" and "1 title"; zero takes the plural.
    std::string want;
  } cases[] = {
      {{Kind::Stopped, {}},
       {},
       0,
       0,
       0,
       0,
       false,
       "Stopped" + dot + "0 clients" + dot + "0 titles"},
      {{Kind::Starting, {}},
       {},
       1,
       1,
       0,
       0,
       false,
       "Starting..." + dot + "1 client" + dot + "1 title"},
      {{Kind::Running, {}},
       47800,
       2,
       3,
       1,
       4,
       false,
       "Running" + dot + "Port 47800" + dot + "2 clients" + dot + "3 titles" + dot +
           "1 running, 4 queued"},
      {{Kind::Stopping, {}},
       0,
       0,
       0,
       0,
       3,
       true,
       "Stopping..." + dot + "Port 0" + dot + "0 clients" + dot + "0 titles" + dot +
           "0 running, 3 queued (paused)"},
      {keel::server::ServerState::failed("port in use"),
       {},
       0,
       0,
       2,
       0,
       false,
       "Failed: port in use" + dot + "0 clients" + dot + "0 titles" + dot + "2 running, 0 queued"},
      // Paused with nothing to do: no jobs piece.
      {{Kind::Running, {}}, {}, 0, 0, 0, 0, true, "Running" + dot + "0 clients" + dot + "0 titles"},
  };
  for (const auto& c : cases) {
    auto s = base();
    s.server.state = c.state;
    if (c.port) s.server.address = {boost::asio::ip::make_address("127.0.0.1"), *c.port};
    for (std::size_t i = 0; i < c.clients; ++i) {
      s.connections.push_back(client(("10.0.0." + std::to_string(i + 1)).c_str()));
    }
    std::vector<dto::ItemRecord> items;
    for (std::size_t i = 0; i < c.titles; ++i)
      items.push_back(item(i + 1, "T" + std::to_string(i)));
    s.library = snapshot(2, std::move(items));
    s.jobs.running.assign(c.running, job());
    // The snapshot carries a list of waiting jobs and, separately, their total. The list is cut at
    // 50 here, but no case queues more than 4, so the two agree.
    s.jobs.queued.assign(std::min<std::size_t>(c.queued, 50), job());
    s.jobs.queued_total = c.queued;
    s.jobs.paused = c.paused;
    EXPECT_EQ(applied(std::move(s)).status_line(), c.want);
  }
}

TEST(AppModel, NoticesWithStandingProblems) {
  // The folder warnings below share this ending, so a change to the wording is made once here.
  const std::string kept =
      ". Its titles stay in the library and refresh when the folder is reachable again.";
  const std::string no_ffprobe =
      "ffprobe was not found, so no file can be read and every title will show an error. "
      "Reinstall Vorelan Server: ffmpeg comes with it.";
  const std::string no_ffmpeg =
      "ffmpeg was not found: converting and thumbnails are unavailable. Reinstall Vorelan "
      "Server: ffmpeg comes with it.";

  // Sets every kind of standing problem at once to fix the order: the host's own notices first,
  // then the failed start, the save error, the unreadable folders in their given order, and the
  // tool notice last.
  auto s = base();
  s.notices = {{"Rescan started.", NoticeKind::Info}};
  s.server.state = keel::server::ServerState::failed("address in use");
  s.server.library_save_error = "disk full";
  // A folder without an error text is readable and must yield no notice, so three folders give two
  // warnings.
  s.server.folders = {
      {"/media/a", "permission denied"}, {"/media/ok", std::nullopt}, {"/media/b", "not found"}};
  // With both tools missing, the ffprobe error is shown and the ffmpeg warning is left out; both
  // ask for the same reinstall.
  s.diagnostics.tools = tools(false, false);
  EXPECT_EQ(applied(std::move(s)).all_notices(),
            (std::vector<Notice>{
                {"Rescan started.", NoticeKind::Info},
                {"The server could not start: address in use", NoticeKind::Error},
                {"The library state could not be saved (disk full). What the app learned since the "
                 "last good save is lost if it closes now.",
                 NoticeKind::Error},
                {"/media/a cannot be read: permission denied" + kept, NoticeKind::Warning},
                {"/media/b cannot be read: not found" + kept, NoticeKind::Warning},
                {no_ffprobe, NoticeKind::Error},
            }));

  // The tool notices: none before the search, at most one after it.
  const struct {
    // An empty optional means that the search has not reported yet, which is different from a
    // report in which both paths are empty.
    std::optional<keel::jobs::tools::LocatedTools> tools;
    std::vector<Notice> want;
  } cases[] = {
      {std::nullopt, {}},
      {tools(true, true), {}},
      {tools(false, true), {{no_ffmpeg, NoticeKind::Warning}}},
      {tools(true, false), {{no_ffprobe, NoticeKind::Error}}},
      {tools(false, false), {{no_ffprobe, NoticeKind::Error}}},
  };
  for (const auto& c : cases) {
    auto t = base();
    t.diagnostics.tools = c.tools;
    EXPECT_EQ(applied(std::move(t)).all_notices(), c.want);
  }
}

// Serves both Plex and Jellyfin, since the two share the SourceStatus type. The code is the host's
// own copy, kept apart from the one inside the record.
SourceStatus plex_status(Json view, std::optional<std::string> code = std::nullopt) {
  return SourceStatus{std::move(view), std::move(code)};
}

TEST(AppModel, SourcesRecordsRead) {
  const Json plex_linked = Json::parse(R"({"linked":true,"linking":null,"account":"ana",
      "server":{"machine_id":"m1","name":"Den","version":"1.4","reachable":true},
      "servers":[],"message":null})");
  const Json plex_pin = Json::parse(R"({"linked":false,"linking":{"code":"AB12",
      "url":"https://plex.tv/link","expires_sec":800},"account":null,"server":null,
      "servers":[],"message":"Enter the code."})");
  // The expected values stand in this order: link code, server name, whether it is reachable,
  // message, whether an account is linked, and the record itself.
  EXPECT_EQ(PlexView::from_status(plex_status(plex_linked)),
            (PlexView{std::nullopt, "Den", true, std::nullopt, true, plex_linked}));
  EXPECT_EQ(PlexView::from_status(plex_status(plex_pin)),
            (PlexView{"AB12", std::nullopt, false, "Enter the code.", false, plex_pin}));
  // The host's copy of the code wins; a server without a name shows its identifier; an
  // account without a chosen server is linked.
  const Json plex_odd = Json::parse(R"({"linked":false,"account":"ana",
      "server":{"machine_id":"m2","name":"","reachable":"yes"}})");
  // The text "yes" is not a boolean, so the server counts as unreachable. The account alone makes
  // the view linked although the record says false, and the absent linking and message fields read
  // as none.
  EXPECT_EQ(PlexView::from_status(plex_status(plex_odd, "ZZ99")),
            (PlexView{"ZZ99", "m2", false, std::nullopt, true, plex_odd}));
  // Not an object at all: nothing linked, nothing pending.
  EXPECT_EQ(PlexView::from_status(plex_status(Json())), (PlexView{}));

  const Json jf_linked = Json::parse(R"({"linked":true,"account":"bo",
      "server":{"name":"Attic","address":"http://10.0.0.9:8096","version":"10.9",
      "reachable":false},"linking":null,"message":"The server did not answer."})");
  // The address appears twice: first as the view's own, then inside the server view together with
  // name, version and reachability.
  EXPECT_EQ(JellyfinView::from_status(plex_status(jf_linked)),
            (JellyfinView{"http://10.0.0.9:8096",
                          JellyfinServerView{"Attic", "http://10.0.0.9:8096", "10.9", false},
                          std::nullopt, "The server did not answer.", true, jf_linked}));
  // No server is chosen yet, so the view's address has to come from the pending sign-in.
  const Json jf_qc = Json::parse(R"({"linked":false,"account":null,"server":null,
      "linking":{"code":"123456","address":"http://10.0.0.9:8096","expires_sec":300},
      "message":null})");
  EXPECT_EQ(
      JellyfinView::from_status(plex_status(jf_qc)),
      (JellyfinView{"http://10.0.0.9:8096", std::nullopt, "123456", std::nullopt, false, jf_qc}));
}

TEST(AppModel, Attention) {
  const Json plex_pin = Json::parse(R"({"linked":false,"linking":{"code":"AB12"}})");
  // An account without a server counts as linked but unusable, so the page gets a warning and not
  // the milder mark of a pending code.
  const Json plex_no_server = Json::parse(R"({"linked":false,"account":"ana","server":null})");
  const Json plex_down =
      Json::parse(R"({"linked":true,"account":"ana","server":{"name":"Den","reachable":false}})");
  const Json plex_up =
      Json::parse(R"({"linked":true,"account":"ana","server":{"name":"Den","reachable":true}})");
  const Json jf_qc = Json::parse(R"({"linked":false,"linking":{"code":"123456"}})");
  const Json jf_down = Json::parse(R"({"linked":true,"server":{"name":"A","reachable":false}})");
  const Json jf_no_server = Json::parse(R"({"linked":true,"server":null})");
  const Json jf_up = Json::parse(R"({"linked":true,"server":{"name":"A","reachable":true}})");
  using V = diag::FirewallVerdict;
  // The first verdict is for the server's port rule and the second for mDNS. One bad verdict is
  // enough for a mark, whichever side it is on, while Unreadable raises none.
  auto report = [](V::Kind server, V::Kind mdns) {
    return diag::FirewallReport{{server, {}}, {mdns, {}}, diag::NetworkCategory::Private};
  };
  keel::gui::selftest::SelfTestReport failed_check{
      {keel::gui::selftest::Check::pass("a", ""), keel::gui::selftest::Check::fail("b", "")}};
  // A skipped check is not a failure, so this report has to leave the page unmarked.
  keel::gui::selftest::SelfTestReport good_checks{
      {keel::gui::selftest::Check::pass("a", ""), keel::gui::selftest::Check::skipped("b", "")}};

  const struct {
    const char* name;
    // Changes the snapshot before it is applied. Either function may be left empty, and the loop
    // tests for that before calling.
    std::function<void(BackendSnapshot&)> edit;
    // Changes the model after the apply, for state that does not come from the snapshot in that
    // case: edited settings and a self-test result set directly.
    std::function<void(AppModel&)> after;
    Panel panel;
    // An empty value means no mark. When several problems meet on a page, the more serious tone
    // wins: a folder warning over the info of a pending code, a failed check's error over the
    // warning for failed jobs.
    std::optional<Tone> want;
  } cases[] = {
      {"folder problem",
       [](auto& s) {
         s.server.folders = {{"/m", "gone"}};
       },
       {},
       Panel::Sources,
       Tone::Warning},
      {"folder problem beats a pending code",
       [&](auto& s) {
         s.server.folders = {{"/m", "gone"}};
         // Taken alone this code would give Info, as the next row shows, so the expected warning
         // proves that the folder is weighed first.
         s.sources.plex = plex_status(plex_pin);
       },
       {},
       Panel::Sources,
       Tone::Warning},
      {"plex code",
       [&](auto& s) { s.sources.plex = plex_status(plex_pin); },
       {},
       Panel::Sources,
       Tone::Info},
      {"plex code from the host",
       [&](auto& s) { s.sources.plex = plex_status(Json(), "XY"); },
       {},
       Panel::Sources,
       Tone::Info},
      {"plex without server",
       [&](auto& s) { s.sources.plex = plex_status(plex_no_server); },
       {},
       Panel::Sources,
       Tone::Warning},
      {"plex server down",
       [&](auto& s) { s.sources.plex = plex_status(plex_down); },
       {},
       Panel::Sources,
       Tone::Warning},
      {"plex fine",
       [&](auto& s) { s.sources.plex = plex_status(plex_up); },
       {},
       Panel::Sources,
       std::nullopt},
      {"jellyfin code",
       [&](auto& s) { s.sources.jellyfin = plex_status(jf_qc); },
       {},
       Panel::Sources,
       Tone::Info},
      {"jellyfin down",
       [&](auto& s) { s.sources.jellyfin = plex_status(jf_down); },
       {},
       Panel::Sources,
       Tone::Warning},
      {"jellyfin without server",
       [&](auto& s) { s.sources.jellyfin = plex_status(jf_no_server); },
       {},
       Panel::Sources,
       Tone::Warning},
      {"jellyfin fine",
       [&](auto& s) { s.sources.jellyfin = plex_status(jf_up); },
       {},
       Panel::Sources,
       std::nullopt},
      {"listener problem",
       [](auto& s) { s.server.listener_problems = {"mDNS failed"}; },
       {},
       Panel::Network,
       Tone::Warning},
      {"firewall allowed",
       [&](auto& s) { s.diagnostics.firewall = report(V::Kind::Allowed, V::Kind::Unreadable); },
       {},
       Panel::Network,
       std::nullopt},
      {"firewall other profiles",
       [&](auto& s) { s.diagnostics.firewall = report(V::Kind::OtherProfiles, V::Kind::Allowed); },
       {},
       Panel::Network,
       Tone::Warning},
      {"firewall no rule",
       [&](auto& s) { s.diagnostics.firewall = report(V::Kind::Allowed, V::Kind::NoRule); },
       {},
       Panel::Network,
       Tone::Warning},
      {"firewall blocked",
       [&](auto& s) { s.diagnostics.firewall = report(V::Kind::Blocked, V::Kind::Allowed); },
       {},
       Panel::Network,
       Tone::Warning},
      {"unsaved settings",
       {},
       [](AppModel& m) { m.settings.edited.network.port = 1; },
       Panel::Settings,
       Tone::Info},
      {"tools missing",
       [](auto& s) { s.diagnostics.tools = tools(false, true); },
       {},
       Panel::Diagnostics,
       Tone::Error},
      {"tools found",
       [](auto& s) { s.diagnostics.tools = tools(true, true); },
       {},
       Panel::Diagnostics,
       std::nullopt},
      {"failed check",
       {},
       [&](AppModel& m) { m.self_test = failed_check; },
       Panel::Diagnostics,
       Tone::Error},
      {"checks fine",
       {},
       [&](AppModel& m) { m.self_test = good_checks; },
       Panel::Diagnostics,
       std::nullopt},
      {"failed jobs",
       [](auto& s) { s.jobs.failures = {job()}; },
       {},
       Panel::Diagnostics,
       Tone::Warning},
      {"failed check beats failed jobs", [](auto& s) { s.jobs.failures = {job()}; },
       [&](AppModel& m) { m.self_test = failed_check; }, Panel::Diagnostics, Tone::Error},
      // Pages without marks stay unmarked whatever is wrong.
      {"library never",
       [](auto& s) { s.diagnostics.tools = tools(false, false); },
       {},
       Panel::Library,
       std::nullopt},
      {"screens never",
       [](auto& s) {
         // The same folder problem marks Sources in the first row, so the result here shows that
         // the mark stays on its own page.
         s.server.folders = {{"/m", "gone"}};
       },
       {},
       Panel::Screens,
       std::nullopt},
      {"enhancement never",
       [](auto& s) { s.server.listener_problems = {"x"}; },
       {},
       Panel::Enhancement,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = base();
    // Calling an empty std::function throws, hence the test before the call here and again below.
    if (c.edit) c.edit(s);
    auto m = applied(std::move(s));
    if (c.after) c.after(m);
    EXPECT_EQ(m.attention(c.panel), c.want) << c.name;
  }
}

TEST(AppModel, RowsRebuiltForANewRevisionOrMinute) {
  AppModel m;
  // Added at 0; the first snapshot is 30 s later, the third in the next minute.
  auto first = base(30'000);
  // Rows depend on the revision and on the minute of the snapshot time. 30'000 and 59'999 ms both
  // fall in minute 0, 90'000 and 100'000 ms both in minute 1, so the steps below change one of the
  // two at a time.
  first.library = snapshot(5, {item(1, "Alpha"), item(2, "Beta")});
  m.apply(std::move(first));
  ASSERT_EQ(m.library.rows().size(), 2u);
  EXPECT_EQ(m.library.rows()[0].age_text, "just now");
  EXPECT_EQ(m.library.summary.items, 2u);
  // Selecting a title opens an edit for it, which is why the edit can be used without a check on
  // the next line.
  m.library.select(item_id(1));
  m.library.edit->set_title_text("Alpha (director's cut)");

  // Same revision, same minute: a different list is not looked at.
  auto same = base(59'999);
  // A host would not send another list under the same revision. Gamma is there to give away a
  // rebuild that should not have happened.
  same.library = snapshot(5, {item(3, "Gamma")});
  m.apply(std::move(same));
  ASSERT_EQ(m.library.rows().size(), 2u);
  EXPECT_EQ(m.library.rows()[0].title, "Alpha");
  EXPECT_EQ(m.library.selected, item_id(1));
  ASSERT_TRUE(m.library.edit);
  EXPECT_TRUE(m.library.edit->is_dirty());
  EXPECT_EQ(m.library.edit->title_text, "Alpha (director's cut)");

  // The next minute rebuilds the ages without a library change; the edit survives.
  auto next_minute = base(90'000);
  // The title being edited is still in the list, so the rebuild keeps both the selection and the
  // typed text.
  next_minute.library = snapshot(5, {item(1, "Alpha"), item(2, "Beta")});
  m.apply(std::move(next_minute));
  ASSERT_EQ(m.library.rows().size(), 2u);
  EXPECT_EQ(m.library.rows()[0].age_text, "1 min ago");
  EXPECT_TRUE(m.library.edit->is_dirty());

  // A new revision in the same minute rebuilds: the selected title is gone.
  auto changed = base(100'000);
  changed.library = snapshot(6, {item(2, "Beta")});
  m.apply(std::move(changed));
  ASSERT_EQ(m.library.rows().size(), 1u);
  EXPECT_EQ(m.library.rows()[0].title, "Beta");
  EXPECT_EQ(m.library.summary.items, 1u);
  // Here the unsaved text goes as well: an edit cannot outlive the title it belongs to.
  EXPECT_FALSE(m.library.selected);
  EXPECT_FALSE(m.library.edit);
}

TEST(AppModel, PortChangeSeenOnce) {
  AppModel m;
  auto with_port = [](std::uint16_t port) {
    auto s = base();
    // Built as a mutable object so that the port can be set; the snapshot then holds it as shared
    // and const.
    auto settings = std::make_shared<keel::core::Settings>();
    settings->network.port = port;
    s.settings = std::move(settings);
    return s;
  };
  m.apply(with_port(47800));
  // The first snapshot has no earlier port to compare with, so it records 47800 without reporting
  // a change.
  EXPECT_FALSE(m.port_changed);
  EXPECT_EQ(m.last_port, 47800);
  m.apply(with_port(47800));
  EXPECT_FALSE(m.port_changed);
  m.apply(with_port(48000));
  EXPECT_TRUE(m.port_changed);
  EXPECT_EQ(m.last_port, 48000);
  m.port_changed = false;  // as the window does after sending RunDiagnostics
  m.apply(with_port(48000));
  // The new port was already remembered when the change was reported, so the same value does not
  // raise the flag again after the window cleared it.
  EXPECT_FALSE(m.port_changed);
  EXPECT_EQ(m.settings.saved.network.port, 48000);
}

TEST(AppModel, BlocksTakenOverFromEachSnapshot) {
  AppModel m;
  // The page and the restart request are set before the apply, so that the checks further down can
  // show they were not overwritten.
  m.page = Panel::Network;
  m.update.restart_requested = true;
  auto s = base(5'000);
  s.connections = {client("192.168.1.20", 2e6)};
  s.notices = {{"Hello", NoticeKind::Warning}};
  s.gpu = "Apple M2 Pro";
  // Busy flags are an array indexed by the enum. One is set here, and the check that benchmark
  // stays false shows that the slots are not mixed up.
  s.busy[static_cast<std::size_t>(keel::gui::HostShared::Busy::SelfTest)] = true;
  s.handover = {{"invite", "abc"}};
  s.force_packaged = true;
  s.cache = keel::jobs::cache::CacheUsage{.limit = 100, .total_bytes = 40};
  // The record has no linked field; a pending code alone is enough for the model to hold a Plex
  // view.
  s.sources.plex = plex_status(Json::parse(R"({"linking":{"code":"AB12"}})"));
  s.screens = {living_room(4'000)};
  // The report ran at 4'000 ms, a second before the snapshot was taken, so the check on ran_at_ms
  // can tell the two times apart.
  s.diagnostics.self_test = keel::gui::selftest::SelfTestReport{
      {keel::gui::selftest::Check::fail("Server", "stopped")}, 4'000};
  s.diagnostics.benchmark = keel::gui::bench::GpuBenchmark{};
  s.diagnostics.benchmark->gpu = "Test GPU";
  m.apply(std::move(s));
  EXPECT_EQ(m.now_ms, 5'000);
  ASSERT_EQ(m.connections.size(), 1u);
  // One apply adds one sample for a connected client, filed under its address.
  EXPECT_EQ(m.throughput.samples(boost::asio::ip::make_address("192.168.1.20")).size(), 1u);
  EXPECT_EQ(m.notices, (std::vector<Notice>{{"Hello", NoticeKind::Warning}}));
  EXPECT_EQ(m.enhancer, "Apple M2 Pro");
  EXPECT_TRUE(m.activity.self_test);
  EXPECT_FALSE(m.activity.benchmark);
  EXPECT_EQ(m.host.handover.size(), 1u);
  EXPECT_TRUE(m.host.force_packaged);
  ASSERT_TRUE(m.cache);
  EXPECT_EQ(m.cache->total_bytes, 40u);
  ASSERT_TRUE(m.plex);
  EXPECT_EQ(m.plex->link_code, "AB12");
  EXPECT_EQ(m.screens.size(), 1u);
  ASSERT_TRUE(m.self_test);
  EXPECT_EQ(m.self_test->ran_at_ms, 4'000);
  ASSERT_TRUE(m.benchmark);
  EXPECT_EQ(m.benchmark->gpu, "Test GPU");
  // What the window owns stays.
  EXPECT_EQ(m.page, Panel::Network);
  EXPECT_TRUE(m.update.restart_requested);

  // The next snapshot replaces everything it carries, with empty blocks too.
  m.apply(base(6'000));
  EXPECT_TRUE(m.connections.empty());
  EXPECT_TRUE(m.notices.empty());
  // An empty block has to clear the old value. Keeping it would go on showing a GPU, cache or link
  // that the host no longer reports.
  EXPECT_FALSE(m.enhancer);
  EXPECT_FALSE(m.activity.self_test);
  EXPECT_TRUE(m.host.handover.empty());
  EXPECT_FALSE(m.cache);
  EXPECT_FALSE(m.plex);
  EXPECT_TRUE(m.screens.empty());
  // A snapshot without a report (the host keeps its last one) leaves the shown one.
  EXPECT_TRUE(m.self_test);
  // The benchmark follows the same rule as the self-test: its absence from a snapshot means
  // nothing new, not that the result is gone.
  EXPECT_TRUE(m.benchmark);
  // The client's sample is kept for the graph's minute.
  EXPECT_EQ(m.throughput.size(), 1u);
}

}  // namespace
