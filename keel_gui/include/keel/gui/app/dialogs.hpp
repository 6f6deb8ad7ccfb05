#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace keel::gui::app {

/// The native open dialogs. Each call blocks the calling (main) thread until the user answers.
class Picker {
 public:
  virtual ~Picker() = default;
  /// The chosen folder, or none when cancelled.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> pick_file(const std::string& title) = 0;
};

/// Runs a dialog program with an argument vector and gives its exit status and standard output;
/// none when it could not run.
struct DialogRun {
  int status = -1;
  std::string output;
};
using DialogRunner = std::function<std::optional<DialogRun>(const std::vector<std::string>&)>;

/// Runs `argv` as a child process (no shell), waiting for it.
std::optional<DialogRun> run_dialog_program(const std::vector<std::string>& argv);

/// The open dialogs of zenity. A missing zenity, a cancelled dialog or an answer that is not
/// one absolute path all give none.
class NativePicker final : public Picker {
 public:
  explicit NativePicker(DialogRunner run = run_dialog_program) : run_(std::move(run)) {}
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> pick_file(const std::string& title) override;

 private:
  std::optional<std::filesystem::path> pick(const std::string& title, bool folder);
  DialogRunner run_;
};

/// A placeholder that never picks anything.
class NoPicker final : public Picker {
 public:
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> pick_file(const std::string&) override { return {}; }
};

/// A modal error message with one OK button: zenity when it can show one, else the text on
/// standard error.
void show_error_dialog(const std::string& title, const std::string& text,
                       const DialogRunner& run = run_dialog_program);

}  // namespace keel::gui::app
