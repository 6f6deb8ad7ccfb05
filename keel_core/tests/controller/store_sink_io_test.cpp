/*
 * Runs a SettingsController with the real store, file system and event bus, and reads the
 * resulting file back. The first change must reach the disk and the bus. The second meets a file
 * the store refuses and must leave both the file and the current record alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <memory>
#include <sstream>

#include "keel/core/controller/settings_controller.hpp"
#include "keel/core/events/event_bus.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/run_co.hpp"

namespace keel::core {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StoreSink, ControllerWritesSettingsJsonThroughTheStore) {
  testing::TempDir dir;
  auto view = std::make_shared<OsFileSystem>();
  const auto store = SettingsStore::in_folder(dir / "data");
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  auto bus = EventBus::make();
  // Subscribed before the change, so the announcement is waiting in rx once apply() has returned.
  auto rx = bus->subscribe();
  // With an empty target list, a change consists of the check, the save and the announcement.
  SettingsController controller(Settings{}, {}, std::make_shared<StoreSink>(store, view), bus,
                                pool.get_executor());

  Settings next;
  next.network.port = 8080;
  ASSERT_TRUE(testing::run_co(io, controller.apply(next)));
  const std::string text = read_all(store.path());
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"schema\": 1,", 0), 0u) << text;
  EXPECT_NE(text.find("\"port\": 8080"), std::string::npos);
  EXPECT_EQ(*rx.try_recv(), BusEvent(BusEvent::SettingsChanged{}));
  auto loaded = store.load_with_report(*view);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings, next);

  // A file of a newer version is refused by the store; the change is not made.
  ASSERT_TRUE(view->write_atomic(store.path(), as_bytes("{\"schema\": 3}")));
  next.network.port = 9000;
  auto refused = testing::run_co(io, controller.apply(next));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidSettings);
  // Still the port of the first change, not 9000.
  EXPECT_EQ(controller.current()->network.port, 8080);
  EXPECT_EQ(read_all(store.path()), "{\"schema\": 3}");
  pool.join();
}

}  // namespace
}  // namespace keel::core
