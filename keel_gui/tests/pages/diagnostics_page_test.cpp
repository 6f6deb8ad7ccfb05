#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/pages/diagnostics.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "model/library_fixture.hpp"
#include "pages/page_queries.hpp"

namespace keel::gui::panels {
namespace {

using namespace panels::testing;
using core::library::JobKind;
using core::library::JobView;
using core::library::JobViewState;
using gui::testing::PageHarness;
using namespace std::chrono_literals;

// Jobs made here share one part id and one item id, so the tests tell rows apart by file name.
JobView job(JobKind kind, std::string file, JobViewState state, float progress = 0.0F,
            std::optional<std::string> error = std::nullopt) {
  JobView j{.part_id = model::testing::part_id(1), .item_id = model::testing::item_id(1)};
  j.kind = kind;
  j.file_name = std::move(file);
  j.state = state;
  j.progress = progress;
  j.error = std::move(error);
  return j;
}

// Commands pile up over all frames of a test and are not cleared, so the counts below are totals
// since the test began.
class DiagnosticsPage : public ::testing::Test {
 protected:
  DiagnosticsPage() {
    PageHarness::Options o;
    // The height leaves room for all the cards at once, so a button far down the page can be found
    // and clicked without scrolling.
    o.size = {1180.0f, 3000.0f};
    h_ = std::make_unique<PageHarness>(o);
  }
  // The closure keeps a pointer to the fixture and hands the page the live model, so a change made
  // between two frames shows in the next one.
  PageHarness::Draw draw() {
    return [this](Ui& ui) {
      for (auto& c : diagnostics_page(ui, model_)) commands_.push_back(std::move(c));
    };
  }
  // Gives back a reference, not a copy. A click draws more frames, so read what you need from a
  // log before clicking again.
  const WidgetLog& frame() { return h_->frames(2, draw()); }
  // Draws first so that the button's position fits the current model. False means that no such
  // widget was drawn; a disabled button is still clicked and gives true, so the commands have to
  // show whether the click did anything.
  bool click(std::string_view kind, std::string_view label) {
    frame();
    const auto* w = find_kind(h_->log(), kind, label);
    if (w == nullptr) return false;
    h_->click_at(w->centre(), draw());
    return true;
  }
  // Names alone do not show a command's arguments; tests that care about those use get_if.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : commands_) out.emplace_back(command_name(c));
    return out;
  }

  std::unique_ptr<PageHarness> h_;
  model::AppModel model_;
  std::vector<UiCommand> commands_;
};

TEST_F(DiagnosticsPage, CheckAgainRunsTheDiagnosticsUnlessACheckRuns) {
  ASSERT_TRUE(click("button", "Check again"));
  EXPECT_EQ(names(), (std::vector<std::string>{"RunDiagnostics"}));
  model_.activity.diagnostics_refresh = true;
  const auto& log = frame();
  EXPECT_EQ(find_kind(log, "button", "Check again"), nullptr);
  const auto* checking = find_kind(log, "button", "Checking...");
  ASSERT_NE(checking, nullptr);
  EXPECT_FALSE(checking->enabled);
  // The click lands on the disabled button, and the command count must stay at the 1 from before.
  ASSERT_TRUE(click("button", "Checking..."));
  EXPECT_EQ(commands_.size(), 1u);
}

TEST_F(DiagnosticsPage, CardsInOrderAndProblemsOnlyWhenThereAreSome) {
  const auto& log = frame();
  const std::vector<std::string> titles{"macOS firewall and local network", "Self-test",
                                        "Background jobs", "Cache", "Log"};
  // Compares neighbours only, which is enough to fix the whole order.
  for (std::size_t i = 1; i < titles.size(); ++i) {
    EXPECT_LT(index_of(log, titles[i - 1]), index_of(log, titles[i])) << titles[i];
  }
  EXPECT_EQ(log.find("Problems"), nullptr);

  // A listener problem adds a card between the firewall and the self-test, and its text has the
  // warning colour.
  model_.server.listener_problems = {"Bonjour could not start: the name is taken."};
  const auto& with = frame();
  const auto* problem = with.find("Bonjour could not start: the name is taken.");
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->colour, Rgba{palette(true).warning});
  EXPECT_LT(index_of(with, "macOS firewall and local network"), index_of(with, "Problems"));
  EXPECT_LT(index_of(with, "Problems"), index_of(with, "Self-test"));
}

