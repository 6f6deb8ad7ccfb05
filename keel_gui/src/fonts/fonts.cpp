/*
 * Chooses the fonts behind the window's text families and hands them to a FontTarget. A family is
 * an ordered chain of font names, each looked up in font_data, and an earlier member supplies a
 * character before a later one does. WindowFonts::frame drives the work: it offers the full
 * definitions until the target reports the heading family, then leaves them alone, and adds one
 * East Asian system font when first asked. Fonts read from disk carry a shared owner of their
 * bytes, because the span in FontData only points at them.
 */
#include "keel/gui/fonts/fonts.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "fonts/embedded.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"

namespace keel::gui::fonts {
namespace {

// The largest font collections Debian ships are about 30 MB; anything far larger is not a font.
constexpr std::size_t kMaxFontFileBytes = 128u << 20;

// Constness follows the container passed in, so one search serves both the const lookups and the
// edits in place.
template <class Pairs>
auto find_named(Pairs& pairs, std::string_view name) {
  return std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
}

// Gives nothing for a file that cannot be opened, is not regular, is over the limit or fails
// midway. An empty regular file succeeds with an empty vector.
std::optional<std::vector<unsigned char>> read_font_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<unsigned char> bytes;
  struct stat st {};
  // Checked on the open descriptor, so the answer is about the very file that is read next. A
  // directory can be opened read-only too, hence the test for a regular file.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kMaxFontFileBytes;
  if (ok) bytes.reserve(static_cast<std::size_t>(st.st_size));
  unsigned char buf[1 << 16];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // The file may grow while it is read; the limit holds for what is read, not what was stat'ed.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxFontFileBytes) ok = false;
    // A chunk that crosses the limit is still appended, but ok is false by then, so the loop ends
    // and the bytes are dropped. The overshoot is at most one 64 KiB buffer.
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace

const FontData* FontDefinitions::data(std::string_view name) const {
  auto it = find_named(font_data, name);
  return it == font_data.end() ? nullptr : &it->second;
}

const std::vector<std::string>* FontDefinitions::family(std::string_view name) const {
  auto it = find_named(families, name);
  return it == families.end() ? nullptr : &it->second;
}

// Adds an empty family when the name is new. The reference points into families, so do not hold it
// across a call that may add another one.
std::vector<std::string>& FontDefinitions::family_mut(std::string_view name) {
  auto it = find_named(families, name);
  if (it != families.end()) return it->second;
  return families.emplace_back(std::string(name), std::vector<std::string>{}).second;
}

// Keeps one entry per name: a known name has its data replaced where it stands, and families that
// list it need no change.
void FontDefinitions::set_data(std::string name, FontData data) {
  auto it = find_named(font_data, name);
  if (it != font_data.end()) {
    it->second = std::move(data);
  } else {
    font_data.emplace_back(std::move(name), std::move(data));
  }
}

// The starting point: one builtin font behind both families. It has no heading family, and
// ui_fonts_live depends on that.
FontDefinitions FontDefinitions::toolkit_defaults() {
  FontDefinitions defs;
  defs.set_data(std::string(kToolkitDefault), FontData{});
  defs.family_mut(kProportional).emplace_back(kToolkitDefault);
  defs.family_mut(kMonospace).emplace_back(kToolkitDefault);
  return defs;
}

// With DejaVu Sans as fallback, the proportional chain becomes kInstrumentSans, system-DejaVuSans,
// kToolkitDefault, and the heading chain kInstrumentSansSemiBold, system-DejaVuSans-Bold,
// kToolkitDefault.
FontDefinitions ui_font_definitions(const std::optional<ScriptFallback>& fallback) {
  FontDefinitions defs = FontDefinitions::toolkit_defaults();
  defs.set_data(std::string(kInstrumentSans),
                FontData{.source = FontSource::Embedded, .bytes = detail::regular_bytes()});
  defs.set_data(std::string(kInstrumentSansSemiBold),
                FontData{.source = FontSource::Embedded, .bytes = detail::semibold_bytes()});
  auto& proportional = defs.family_mut(kProportional);
  proportional.insert(proportional.begin(), std::string(kInstrumentSans));
  std::vector<std::string> heading{std::string(kInstrumentSansSemiBold)};
  if (fallback) {
    defs.set_data(fallback->regular.first, fallback->regular.second);
    // If no bold face was found, both halves have the same name and this writes the same entry
    // again.
    defs.set_data(fallback->bold.first, fallback->bold.second);
    auto& family = defs.family_mut(kProportional);
    // Index 1 is right behind Instrument Sans and ahead of the toolkit's font, which would
    // otherwise supply shared characters first.
    family.insert(family.begin() + 1, fallback->regular.first);
    heading.push_back(fallback->bold.first);
  }
  // Headings end with what is left of the proportional chain. The regular faces are skipped
  // because their heavier counterparts are already in the list.
  for (const auto& name : *defs.family(kProportional)) {
    if (name == kInstrumentSans) continue;
    if (fallback && (name == fallback->regular.first || name == fallback->bold.first)) continue;
    heading.push_back(name);
  }
  defs.family_mut(kHeading) = std::move(heading);
  return defs;
}

std::vector<ScriptFallbackCandidate> script_fallback_candidates() {
  // fonts-dejavu-core, fonts-noto-core, fonts-freefont-ttf.
  return {
      {{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
       {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 0}},
      {{"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", 0},
       {"/usr/share/fonts/truetype/noto/NotoSans-SemiBold.ttf", 0}},
      {{"/usr/share/fonts/truetype/freefont/FreeSans.ttf", 0},
       {"/usr/share/fonts/truetype/freefont/FreeSansBold.ttf", 0}},
  };
}

// The first candidate with a readable regular face wins, even if a later one has both faces.
std::optional<ScriptFallback> read_script_fallback(
    const std::vector<ScriptFallbackCandidate>& candidates) {
  auto read = [](const FontCandidate& c) -> std::optional<std::pair<std::string, FontData>> {
    auto bytes = read_font_file(c.path);
    if (!bytes) return std::nullopt;
    // The span below is taken from this shared vector, so it stays valid for as long as a copy of
    // the FontData holds owned.
    auto owned = std::make_shared<const std::vector<unsigned char>>(std::move(*bytes));
    FontData data{.source = FontSource::File,
                  .bytes = std::span<const unsigned char>(owned->data(), owned->size()),
                  .owned = owned,
                  .index = c.index,
                  .glyphs = GlyphSet::Scripts};
    return std::pair{fallback_font_name(c.path), std::move(data)};
  };
  for (const auto& c : candidates) {
    auto regular = read(c.regular);
    if (!regular) continue;
    auto bold = read(c.bold);
    // The copy shares the bytes through owned; the file is not read or stored twice.
    if (!bold) bold = regular;
    return ScriptFallback{std::move(*regular), std::move(*bold)};
  }
  return std::nullopt;
}

std::vector<FontCandidate> east_asian_candidates() {
  // Debian's packages: fonts-noto-cjk (face 0 is the Japanese one), fonts-ipafont-gothic,
  // fonts-ipaexfont-gothic, fonts-takao-gothic, fonts-vlgothic, the Japanese alternative,
  // fonts-wqy-microhei, fonts-wqy-zenhei, fonts-droid-fallback, fonts-arphic-uming,
  // fonts-nanum and fonts-unfonts-core.
  static constexpr const char* kPaths[] = {
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
      "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
      "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf",
      "/usr/share/fonts/truetype/takao-gothic/TakaoGothic.ttf",
      "/usr/share/fonts/truetype/vlgothic/VL-Gothic-Regular.ttf",
      "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf",
      "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
      "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
      "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
      "/usr/share/fonts/truetype/arphic/uming.ttc",
      "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
      "/usr/share/fonts/truetype/unfonts-core/UnDotum.ttf",
  };
  std::vector<FontCandidate> out;
  for (const char* p : kPaths) out.push_back(FontCandidate{p, 0});
  return out;
}

// Tests presence only; whether the bytes can be read shows later, in install_fallback.
std::optional<FontCandidate> first_existing(const std::vector<FontCandidate>& candidates) {
  for (const auto& c : candidates) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(c.path, ec)) return c;
  }
  return std::nullopt;
}

// Built from the file name alone: "/a/NotoSansCJK-Regular.ttc" gives "system-NotoSansCJK-Regular",
// and "x.y.ttf" gives "system-x.y". Directory and face index play no part.
std::string fallback_font_name(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  std::string stem;
  if (!file.empty() && file != "." && file != "..") {
    const auto dot = file.rfind('.');
    // A name whose only dot leads it (".hidden") keeps the whole name.
    stem = (dot == std::string::npos || dot == 0) ? file : file.substr(0, dot);
  }
  if (stem.empty() || !core::text::is_valid_utf8(stem)) return "system-east-asian";
  return "system-" + stem;
}

bool ui_fonts_live(const FontTarget& target) { return target.has_family(kHeading); }

// On false the target has not been touched.
bool install_fallback(FontTarget& target, const FontCandidate& candidate) {
  auto bytes = read_font_file(candidate.path);
  if (!bytes) return false;
  auto owned = std::make_shared<const std::vector<unsigned char>>(std::move(*bytes));
  FontData data{.source = FontSource::File,
                .bytes = std::span<const unsigned char>(owned->data(), owned->size()),
                .owned = owned,
                .index = candidate.index,
                .glyphs = GlyphSet::EastAsian};
  target.add_font(fallback_font_name(candidate.path), std::move(data), kProportional);
  return true;
}

void WindowFonts::frame(FontTarget& target, bool needs_east_asian_font) {
  if (!ui_live_) {
    if (!scripts_read_) {
      // Set before the attempt, so a failed search is neither repeated nor logged again on later
      // frames.
      scripts_read_ = true;
      script_fallback_ = read_script_fallback(scripts_);
      if (!script_fallback_) {
        KEEL_WARN("no system font for the letters and signs Instrument Sans lacks was found");
      }
    }
    // A target may only queue what set_fonts gives it, as ImGuiFonts does until before_frame. The
    // family is therefore looked for first, and ui_live_ turns true on a later frame than the
    // request.
    const bool live = ui_fonts_live(target);
    if (!live) target.set_fonts(ui_font_definitions(script_fallback_));
    ui_live_ = live;
  }
  if (!needs_east_asian_font || fallback_tried_) return;
  // One attempt per WindowFonts, whether it succeeds or not.
  fallback_tried_ = true;
  const auto candidate = first_existing(candidates_);
  if (candidate && install_fallback(target, *candidate)) {
    KEEL_INFO("loaded a font for East Asian titles path={}", candidate->path.string());
  } else {
    KEEL_WARN("no system font for East Asian titles was found");
  }
}

}  // namespace keel::gui::fonts
