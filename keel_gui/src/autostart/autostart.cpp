/*
 * Turns start at login on and off by writing or removing a desktop entry in the user's autostart
 * folder, and can also render the equivalent macOS launch agent as text. The platform choice reads
 * the environment: a usable folder gives the desktop-entry implementation, otherwise one that
 * refuses to enable. Enabling goes from program path through quoting to entry text and then to an
 * atomic write, and a failed step comes back as an error with a readable message.
 */
#include "keel/gui/autostart/autostart.hpp"

#include "keel/core/text.hpp"

namespace keel::gui::autostart {

namespace fs = std::filesystem;

namespace {

// The percent sign is absent because it is handled by doubling, not by quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// An empty argument needs quotes too, or it would vanish when the line is split into words.
bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
}

// The string-value escapes a desktop entry's reader undoes before it splits the Exec line.
std::string escape_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For error messages; the entry itself is built from the native path, which is refused when it is
// not valid UTF-8.
std::string path_text(const fs::path& p) { return core::text::to_valid_utf8(p.native()); }

}  // namespace

// Applies two layers in the reverse of the reader's order: Exec quoting first, then the
// string-value escapes. So /opt/a$b becomes "/opt/a\$b" after quoting and "/opt/a\\$b" in the
// file.
std::optional<std::string> quote_exec_argument(std::string_view argument) {
  if (!core::text::is_valid_utf8(argument)) return std::nullopt;
  for (const char c : argument) {
    const auto u = static_cast<unsigned char>(c);
    // Tab, newline and carriage return pass because escape_value can spell them; the other control
    // characters and DEL make the whole argument unusable.
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) return std::nullopt;
  }
  std::string quoted;
  const bool quote = needs_quotes(argument);
  if (quote) quoted += '"';
  for (const char c : argument) {
    if (c == '%') {
      // A single percent sign starts a field code in an Exec line, so 50% is written as 50%%.
      quoted += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  return escape_value(quoted);
}

std::optional<std::string> desktop_entry(const fs::path& program, bool minimized) {
  auto exec = quote_exec_argument(program.native());
  if (!exec) return std::nullopt;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vorelan Server\n"
      "Comment=Home media server for 3D and VR video\n"
      "Exec=" +
      *exec + (minimized ? " --minimized" : "") +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// The program path is escaped for XML here, but the label is inserted as given and must already be
// valid element text.
std::string launch_agent_plist(std::string_view label, const fs::path& program, bool minimized) {
  std::string escaped;
  for (const char c : program.native()) {
    switch (c) {
      case '"':
        escaped += "&quot;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "    <key>Label</key>\n";
  out += "    <string>" + std::string(label) + "</string>\n";
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  out += "        <string>" + escaped + "</string>\n";
  // Each array element is one argument, so a path with spaces needs no shell quoting.
  if (minimized) out += "        <string>--minimized</string>\n";
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  out += "    <key>LimitLoadToSessionType</key>\n";
  out += "    <string>Aqua</string>\n";
  out += "    <key>ProcessType</key>\n";
  out += "    <string>Interactive</string>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

XdgAutostart::XdgAutostart(fs::path dir, std::shared_ptr<const core::FileSystemView> fs,
                           std::string label)
    : dir_(std::move(dir)), fs_(std::move(fs)), label_(std::move(label)) {}

std::optional<fs::path> XdgAutostart::folder_from(const core::EnvironmentSource& env) {
  // A relative or empty value is ignored, not resolved: with XDG_CONFIG_HOME=config and
  // HOME=/home/a the result is /home/a/.config/autostart.
  if (auto xdg = env.var("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "autostart";
  }
  if (auto home = env.var("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".config" / "autostart";
  }
  return std::nullopt;
}

Result<bool> XdgAutostart::is_enabled() const {
  auto meta = fs_->metadata(file());
  // A failed metadata lookup and a non-file both read as false; this implementation returns no
  // error.
  return meta && meta->kind == core::FsKind::File;
}

Result<void> XdgAutostart::set_enabled(const fs::path& program, bool enabled, bool minimized) {
  const auto path = file();
  if (!enabled) {
    auto removed = fs_->remove_file(path);
    // A missing entry already is the wanted state, so switching off twice succeeds.
    if (!removed && removed.error().kind() != core::IoErrorKind::NotFound) {
      return tl::make_unexpected(
          Error::message("could not remove " + path_text(path) + ": " + removed.error().text()));
    }
    return {};
  }
  // The text is built before the disk is touched, so a refused path leaves no new folder behind.
  auto text = desktop_entry(program, minimized);
  if (!text) {
    return tl::make_unexpected(
        Error::message("the program path cannot be written in a desktop entry"));
  }
  if (auto made = fs_->create_dir_all(dir_); !made) {
    return tl::make_unexpected(
        Error::message("could not make " + path_text(dir_) + ": " + made.error().text()));
  }
  if (auto written = fs_->write_atomic(path, core::as_bytes(*text)); !written) {
    return tl::make_unexpected(
        Error::message("could not write " + path_text(path) + ": " + written.error().text()));
  }
  return {};
}

Result<void> NoAutostart::set_enabled(const std::filesystem::path&, bool enabled, bool) {
  // Switching off succeeds because there is nothing to remove.
  if (!enabled) return {};
  return tl::make_unexpected(
      Error::message("start at login is not available: neither XDG_CONFIG_HOME nor HOME names "
                     "a folder for the autostart entry"));
}

std::shared_ptr<Autostart> platform_autostart(const core::EnvironmentSource& env,
                                              std::shared_ptr<const core::FileSystemView> fs) {
  if (auto dir = XdgAutostart::folder_from(env)) {
    return std::make_shared<XdgAutostart>(std::move(*dir), std::move(fs));
  }
  return std::make_shared<NoAutostart>();
}

}  // namespace keel::gui::autostart
