/*
 * Checks the text form of a listener address and draws the Network page from models filled in by
 * hand, with no server behind them. The page hands back its commands with each draw, and the
 * fixture gathers them in one list, so a test can tell both that a click asked for something and
 * that plain drawing did not. Rows are checked by the value that goes with a label, and the order
 * of cards by their places in the widget log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keel/gui/pages/diagnostics.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "pages/page_queries.hpp"

namespace keel::gui::panels {
namespace {

using namespace panels::testing;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using gui::testing::PageHarness;

TEST(NetworkListener, AddressInItsStandardForm) {
  EXPECT_EQ(listener_text(std::nullopt), "not listening");
  EXPECT_EQ(listener_text(tcp::endpoint{make_address("127.0.0.1"), 47800}), "127.0.0.1:47800");
  // An IPv6 address contains colons itself, so it stands in brackets to keep the port apart from
  // it.
  EXPECT_EQ(listener_text(tcp::endpoint{make_address("::1"), 47800}), "[::1]:47800");
  EXPECT_EQ(listener_text(tcp::endpoint{make_address("fe80::1:2"), 1}), "[fe80::1:2]:1");
}

class NetworkPage : public ::testing::Test {
 protected:
  NetworkPage() {
    PageHarness::Options o;
    o.size = {1180.0f, 2600.0f};
    h_ = std::make_unique<PageHarness>(o);
  }
  PageHarness::Draw draw() {
    return [this](Ui& ui) {
      // The returned commands are added to those of earlier frames. An empty list at the end of a
      // test therefore speaks for all its frames.
      for (auto& c : network_page(ui, model_)) commands_.push_back(std::move(c));
    };
  }
  const WidgetLog& frame() { return h_->frames(2, draw()); }

  std::unique_ptr<PageHarness> h_;
  model::AppModel model_;
  std::vector<UiCommand> commands_;
};

TEST_F(NetworkPage, CardsInOrderWithTheServersState) {
  model_.server.address = tcp::endpoint{make_address("127.0.0.1"), 47800};
  model_.server.advertising = true;
  model_.server.streams_open = 1;
  model_.server.streams_total = 40;
  model_.server.streams_failed = 2;
  model_.server.connections = 9;
  // This is 5242880 bytes, which the page shows as 5.0 MiB.
  model_.server.bytes_sent = 5 * 1024 * 1024;
  model_.server.refused = 3;
  const auto& log = frame();
  const std::vector<std::string> order{"Network", "Listeners", "Connection tips",
                                       "macOS firewall and local network", "Since the app started"};
  // Comparing each title with the one before it settles the order of the whole list.
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(index_of(log, order[i - 1]), index_of(log, order[i])) << order[i];
  }
  EXPECT_EQ(value_of(log, "This PC only (plain HTTP)"), "127.0.0.1:47800");
  EXPECT_EQ(value_of(log, "Bonjour"), "advertised");
  EXPECT_EQ(log.find("Bonjour")->colour, Rgba{palette(true).text_muted});
  EXPECT_EQ(value_of(log, "Streams (active / total / failed)"), "1 / 40 / 2");
  EXPECT_EQ(value_of(log, "Connections"), "9");
  EXPECT_EQ(value_of(log, "Bytes sent"), "5.0 MiB");
  EXPECT_EQ(value_of(log, "Refused (not on the local network)"), "3");
  // The tips, each after its bullet.
  for (const auto& tip : network_tips()) {
    const std::size_t at = index_of(log, tip);
    // An index at or past the end would mean that the tip was not drawn, and the next line reads
    // the record just before it.
    ASSERT_LT(at, log.widgets.size()) << tip;
    EXPECT_EQ(log.widgets[at - 1].label, "\xE2\x80\xA2");
  }
  EXPECT_TRUE(commands_.empty());
}

TEST_F(NetworkPage, NotListeningBonjourOffAndOnePillPerProblem) {
  // The rest of the server state keeps its defaults: with no address the listener row reads "not
  // listening", and with no advertising Bonjour reads "off".
  model_.server.listener_problems = {"The port 47800 is in use.", "Bonjour could not start."};
  const auto& log = frame();
  EXPECT_EQ(value_of(log, "This PC only (plain HTTP)"), "not listening");
  EXPECT_EQ(value_of(log, "Bonjour"), "off");
  for (const auto& problem : model_.server.listener_problems) {
    const auto* pill = log.find(problem);
    ASSERT_NE(pill, nullptr) << problem;
    EXPECT_EQ(pill->colour, Rgba{palette(true).warning});
  }
  EXPECT_LT(index_of(log, "The port 47800 is in use."), index_of(log, "Bonjour could not start."));
  EXPECT_LT(index_of(log, "Bonjour could not start."), index_of(log, "Connection tips"));
}

TEST_F(NetworkPage, TheHeaderSavesTheSettingsDraft) {
  const auto& clean = frame();
  EXPECT_EQ(clean.find("Unsaved changes"), nullptr);
  // The change goes to the edited draft alone, so it now differs from the saved settings and the
  // header offers to save.
  model_.settings.edited.network.port = 47900;
  const auto& dirty = frame();
  EXPECT_NE(dirty.find("Unsaved changes"), nullptr);
  ASSERT_TRUE(h_->click("Save", draw()));
  ASSERT_EQ(commands_.size(), 1u);
  const auto* save = commands_[0].get_if<cmd::SaveSettings>();
  ASSERT_NE(save, nullptr);
  // The command carries the edited settings with it, here the port 47900.
  EXPECT_EQ(save->settings->network.port, 47900);
}

}  // namespace
}  // namespace keel::gui::panels
