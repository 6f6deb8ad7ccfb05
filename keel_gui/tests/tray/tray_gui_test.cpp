#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/gui/testing/desktop_session.hpp"
#include "keel/gui/testing/fake_status_watcher.hpp"
#include "keel/gui/tray/open_tray.hpp"

namespace keel::gui::tray {
namespace {

using namespace std::chrono_literals;
using core::testing::eventually;
using gui::testing::FakeStatusWatcher;
using gui::testing::labels;
using gui::testing::MenuEntry;
using gui::testing::RegisteredItem;

// One virtual display and one private session bus for the whole program; every GTK and GIO
// use of the process sees them.
class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ =
        new std::optional<gui::testing::VirtualDisplay>(gui::testing::VirtualDisplay::start());
    bus_ = new std::optional<gui::testing::SessionBus>(gui::testing::SessionBus::start());
    if (*display_) ::setenv("DISPLAY", (*display_)->name().c_str(), 1);
    if (*bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus_)->address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete display_;
  }

  void SetUp() override {
    ASSERT_TRUE(*display_) << "Xvfb did not start";
    ASSERT_TRUE(*bus_) << "dbus-daemon did not start";
  }

  std::unique_ptr<FakeStatusWatcher> watcher(int refuse = 0) {
    auto w = FakeStatusWatcher::start((*bus_)->address(), refuse);
    EXPECT_NE(w, nullptr) << "the fake watcher did not take its name";
    return w;
  }

  // With a watcher present the wait ends when it takes the icon, so a long one only keeps a
  // busy machine from failing the test.
  tl::expected<std::unique_ptr<Tray>, TrayError> open(std::chrono::milliseconds wait = 10s) {
    return open_tray({[this] { ++wakes_; }, icons_.path() / "tray", wait, 20s});
  }

  // Waits for the first registered item and a readable menu. The limit is past the watcher
  // wait, after which the tray registers the icon itself when the host has not got it.
  std::optional<RegisteredItem> item(FakeStatusWatcher& w) {
    auto found = w.wait_for_item(30s);
    if (!found) return std::nullopt;
    if (!eventually([&] { return w.menu(*found).has_value(); })) return std::nullopt;
    return found;
  }

  // Waits until a host shows the icon; that change woke the window once, and the count of
  // wakes starts again from there.
  bool shown(const Tray& tray) {
    if (!eventually([&] { return tray.presence() == TrayPresence::Shown; })) return false;
    if (!eventually([&] { return wakes_.load() == 1; })) return false;
    wakes_ = 0;
    return true;
  }

  // Waits until `want` actions arrived and gives them.
  std::vector<TrayAction> actions(Tray& tray, std::size_t want) {
    std::vector<TrayAction> got;
    eventually([&] {
      auto more = tray.drain();
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= want;
    });
    return got;
  }

  static std::optional<gui::testing::VirtualDisplay>* display_;
  static std::optional<gui::testing::SessionBus>* bus_;
  core::testing::TempDir icons_;
  std::atomic<int> wakes_{0};
};

std::optional<gui::testing::VirtualDisplay>* TrayTest::display_ = nullptr;
std::optional<gui::testing::SessionBus>* TrayTest::bus_ = nullptr;

TEST_F(TrayTest, RegistersWithItsMenuInOrder) {
  auto w = watcher();
  ASSERT_NE(w, nullptr);
  auto tray = open();
  ASSERT_TRUE(tray) << tray_error_text(tray.error());
  const auto it = item(*w);
  ASSERT_TRUE(it);
  ASSERT_TRUE(shown(**tray));
  EXPECT_EQ(w->item_string(*it, "Title"), "Vorelan Server");
  EXPECT_EQ(w->item_string(*it, "IconName"), "vorelan-server-tray");
  EXPECT_TRUE(std::filesystem::is_regular_file(icons_ / "tray" / "vorelan-server-tray.png"));
  const auto menu = w->menu(*it);
  ASSERT_TRUE(menu);
  EXPECT_EQ(labels(*menu),
            (std::vector<std::string>{"Show window", "Pause background work", "Quit"}));
  ASSERT_EQ(menu->size(), 3u);
  EXPECT_EQ((*menu)[0].toggle_type, "");
  EXPECT_EQ((*menu)[1].toggle_type, "checkmark");
  EXPECT_EQ((*menu)[1].toggle_state, 0);
  EXPECT_EQ(wakes_.load(), 0);
  EXPECT_TRUE((*tray)->drain().empty());
}