TEST_F(DiagnosticsPage, FirewallCardKeepsTheMacTextsAndShowsThisPcsFacts) {
  // A loopback address makes the page say that only this PC can connect; the sentence for a LAN
  // address is tested further down.
  model_.server.address =
      boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 47800};
  // Both verdicts fail for the same reason, so the page gives it once and leaves out the Bonjour
  // line.
  model_.firewall =
      server::diagnostics::FirewallReport{server::diagnostics::FirewallVerdict::unreadable(
                                              std::string(server::diagnostics::kWindowsOnly)),
                                          server::diagnostics::FirewallVerdict::unreadable(
                                              std::string(server::diagnostics::kWindowsOnly)),
                                          server::diagnostics::NetworkCategory::Undetermined};
  const auto& log = frame();
  EXPECT_NE(log.find("macOS asks per app, not per port. The first time Vorelan Server accepts a "
                     "connection it asks whether to allow incoming connections; that permission "
                     "covers the headset and Bonjour discovery on the local network. If the "
                     "prompt was answered No, or the headset cannot find this server, allow it "
                     "again here."),
            nullptr);
  EXPECT_NE(log.find("Firewall: System Settings > Network > Firewall > Options. Bonjour discovery "
                     "also needs Privacy & Security > Local Network."),
            nullptr);
  EXPECT_NE(log.find("On this PC: the plain HTTP listener takes connections from this PC only, "
                     "at 127.0.0.1:47800."),
            nullptr);
  EXPECT_NE(log.find("Firewall check: the firewall check only works on Windows."), nullptr);
  EXPECT_EQ(log.find("Firewall check for Bonjour: the firewall check only works on Windows."),
            nullptr);
}

