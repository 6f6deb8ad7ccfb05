/*
 * Checks the text form of window commands, the name of a command and the split between commands
 * the window handles and those it passes on. The text form matters most for LinkJellyfin, where
 * the password must be replaced whatever its value. Commands that own a boxed record must print
 * that record's own debug form.
 */
#include "keel/gui/commands/ui_command.hpp"

#include <gtest/gtest.h>

namespace keel::gui {
namespace {

// value() throws on text that is no valid id, so a mistyped id ends the test at once.
core::dto::ItemId item(std::string_view text) { return core::dto::ItemId::parse(text).value(); }

TEST(UiCommand, DebugFormNamesTheVariantAndItsFields) {
  struct Case {
    UiCommand command;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({cmd::ShowPanel{Panel::Diagnostics}, "ShowPanel(Diagnostics)"});
  cases.push_back({cmd::PickFolder{}, "PickFolder"});
  cases.push_back({cmd::AddFolder{"/media/films"}, R"(AddFolder("/media/films"))"});
  // Quotes inside a string come out escaped, so the end of the argument stays clear.
  cases.push_back({cmd::RemoveFolder{"/m/\"q\""}, R"(RemoveFolder("/m/\"q\""))"});
  cases.push_back({cmd::SetFolderEnabled{"/m", false}, R"(SetFolderEnabled("/m", false))"});
  cases.push_back({cmd::PauseJobs{true}, "PauseJobs(true)"});
  cases.push_back({cmd::DeleteTitle{item("i_abcdefghijk23456")},
                   R"(DeleteTitle(ItemId("i_abcdefghijk23456")))"});
  cases.push_back({cmd::OpenUrl{"https://example.com/a"}, R"(OpenUrl("https://example.com/a"))"});
  cases.push_back({cmd::RemoveDevice{"dev-1"}, R"(RemoveDevice("dev-1"))"});
  cases.push_back({cmd::SendBenchmark{}, "SendBenchmark"});
  cases.push_back({cmd::Quit{}, "Quit"});
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.command), c.text);
}

TEST(UiCommand, TheJellyfinPasswordNeverShows) {
  // An empty password prints the same marker as a long one, so the text tells neither its length
  // nor whether one was given.
  for (const std::string& password :
       std::vector<std::string>{"", "x", "hunter2", std::string(200, 'p')}) {
    const UiCommand c = cmd::LinkJellyfin{"http://192.168.1.5:8096", "anna", password};
    const auto text = debug_text(c);
    EXPECT_EQ(text,
              R"(LinkJellyfin { address: "http://192.168.1.5:8096", username: "anna", password: )"
              "<hidden> }");
    // find locates an empty string at position 0, so the check makes sense only for the others.
    // The password "x" works because no other part of the expected text contains that letter.
    if (!password.empty()) EXPECT_EQ(text.find(password), std::string::npos);
  }
}

TEST(UiCommand, BoxedRecordsShowTheirDebugForms) {
  auto settings = std::make_unique<core::Settings>();
  // Taken before the move below, after which the pointer is null.
  const auto expected = "SaveSettings(" + settings->debug() + ")";
  EXPECT_EQ(debug_text(cmd::SaveSettings{std::move(settings)}), expected);
  auto overrides = std::make_unique<core::dto::Overrides>();
  const auto with =
      "SetOverrides(ItemId(\"i_abcdefghijk23456\"), " + overrides->debug_string() + ")";
  EXPECT_EQ(debug_text(cmd::SetOverrides{item("i_abcdefghijk23456"), std::move(overrides)}), with);
}

TEST(UiCommand, WindowCommandsAreTold) {
  EXPECT_TRUE(handled_by_window(cmd::OpenUrl{"https://x"}));
  EXPECT_TRUE(handled_by_window(cmd::Quit{}));
  EXPECT_TRUE(handled_by_window(cmd::RevertSettings{}));
  EXPECT_FALSE(handled_by_window(cmd::Rescan{}));
  EXPECT_FALSE(handled_by_window(cmd::DismissNotices{}));
  EXPECT_EQ(command_name(cmd::QuickConnectJellyfin{"h"}), "QuickConnectJellyfin");
}

}  // namespace
}  // namespace keel::gui
