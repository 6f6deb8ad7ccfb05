/*
 * Loads settings.json, mending bad values one by one, and saves it. read_settings_text sorts the
 * bytes into damaged, written under a newer schema, or readable; readable ones are taken section
 * by section and then repaired through Settings::validate until it passes. Loading answers damage
 * with defaults after trying to set the file aside. A newer schema is an error for both load and
 * save, and the file stays as it is. Saving reads the present file the same way to decide whether
 * a copy must be kept first.
 */
#include "keel/core/settings/settings_store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <optional>
#include <string_view>

#include "keel/core/fsview/set_aside.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"

namespace keel::core {
namespace {

constexpr std::string_view kTooLarge = "the file is far larger than any settings file";
// Each pass mends one reported problem. The limit also ends the loop if a default should break its
// own rule, which no reset could cure.
constexpr int kMaxRepairPasses = 64;

std::string newer_version_message(std::uint64_t schema) {
  return fmt::format(
      "schema: settings.json was written by a newer version of the app (schema {}, this one "
      "understands {}); it was left untouched",
      schema, Settings::kSchema);
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The "schema" member as a non-negative whole number; nullopt when it is anything else.
std::optional<std::uint64_t> schema_number(const json::Value& v) {
  // Unsigned comes first because a number above the int64_t range would not survive the signed
  // conversion below. Both -1 and 1.5 end as nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  return json::lenient::member(object, key);
}

void log_line(const std::filesystem::path& path, const std::string& line) {
  KEEL_WARN("settings.json: {} file={}", line, path.string());
}

// Reads one section into `out`; on failure reports it and leaves the defaults.
template <class T>
void read_section(const json::Value& object, std::string_view key, T& out,
                  std::vector<std::string>& report) {
  // A missing key is no problem and leaves no report. from_json builds a separate record, so a
  // failure cannot leave out half filled. The cost differs by kind of error: a max_probe of the
  // wrong type resets all of jobs here, while one that is merely out of range is repaired alone
  // later.
  const json::Value* v = member(object, key);
  if (v == nullptr) return;
  auto section = T::from_json(*v);
  if (section) {
    out = std::move(*section);
  } else {
    report.push_back(
        fmt::format("{}: {}; using the defaults of the section", key, section.error()));
  }
}

void read_folders(const json::Value& object, Settings& s, std::vector<std::string>& report) {
  const json::Value* v = member(object, "folders");
  if (v == nullptr) return;
  if (!v->is_array()) {
    report.emplace_back("folders: not a list; ignored");
    return;
  }
  // One bad entry does not cost the others. The index in the report is the place in the file, not
  // in s.folders: if entry 0 is skipped, entry 1 becomes s.folders[0].
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto folder = LibraryFolder::from_json((*v)[i]);
    if (folder) {
      s.folders.push_back(std::move(*folder));
    } else {
      report.push_back(fmt::format("folders[{}]: {}; skipped", i, folder.error()));
    }
  }
}

// Uses the same blank test and the same keys as distinct_folders, so the list that remains passes
// that rule and the repair loop moves on. The first of several equal folders stays: /a, /a/, /b
// becomes /a, /b.
void drop_bad_folders(std::vector<LibraryFolder>& folders) {
  std::vector<LibraryFolder> kept;
  std::vector<std::string> keys;
  for (auto& folder : folders) {
    if (text::is_blank(folder_path_text(folder.path))) continue;
    std::string key = folder_key(folder.path);
    bool seen = false;
    for (const auto& k : keys) seen = seen || k == key;
    if (seen) continue;
    keys.push_back(std::move(key));
    kept.push_back(std::move(folder));
  }
  folders = std::move(kept);
}

// Puts back the default of the member a validation subject names; false for an unknown one.
// Folders are not all thrown away for one bad entry.
bool repair(Settings& s, std::string_view subject) {
  // A reset of folders would put back the default list and lose every folder the user had entered.
  if (subject != "folders") return s.reset_to_default(subject);
  drop_bad_folders(s.folders);
  return true;
}

void repair_by_validation(Settings& s, std::vector<std::string>& report) {
  for (int pass = 0; pass < kMaxRepairPasses; ++pass) {
    auto valid = s.validate();
    if (valid) return;
    // Refers into valid, not into s, so the text is still intact for the report after repair has
    // changed the settings.
    const std::string& message = valid.error().message();
    // From "jobs.max_probe: 99 is outside 1..=16" this takes jobs.max_probe. Cutting at the first
    // colon means that one inside a folder path later in the message does not matter.
    const std::string subject = message.substr(0, message.find(':'));
    if (!repair(s, subject)) {
      report.push_back(message + "; using the default settings");
      s = Settings::defaults();
      return;
    }
    report.push_back(message + "; using the default for " + subject);
  }
  report.emplace_back("the settings could not be repaired; using the default settings");
  s = Settings::defaults();
}

}  // namespace

Result<std::string> settings_file_text(const Settings& settings) {
  // Path codecs put the bytes into the JSON value unchecked, so a path member added to the
  // settings needs its own test here.
  const auto utf8 = [](const std::filesystem::path& p) { return text::is_valid_utf8(p.native()); };
  bool ok = true;
  for (const auto& f : settings.folders) ok = ok && utf8(f.path);
  if (settings.tools.ffmpeg_path) ok = ok && utf8(*settings.tools.ffmpeg_path);
  if (settings.tools.ffprobe_path) ok = ok && utf8(*settings.tools.ffprobe_path);
  // Written lossily the path would name another folder on the next start.
  if (!ok) return tl::make_unexpected(Error::json("path contains invalid UTF-8 characters"));
  std::string out = json::write_pretty(settings.to_json());
  out.push_back('\n');
  return out;
}

namespace {

// What the bytes of a settings file hold: the settings (repaired where needed, `report` says
// how), a newer schema, or damage that keeps them from being read at all.
struct Reading {
  // Holds plain defaults when either of the other two members is set, because reading stops before
  // the sections. Callers therefore look at those first.
  LoadedSettings loaded;
  std::optional<std::uint64_t> newer_schema;
  std::string damage;
};

Reading read_settings_text(std::string_view text) {
  Reading out;
  auto doc = json::parse(text);
  if (!doc) {
    out.damage = doc.error().text();
    return out;
  }
  if (!doc->is_object()) {
    out.damage = "not a JSON object";
    return out;
  }
  const json::Value* schema = member(*doc, "schema");
  std::optional<std::uint64_t> number;
  if (schema != nullptr) {
    number = schema_number(*schema);
    if (!number) {
      out.damage = "schema is not a number";
      return out;
    }
  }
  // Decided before any section is read, so a newer layout is never interpreted or repaired by the
  // rules of this one. A file without the member goes on and keeps the default number.
  if (number && *number > Settings::kSchema) {
    out.newer_schema = number;
    return out;
  }
  Settings& s = out.loaded.settings;
  std::vector<std::string>& report = out.loaded.report;
  read_folders(*doc, s, report);
  read_section(*doc, "library", s.library, report);
  read_section(*doc, "network", s.network, report);
  read_section(*doc, "transport", s.transport, report);
  read_section(*doc, "serving", s.serving, report);
  read_section(*doc, "tools", s.tools, report);
  read_section(*doc, "jobs", s.jobs, report);
  read_section(*doc, "enhance", s.enhance, report);
  read_section(*doc, "app", s.app, report);
  // The cast loses nothing, since larger numbers than kSchema have already returned. It has to
  // come before the repair, which checks the number.
  if (number) s.schema = static_cast<std::uint32_t>(*number);
  repair_by_validation(s, report);
  return out;
}

}  // namespace

Result<LoadedSettings> SettingsStore::load_with_report(const FileSystemView& view) const {
  std::string reason;
  auto bytes = view.read_file(path_, kMaxFileBytes);
  if (!bytes) {
    const IoError& err = bytes.error();
    // No file yet is an ordinary first start: defaults and an empty report.
    if (err.kind() == IoErrorKind::NotFound) return LoadedSettings{};
    // Other read errors say nothing about the content, so they go to the caller and the file is
    // not treated as damaged.
    if (err.kind() != IoErrorKind::InvalidData) return tl::make_unexpected(Error::io(err));
    reason = kTooLarge;
  } else {
    Reading r = read_settings_text(as_text(*bytes));
    if (r.newer_schema) {
      return tl::make_unexpected(Error::invalid_settings(newer_version_message(*r.newer_schema)));
    }
    if (r.damage.empty()) {
      for (const auto& line : r.loaded.report) log_line(path_, line);
      return std::move(r.loaded);
    }
    reason = std::move(r.damage);
  }

  // Damaged: keep the file under another name so the next save cannot destroy it. An
  // oversized file was never read, so it is moved rather than copied.
  std::string line = "damaged (" + reason + "); using the default settings";
  // Failing to set the file aside does not fail the load; the caller still gets defaults, and the
  // report line carries the reason.
  auto kept = bytes ? set_aside(view, path_, *bytes) : set_aside_unread(view, path_);
  if (kept) {
    line += ", the file was kept as " + folder_path_text(*kept);
  } else {
    line += ", it could not be set aside: " + kept.error().text();
  }
  log_line(path_, line);
  return LoadedSettings{Settings::defaults(), {std::move(line)}};
}

Result<void> SettingsStore::save(const FileSystemView& view, const Settings& settings) const {
  if (auto valid = settings.validate(); !valid) return valid;

  // What the user wrote and this version could not take over as it stands (a damaged or
  // oversized file, or sections a load put back to their defaults) is kept before the write.
  auto current = view.read_file(path_, kMaxFileBytes);
  bool keep_copy = false;
  if (current) {
    Reading r = read_settings_text(as_text(*current));
    // Tested again here and not only on load, since a newer version may have written the file in
    // between.
    if (r.newer_schema) {
      return tl::make_unexpected(Error::invalid_settings(newer_version_message(*r.newer_schema)));
    }
    keep_copy = !r.damage.empty() || !r.loaded.report.empty();
  } else {
    keep_copy = current.error().kind() == IoErrorKind::InvalidData;
  }

  // Made before anything on disk changes, so a path that cannot be written ends the save with the
  // old file in place and no copy made.
  auto text = settings_file_text(settings);
  if (!text) return tl::make_unexpected(text.error());
  if (const auto parent = path_.parent_path(); !parent.empty()) {
    if (auto made = view.create_dir_all(parent); !made) {
      return tl::make_unexpected(Error::io(made.error()));
    }
  }
  if (keep_copy) {
    auto kept = current ? set_aside(view, path_, *current) : set_aside_unread(view, path_);
    // Without the copy there is no write, or the earlier content would be lost.
    if (!kept) return tl::make_unexpected(Error::io(kept.error()));
    log_line(path_, "replaced by a save; the earlier file was kept as " + folder_path_text(*kept));
  }
  if (auto written = view.write_atomic(path_, as_bytes(*text)); !written) {
    return tl::make_unexpected(Error::io(written.error()));
  }
  return {};
}

}  // namespace keel::core
