#include "keel/gui/app/dialogs.hpp"

#include <gtest/gtest.h>

namespace keel::gui::app {
namespace {

// zenity's answer to the picker, and what the picker makes of it.
TEST(NativePicker, TakesOneAbsolutePathAndNothingElse) {
  struct Case {
    std::optional<DialogRun> run;
    std::optional<std::filesystem::path> picked;
  };
  const Case cases[] = {
      {DialogRun{0, "/media/3D films\n"}, std::filesystem::path("/media/3D films")},
      {DialogRun{0, "/media/a\n/media/b\n"}, std::nullopt},  // two choices
      {DialogRun{0, "media/relative\n"}, std::nullopt},
      {DialogRun{0, ""}, std::nullopt},
      {DialogRun{1, ""}, std::nullopt},  // cancelled
      {std::nullopt, std::nullopt},      // no zenity
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv;
    NativePicker picker([&](const std::vector<std::string>& a) {
      argv = a;
      return c.run;
    });
    EXPECT_EQ(picker.pick_folder("Add a library folder"), c.picked)
        << (c.run ? c.run->output : "none");
    // The title is one argument of its own; no shell ever sees it.
    EXPECT_EQ(argv, (std::vector<std::string>{"zenity", "--file-selection",
                                              "--title=Add a library folder", "--directory"}));
  }
}

TEST(ErrorDialog, FallsBackToStandardErrorWhenNoDialogShows) {
  std::vector<std::string> argv;
  testing::internal::CaptureStderr();
  show_error_dialog("Vorelan Server", "It broke.", [&](const std::vector<std::string>& a) {
    argv = a;
    return std::optional<DialogRun>(DialogRun{1, ""});
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "It broke.\n");
  EXPECT_EQ(argv, (std::vector<std::string>{"zenity", "--error", "--no-markup",
                                            "--title=Vorelan Server", "--text=It broke."}));
}

}  // namespace
}  // namespace keel::gui::app