// Stand-ins for the desktop's settings programs: each writes its arguments to a file named
// after itself beside it.
class FirewallButtons : public DiagnosticsPage {
 protected:
  // The script writes its arguments to its own path plus .ran. The permissions are needed because
  // a file that cannot be run is not accepted as a program.
  void install(const std::string& name) {
    const auto path = bin_.write_file(name, "#!/bin/sh\necho \"$@\" > \"$0.ran\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string ran(const std::string& name) const {
    return core::testing::slurp(bin_ / (name + ".ran"));
  }
  // Draws new frames on each call, so it reflects the model as it is now.
  bool drawn(std::string_view label) { return find_kind(frame(), "button", label) != nullptr; }

  core::testing::TempDir bin_;
};

TEST_F(FirewallButtons, OpenTheSettingsProgramsFoundOnThePath) {
  install("gufw");
  install("gnome-control-center");
  // The search must get past the first entry, a relative path, and find the programs in the folder
  // after it.
  model_.desktop_settings = tasks::DesktopSettings::find("relative:" + bin_.path().string());
  ASSERT_TRUE(click("button", "Open Firewall Settings"));
  ASSERT_TRUE(click("button", "Open Local Network Settings"));
  // Asserted because the checks below index the first two commands.
  ASSERT_EQ(commands_.size(), 2u);
  // The window opens what the buttons ask for as it opens every address.
  for (const auto& c : commands_) {
    const auto* open = c.get_if<cmd::OpenUrl>();
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(tasks::open_address(open->url, model_.desktop_settings));
  }
  EXPECT_EQ(commands_[0].get_if<cmd::OpenUrl>()->url, kFirewallSettingsUrl);
  EXPECT_EQ(commands_[1].get_if<cmd::OpenUrl>()->url, kLocalNetworkSettingsUrl);
  // The programs run as separate processes, so their files appear some time later and the test has
  // to wait. Started without arguments, echo writes just a newline; the other script receives the
  // word network.
  EXPECT_TRUE(core::testing::eventually([&] { return ran("gufw") == "\n"; })) << ran("gufw");
  EXPECT_TRUE(core::testing::eventually([&] { return ran("gnome-control-center") == "network\n"; }))
      << ran("gnome-control-center");
}

TEST_F(FirewallButtons, OnlyThePanesThisDesktopCanOpenHaveAButton) {
  // Searches the folder again on each call. The model holds the result of one search, so it must
  // be set anew after the folder changes.
  const auto found = [&] { return tasks::DesktopSettings::find(bin_.path().string()); };
  model_.desktop_settings = found();
  EXPECT_FALSE(drawn("Open Firewall Settings"));
  EXPECT_FALSE(drawn("Open Local Network Settings"));
  // Still said, for the Mac and for anyone who finds the settings by hand.
  EXPECT_NE(frame().find("Firewall: System Settings > Network > Firewall > Options. Bonjour "
                         "discovery also needs Privacy & Security > Local Network."),
            nullptr);
  // Without a program for the pane, opening its address reports failure.
  EXPECT_FALSE(tasks::open_address(std::string(kFirewallSettingsUrl), model_.desktop_settings));

  // A file that cannot be run is no program.
  bin_.write_file("nm-connection-editor", "#!/bin/sh\n");
  model_.desktop_settings = found();
  EXPECT_FALSE(drawn("Open Local Network Settings"));

  // Writes the same file again, this time with permission to run, and only the local network
  // button appears.
  install("nm-connection-editor");
  model_.desktop_settings = found();
  EXPECT_FALSE(drawn("Open Firewall Settings"));
  EXPECT_TRUE(drawn("Open Local Network Settings"));
  ASSERT_TRUE(model_.desktop_settings.local_network);
  EXPECT_EQ(model_.desktop_settings.local_network->program, bin_ / "nm-connection-editor");
  EXPECT_TRUE(model_.desktop_settings.local_network->args.empty());
}

TEST(DesktopSettings, EachPaneTakesTheFirstKnownProgramInPathOrder) {
  core::testing::TempDir first;
  core::testing::TempDir second;
  // Both folders hold the same three programs, so the result shows the order of preference among
  // programs as well as among folders.
  for (const auto* dir : {&first, &second}) {
    for (const char* name : {"kcmshell5", "firewall-config", "systemsettings"}) {
      std::filesystem::permissions(dir->write_file(name, "#!/bin/sh\n"),
                                   std::filesystem::perms::owner_all);
    }
  }
  // The double colon leaves an empty entry between the folders; the results must still come from
  // the first one.
  const auto found =
      tasks::DesktopSettings::find(first.path().string() + "::" + second.path().string());
  // The firewall's own settings before the desktop's module; the same program in the first
  // folder that has any.
  EXPECT_EQ(found.firewall, (tasks::SettingsProgram{first / "firewall-config", {}}));
  // This program opens a single module, so the module's name comes along as an argument. It is
  // preferred to systemsettings, which is there too.
  EXPECT_EQ(found.local_network,
            (tasks::SettingsProgram{first / "kcmshell5", {"kcm_networkmanagement"}}));
  // Compares addresses, not values: the lookup returns a pointer into the found object, which must
  // outlive it.
  EXPECT_EQ(found.for_address(kFirewallSettingsUrl), &*found.firewall);
  EXPECT_EQ(found.for_address(kLocalNetworkSettingsUrl), &*found.local_network);
  EXPECT_EQ(found.for_address("https://example.com/"), nullptr);
  EXPECT_EQ(tasks::DesktopSettings::find(""), tasks::DesktopSettings{});
}

TEST(FirewallFacts, EachVerdictHasItsSentence) {
  using server::diagnostics::FirewallReport;
  using server::diagnostics::FirewallVerdict;
  using Kind = FirewallVerdict::Kind;
  // With neither an address nor a report there are two sentences and no Bonjour line.
  EXPECT_EQ(firewall_facts(std::nullopt, std::nullopt),
            (std::vector<std::string>{"On this PC: the plain HTTP listener is not listening.",
                                      "Firewall check: not run yet."}));
  const boost::asio::ip::tcp::endpoint lan{boost::asio::ip::make_address("192.168.1.5"), 47800};
  // The first verdict is for the server's port and the second for Bonjour. They differ here, so
  // each gets its own sentence.
  const FirewallReport report{{Kind::Blocked, {}}, {Kind::Allowed, {}}, {}};
  EXPECT_EQ(firewall_facts(lan, report),
            (std::vector<std::string>{
                "On this PC: the plain HTTP listener is at 192.168.1.5:47800.",
                "Firewall check: a firewall rule blocks the server's port.",
                "Firewall check for Bonjour: the firewall lets Bonjour discovery (UDP 5353) in."}));
}

TEST_F(DiagnosticsPage, SelfTestButtonBadgeAndResults) {
  model_.activity.self_test = true;
  const auto* testing = find_kind(frame(), "button", "Testing...");
  ASSERT_NE(testing, nullptr);
  EXPECT_FALSE(testing->enabled);
  EXPECT_NE(h_->log().find("Asks this Mac's own server a question over the loopback address and "
                           "checks the folders it writes to."),
            nullptr);

  model_.activity.self_test = false;
  selftest::SelfTestReport report;
  // One failed check among passed ones is enough to turn the badge bad.
  report.checks = {selftest::Check::pass("Server answers", "hello in 3 ms"),
                   selftest::Check::fail("Cache folder", "not writable")};
  model_.self_test = report;
  const auto& log = frame();
  // Looked up by the report's own summary, so the test does not depend on its wording.
  const auto* badge = log.find(report.summary());
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->colour, Rgba{palette(true).bad});
  EXPECT_NE(log.find("not writable"), nullptr);
  EXPECT_NE(log.find("fail"), nullptr);
  ASSERT_TRUE(click("button", "Run the self-test"));
  EXPECT_EQ(names(), (std::vector<std::string>{"RunSelfTest"}));