TEST_F(TrayTest, ClicksBecomeActionsAndWakeTheWindow) {
  auto w = watcher();
  ASSERT_NE(w, nullptr);
  auto tray = open();
  ASSERT_TRUE(tray) << tray_error_text(tray.error());
  const auto it = item(*w);
  ASSERT_TRUE(it);
  ASSERT_TRUE(shown(**tray));
  const auto menu = *w->menu(*it);
  ASSERT_EQ(menu.size(), 3u);

  ASSERT_TRUE(w->click(*it, menu[2].id));
  EXPECT_EQ(actions(**tray, 1), std::vector<TrayAction>{TrayAction::Quit});
  EXPECT_EQ(wakes_.load(), 1);

  ASSERT_TRUE(w->click(*it, menu[0].id));
  ASSERT_TRUE(w->click(*it, menu[1].id));
  EXPECT_EQ(actions(**tray, 2),
            (std::vector<TrayAction>{TrayAction::ShowWindow, TrayAction::SetPausedOn}));
  EXPECT_TRUE((*tray)->pause_checked());
  EXPECT_TRUE(eventually([&] { return w->menu(*it)->at(1).toggle_state == 1; }));
  ASSERT_TRUE(w->click(*it, menu[1].id));
  EXPECT_EQ(actions(**tray, 1), std::vector<TrayAction>{TrayAction::SetPausedOff});
  EXPECT_FALSE((*tray)->pause_checked());

  ASSERT_TRUE(w->middle_click(*it));
  EXPECT_EQ(actions(**tray, 1), std::vector<TrayAction>{TrayAction::ShowWindow});
  EXPECT_EQ(wakes_.load(), 5);
}

// A host that missed the indicator's own registration (here: refused it) still gets the icon,
// from the tray's own registration once the watcher wait is over.
TEST_F(TrayTest, AHostThatMissedTheIconsRegistrationIsToldAgain) {
  auto w = watcher(1);
  ASSERT_NE(w, nullptr);
  auto tray = open(300ms);
  ASSERT_TRUE(tray) << tray_error_text(tray.error());
  const auto it = item(*w);
  ASSERT_TRUE(it);
  ASSERT_TRUE(shown(**tray));
  EXPECT_EQ(w->item_string(*it, "IconName"), "vorelan-server-tray");
  const auto menu = w->menu(*it);
  ASSERT_TRUE(menu);
  EXPECT_EQ(labels(*menu),
            (std::vector<std::string>{"Show window", "Pause background work", "Quit"}));
}

TEST_F(TrayTest, PausingFromTheProgramSendsNoClickBack) {
  auto w = watcher();
  ASSERT_NE(w, nullptr);
  auto tray = open();
  ASSERT_TRUE(tray) << tray_error_text(tray.error());
  const auto it = item(*w);
  ASSERT_TRUE(it);
  ASSERT_TRUE(shown(**tray));
  (*tray)->set_paused(true);
  EXPECT_TRUE(eventually([&] { return w->menu(*it)->at(1).toggle_state == 1; }));
  EXPECT_TRUE(eventually(
      [&] { return w->item_string(*it, "Title") == "Vorelan Server (background work paused)"; }));
  (*tray)->set_paused(true);
  (*tray)->set_paused(false);
  EXPECT_TRUE(eventually([&] { return w->menu(*it)->at(1).toggle_state == 0; }));
  EXPECT_TRUE(eventually([&] { return w->item_string(*it, "Title") == "Vorelan Server"; }));
  EXPECT_TRUE((*tray)->drain().empty());
  EXPECT_EQ(wakes_.load(), 0);
}

TEST_F(TrayTest, TheUpdateItemComesAfterQuitAndCanComeBack) {
  auto w = watcher();
  ASSERT_NE(w, nullptr);
  auto tray = open();
  ASSERT_TRUE(tray) << tray_error_text(tray.error());
  const auto it = item(*w);
  ASSERT_TRUE(it);
  const auto shows = [&](std::vector<std::string> want) {
    return eventually([&] {
      const auto menu = w->menu(*it);
      return menu && labels(*menu) == want;
    });
  };
  const std::vector<std::string> base{"Show window", "Pause background work", "Quit"};
  auto with = [&](const std::string& last) {
    auto v = base;
    v.push_back(last);
    return v;
  };
  (*tray)->set_update("1.2.3");
  EXPECT_TRUE(shows(with("Restart to install 1.2.3")));
  (*tray)->set_update("1.2.4");
  EXPECT_TRUE(shows(with("Restart to install 1.2.4")));
  (*tray)->set_update(std::nullopt);
  EXPECT_TRUE(shows(base));
  (*tray)->set_update("1.3.0");  // the same item goes back in
  EXPECT_TRUE(shows(with("Restart to install 1.3.0")));

  const auto menu = *w->menu(*it);
  ASSERT_TRUE(w->click(*it, menu.back().id));
  EXPECT_EQ(actions(**tray, 1), std::vector<TrayAction>{TrayAction::RestartToUpdate});
}

// Without a status-icon host the icon is made at once and counts as absent after the wait; a
// host that starts later takes it, and one that goes away leaves it absent again.
TEST_F(TrayTest, WithoutAWatcherTheIconWaitsAndJoinsAHostThatStartsLater) {
  auto tray = open(300ms);
  ASSERT_TRUE(tray) << tray_error_text(tray.error());
  EXPECT_NE((*tray)->presence(), TrayPresence::Shown);
  ASSERT_TRUE(eventually([&] { return (*tray)->presence() == TrayPresence::Absent; }));
  const int wakes = wakes_.load();
  EXPECT_GE(wakes, 1);
  // Only one icon opens at a time.
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), TrayError::AlreadyOpen);

  {
    auto w = watcher();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(item(*w));
    ASSERT_TRUE(eventually([&] { return (*tray)->presence() == TrayPresence::Shown; }));
    EXPECT_GT(wakes_.load(), wakes);
  }
  EXPECT_TRUE(eventually([&] { return (*tray)->presence() == TrayPresence::Absent; }));
}

}  // namespace
}  // namespace keel::gui::tray
