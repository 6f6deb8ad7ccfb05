/*
 * Pins down which command lines start the program minimised, and the title and sizes its window
 * asks for.
 */
#include <gtest/gtest.h>

#include <vector>

#include "keel/gui/app/run.hpp"

namespace keel::gui::app {
namespace {

TEST(MinimizedArgument, OnlyTheExactWordAfterTheProgramPath) {
  struct Case {
    std::vector<const char*> argv;
    bool hidden;
  };
  // The accepted rows show that the position after the program path does not matter. The refused
  // ones vary the word itself: its case, an added value, a trailing space, fewer dashes, a stray
  // byte in front.
  const Case cases[] = {
      {{"vorelan-server", "--minimized"}, true},
      {{"vorelan-server", "--verbose", "x", "--minimized"}, true},
      {{"vorelan-server"}, false},
      {{"--minimized"}, false},  // the program's own path is never an option
      {{"vorelan-server", "--Minimized"}, false},
      {{"vorelan-server", "--MINIMIZED"}, false},
      {{"vorelan-server", "--minimized=1"}, false},
      {{"vorelan-server", "--minimized "}, false},
      {{"vorelan-server", "-minimized"}, false},
      {{"vorelan-server", "minimized"}, false},
      {{"vorelan-server", "\xff--minimized"}, false},
  };
  for (const auto& c : cases) {
    // The array has no null after its last entry, so the count alone marks the end.
    EXPECT_EQ(minimized_argument(static_cast<int>(c.argv.size()), c.argv.data()), c.hidden)
        << c.argv.back();
  }
}

TEST(NativeOptions, TheWindowsTitleAndSizes) {
  const auto o = native_options();
  EXPECT_EQ(o.title, "Vorelan Server");
  EXPECT_EQ(o.width, 1180);
  EXPECT_EQ(o.height, 720);
  EXPECT_EQ(o.min_width, 860);
  EXPECT_EQ(o.min_height, 520);
}

}  // namespace
}  // namespace keel::gui::app