  // Removes the failed check, which is last in the list; the summary changes and the badge turns
  // good.
  model_.self_test->checks.pop_back();
  EXPECT_EQ(frame().find(model_.self_test->summary())->colour, Rgba{palette(true).good});
}

TEST_F(DiagnosticsPage, JobsAreListedRunningThenQueuedThenFailed) {
  // The percentage is rounded, not cut off: 0.426 is 42.6 percent and shows as 43%.
  model_.jobs.running = {job(JobKind::Probe, "a.mp4", JobViewState::Running, 0.426F),
                         job(JobKind::Thumb, "b.mp4", JobViewState::Running, 0.0F),
                         job(JobKind::Audio, "c.mkv", JobViewState::Running, 1.0F)};
  model_.jobs.queued = {job(JobKind::Detect, "d.mp4", JobViewState::Queued)};
  // The first failure has no error text and falls back to the word failed; the second shows its
  // error instead.
  model_.jobs.failures = {
      job(JobKind::Plan, "e.mp4", JobViewState::Failed),
      job(JobKind::Probe, "f.mp4", JobViewState::Failed, 0.0F, "ffprobe could not read the file")};
  // Only one queued job is listed, but the heading counts 12, so it must take the total and not
  // the length of the list.
  model_.jobs.queued_total = 12;
  const auto& log = frame();
  const std::vector<std::pair<std::string, std::string>> rows{
      {"a.mp4", "43%"},    {"b.mp4", "0%"},     {"c.mkv", "100%"},
      {"d.mp4", "queued"}, {"e.mp4", "failed"}, {"f.mp4", "ffprobe could not read the file"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The status is the widget logged directly after the file name. The assertion keeps the read
    // at the next index within the log.
    const std::size_t at = index_of(log, rows[i].first);
    ASSERT_LT(at + 1, log.widgets.size()) << rows[i].first;
    EXPECT_EQ(log.widgets[at + 1].label, rows[i].second) << rows[i].first;
    if (i > 0) EXPECT_LT(index_of(log, rows[i - 1].first), at);
  }
  const Palette& p = palette(true);
  EXPECT_EQ(log.find("43%")->colour, Rgba{p.info});
  EXPECT_EQ(log.find("queued")->colour, Rgba{p.text_muted});
  EXPECT_EQ(log.find("failed")->colour, Rgba{p.bad});
  for (const char* kind :
       {"Probing", "Thumbnail", "Converting sound", "Detecting VR layout", "Checking"}) {
    EXPECT_NE(log.find(kind), nullptr) << kind;
  }
  EXPECT_NE(log.find("3 running, 12 queued"), nullptr);
  ASSERT_TRUE(click("button", "Retry failed jobs"));
  ASSERT_TRUE(click("button", "Pause all"));
  ASSERT_EQ(names(), (std::vector<std::string>{"RetryFailedJobs", "PauseJobs"}));
  // The command carries the wanted state rather than a toggle: true here, and false from the
  // Resume button.
  EXPECT_TRUE(commands_[1].get_if<cmd::PauseJobs>()->paused);
}

TEST_F(DiagnosticsPage, PausedJobsOfferResumeAndNoJobsStillShowTheControls) {
  model_.jobs.paused = true;
  const auto& log = frame();
  EXPECT_NE(log.find("0 running, 0 queued (paused)"), nullptr);
  EXPECT_EQ(log.find("Retry failed jobs"), nullptr);
  // Matches whole labels, so the word inside the summary line does not count; only a queued row
  // would.
  EXPECT_EQ(log.find("queued"), nullptr);
  ASSERT_TRUE(click("button", "Resume"));
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_FALSE(commands_[0].get_if<cmd::PauseJobs>()->paused);
}

TEST_F(DiagnosticsPage, ClearingTheCacheAsksFirst) {
  // The third number is the limit and the fourth the usage: 1024 * 1024 bytes are 1.0 MiB, and
  // three times that is 3.0 MiB.
  model_.cache = jobs::cache::CacheUsage{0, 0, 1024 * 1024, 3 * 1024 * 1024, 4};
  const auto& log = frame();
  // Above its limit the bar is full; its text is the usage.
  EXPECT_NE(find_kind(log, "progress", "3.0 MiB of 1.0 MiB"), nullptr);
  EXPECT_NE(log.find("Thumbnails and the sound of titles whose audio the headset cannot decode. "
                     "The oldest sound files go first when the limit is reached."),
            nullptr);

  // The first click only sets the flag in the model; no command may leave the page before the
  // answer.
  ASSERT_TRUE(click("button", "Clear cache"));
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(model_.confirm_clear_cache);
  const auto& asking = frame();
  EXPECT_NE(asking.find("Delete every sound file and thumbnail?"), nullptr);
  // The question takes the place of the button, so the same label cannot be clicked twice in a
  // row.
  EXPECT_EQ(find_kind(asking, "button", "Clear cache"), nullptr);
  ASSERT_TRUE(click("button", "Cancel"));
  EXPECT_FALSE(model_.confirm_clear_cache);
  EXPECT_TRUE(commands_.empty());
  EXPECT_NE(find_kind(frame(), "button", "Clear cache"), nullptr);

  // The question survives another page: it lives in the model.
  ASSERT_TRUE(click("button", "Clear cache"));
  // Draws a frame without the diagnostics page, as if the user had moved elsewhere.
  h_->frame([](Ui& ui) { ui.label("another page"); });
  EXPECT_TRUE(model_.confirm_clear_cache);
  // Back on the page, the confirming button waits a moment before it takes a click.
  frame();
  // Moves the harness clock on by 400 ms; without this the confirming click would come too early
  // and send nothing.
  h_->advance(400ms);
  ASSERT_TRUE(click("button", "Yes, clear the cache"));
  EXPECT_EQ(names(), (std::vector<std::string>{"ClearCache"}));
  EXPECT_FALSE(model_.confirm_clear_cache);

  ASSERT_TRUE(click("button", "Open cache folder"));
  EXPECT_EQ(names(), (std::vector<std::string>{"ClearCache", "OpenCacheFolder"}));
}

TEST_F(DiagnosticsPage, WithoutAUsageTheBarAndNoteAreLeftOutButTheButtonsStay) {
  // No usage has been set in the model, as before the cache was first measured.
  const auto& log = frame();
  EXPECT_EQ(std::count_if(log.widgets.begin(), log.widgets.end(),
                          [](const WidgetRecord& w) { return w.kind == "progress"; }),
            0);
  EXPECT_NE(find_kind(log, "button", "Open cache folder"), nullptr);
  EXPECT_NE(find_kind(log, "button", "Clear cache"), nullptr);
}

TEST_F(DiagnosticsPage, TheLogTailIsShownAndCopied) {
  EXPECT_NE(frame().find("Nothing logged yet."), nullptr);
  // Copying works without a log as well: the command is still sent, with empty text.
  ASSERT_TRUE(click("button", "Copy log"));
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0].get_if<cmd::CopyText>()->text, "");

  model_.host.log = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "09:00:01 INFO server: listening", "09:00:02 INFO jobs: probe done", "09:00:03 WARN x"});
  const auto& log = frame();
  EXPECT_EQ(log.find("Nothing logged yet."), nullptr);
  for (const auto& line : *model_.host.log) EXPECT_NE(log.find(line), nullptr) << line;
  ASSERT_TRUE(click("button", "Copy log"));
  ASSERT_EQ(commands_.size(), 2u);
  const std::string copied = commands_[1].get_if<cmd::CopyText>()->text;
  // Three lines are joined by two newlines, with none after the last.
  EXPECT_EQ(copied,
            "09:00:01 INFO server: listening\n09:00:02 INFO jobs: probe done\n09:00:03 WARN x");
  EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 2);
}

TEST_F(DiagnosticsPage, ALongLogStaysAtItsNewestLine) {
  auto lines = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 200; ++i) lines->push_back("line " + std::to_string(i));
  model_.host.log = lines;
  // Some frames run first so that the scroll position can settle at the end before the log is
  // read.
  h_->frames(4, draw());
  const auto& log = h_->frames(2, draw());
  // The scroll area is at most 220 points high and shows the end of the tail.
  EXPECT_NE(log.find("line 199"), nullptr);
  // Lines scrolled out of view are not logged, so a missing first line shows that the area is not
  // at its top.
  EXPECT_EQ(log.find("line 0"), nullptr);
}

}  // namespace
}  // namespace keel::gui::panels
