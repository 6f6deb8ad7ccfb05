/*
 * Paints picture files as thumbnails, keeping their textures in a bounded cache. A paint looks up
 * the key; on a miss, and within a per-pass budget, it reads the file, decodes and shrinks it,
 * creates a texture and may evict older ones. Whatever cannot be shown yet, or at all, becomes a
 * placeholder. Passes drive the lifetime rules: a texture drawn in the current pass stays until a
 * later one, because the frame still refers to it. The cache state is shared under one mutex,
 * which is let go before the final drawing.
 */
#include "keel/gui/thumbs/thumbs.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>

#include "keel/core/log.hpp"

namespace keel::gui::thumbs {
namespace {

// The path's components: a leading root, then the names between separators; empty names (from
// doubled or trailing separators) are not components.
template <class Fn>
void for_each_component(const std::filesystem::path& path, Fn&& fn) {
  const std::string& text = path.native();
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    fn(std::string_view("/"));
    pos = 1;
  }
  while (pos < text.size()) {
    // find gives npos when no separator is left; min turns that into the end of the text, so the
    // last name needs no case of its own.
    const std::size_t end = std::min(text.find('/', pos), text.size());
    if (end > pos) fn(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
  }
}

std::vector<std::string_view> components(const std::filesystem::path& path) {
  std::vector<std::string_view> out;
  for_each_component(path, [&](std::string_view c) { out.push_back(c); });
  return out;
}

enum class ReadFailure { Io, TooLarge };

// Reads a whole regular file of at most `limit` bytes. Exactly `limit` bytes pass, one more gives
// TooLarge; each return after the open closes the descriptor first.
tl::expected<std::vector<std::uint8_t>, ReadFailure> read_file(const std::filesystem::path& path,
                                                               std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(ReadFailure::Io);
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // Asking the open descriptor rather than the path means that the type and size belong to the
  // very file being read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(ReadFailure::Io);
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return tl::unexpected(ReadFailure::TooLarge);
  }
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return tl::unexpected(ReadFailure::Io);
    }
    if (n == 0) break;
    // The size was taken before reading and the file may have grown since, so the limit is
    // enforced on the bytes that really arrive.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return tl::unexpected(ReadFailure::TooLarge);
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

// Rounds down but stays within 1 to 4294967295, so a side never becomes zero and the cast never
// overflows.
std::uint32_t scaled(std::uint32_t side, double scale) {
  const double v = std::floor(static_cast<double>(side) * scale);
  // Written as a negation so that NaN also ends up as 1.
  if (!(v >= 1.0)) return 1;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

bool operator==(const ThumbKey& a, const ThumbKey& b) {
  return a.variant == b.variant && a.tag == b.tag && components(a.path) == components(b.path);
}

// Built from the same components that the equality compares, so two spellings of one path hash
// alike. Each step mixes in shifted copies of the running value, which makes the order of the
// names count.
std::size_t ThumbKeyHash::operator()(const ThumbKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.tag) ^ (std::size_t{key.variant} << 1);
  for_each_component(key.path, [&](std::string_view c) {
    h ^= std::hash<std::string_view>{}(c) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  });
  return h;
}

PixelSize box_for(bool large) { return large ? PixelSize{480, 270} : PixelSize{160, 90}; }

// Scales by the tighter of the two ratios, so the whole picture fits the box with its proportions
// kept, give or take the rounding. 320 x 720 in 160 x 90 gives min(0.5, 0.125) = 0.125, hence 40 x
// 90. A picture smaller than the box is enlarged: 80 x 45 becomes 160 x 90.
PixelSize fit_size(PixelSize picture, PixelSize box) {
  if (picture.width == 0 || picture.height == 0) return {1, 1};
  const double scale = std::min(static_cast<double>(box.width) / picture.width,
                                static_cast<double>(box.height) / picture.height);
  return {scaled(picture.width, scale), scaled(picture.height, scale)};
}

// Picks the centred part of the picture that has the target's proportions, so it fills the target
// without being stretched.
UvRect crop_to_fill(PixelSize picture, Rect target) {
  if (picture.width == 0 || picture.height == 0 || !(target.width() > 0) ||
      !(target.height() > 0)) {
    return {};
  }
  const float a = static_cast<float>(picture.width) / static_cast<float>(picture.height);
  const float r = target.width() / target.height();
  // Picture narrower than the target: full width, with top and bottom cut. A square in a 200 x 100
  // target has a = 1 and r = 2, so v runs from 0.25 to 0.75.
  if (a <= r) return {0.0f, (1.0f - a / r) / 2.0f, 1.0f, (1.0f + a / r) / 2.0f};
  // Picture wider than the target: full height, with the sides cut equally.
  return {(1.0f - r / a) / 2.0f, 0.0f, (1.0f + r / a) / 2.0f, 1.0f};
}

// Moves each edge to the nearest physical pixel. At 2 pixels per point, 10.3 becomes 20.6, rounds
// to 21 and returns as 10.5. A scale that is zero, negative or NaN leaves the rect alone.
Rect snap_to_pixels(Rect rect, float ppp) {
  if (!(ppp > 0)) return rect;
  auto snap = [ppp](float v) { return std::round(v * ppp) / ppp; };
  return {snap(rect.min_x), snap(rect.min_y), snap(rect.max_x), snap(rect.max_y)};
}

float corner_radius(bool large) { return large ? 6.0f : 3.0f; }

PlaceholderColors placeholder_colors(bool dark) {
  if (dark) return {{44, 48, 66}, {154, 161, 184}};
  return {{214, 210, 198}, {85, 90, 112}};
}

std::string_view text(DecodeError error) noexcept {
  switch (error) {
    case DecodeError::NotAPicture:
      return "the file is not a picture this program can read";
    case DecodeError::TooLarge:
      return "the picture is larger than any thumbnail";
    case DecodeError::ResizeFailed:
      return "the picture could not be resized";
  }
  return "unknown error";
}

tl::expected<Image, DecodeError> decode_fitted(std::span<const std::uint8_t> bytes, PixelSize box) {
  // The decoder takes its length as an int, so longer input is refused before the cast.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return tl::unexpected(DecodeError::NotAPicture);
  }
  const int len = static_cast<int>(bytes.size());
  int w = 0;
  int h = 0;
  int channels = 0;
  // The header's size decides before any pixel memory is taken.
  if (stbi_info_from_memory(bytes.data(), len, &w, &h, &channels) == 0 || w <= 0 || h <= 0) {
    return tl::unexpected(DecodeError::NotAPicture);
  }
  // The product is formed in 64 bits, so it cannot wrap and slip under the pixel limit.
  if (static_cast<std::uint32_t>(w) > kMaxDecodeSide ||
      static_cast<std::uint32_t>(h) > kMaxDecodeSide ||
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxDecodePixels) {
    return tl::unexpected(DecodeError::TooLarge);
  }
  int dw = 0;
  int dh = 0;
  // The final 4 asks for RGBA whatever the file holds, which is what the resize and the texture
  // upload count on.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), len, &dw, &dh, &channels, 4);
  if (pixels == nullptr) return tl::unexpected(DecodeError::NotAPicture);
  // The decoder reads the header again; it must agree with what was checked.
  if (dw != w || dh != h) {
    stbi_image_free(pixels);
    return tl::unexpected(DecodeError::NotAPicture);
  }
  const PixelSize out_size =
      fit_size({static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}, box);
  Image out{out_size, std::vector<std::uint8_t>(std::size_t{out_size.width} * out_size.height * 4)};
  const int ok =
      stbir_resize_uint8_srgb(pixels, w, h, 0, out.rgba.data(), static_cast<int>(out_size.width),
                              static_cast<int>(out_size.height), 0, 4, 3, 0);
  stbi_image_free(pixels);
  if (ok == 0) return tl::unexpected(DecodeError::ResizeFailed);
  return out;
}

void paint_placeholder(Canvas& canvas, Rect rect, bool large) {
  const auto colours = placeholder_colors(canvas.dark());
  canvas.fill_rounded(rect, corner_radius(large), colours.fill);
  const float y = (rect.min_y + rect.max_y) / 2.0f;
  canvas.line(rect.min_x + rect.width() * 0.3f, y, rect.min_x + rect.width() * 0.7f, y, 1.0f,
              colours.line);
}

// Retired textures are no longer in the map, so both lists have to be released. The store must
// still be alive here.
ThumbTextures::~ThumbTextures() {
  for (const auto& [key, entry] : entries_) {
    if (entry.loaded) store_.release(entry.texture);
  }
  for (TextureId t : retired_) store_.release(t);
}

// Every paint calls this, but only the first one in a pass gets beyond the check. pass_seen_ lets
// the very first pass through even if its number equals the initial pass_.
void ThumbTextures::begin_pass(std::uint64_t pass) {
  if (pass_seen_ && pass == pass_) return;
  pass_seen_ = true;
  pass_ = pass;
  loads_this_pass_ = 0;
  // The previous pass has been rendered: what it retired is no longer referred to.
  for (TextureId t : retired_) store_.release(t);
  retired_.clear();
}

// Runs with mutex_ held. A failure comes back as a default Entry, which paint stores like any
// other, so a bad file is not read again at each paint.
ThumbTextures::Entry ThumbTextures::load(const ThumbKey& key, bool large) {
  auto bytes = read_file(key.path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error() == ReadFailure::TooLarge) {
      KEEL_DEBUG("thumbnail not readable path={} error={}", key.path.string(),
                 text(DecodeError::TooLarge));
    }
    return {};
  }
  auto image = decode_fitted(*bytes, box_for(large));
  if (!image) {
    KEEL_DEBUG("thumbnail not readable path={} error={}", key.path.string(), text(image.error()));
    return {};
  }
  auto texture = store_.create("thumb:" + key.tag, *image);
  if (!texture) {
    KEEL_DEBUG("thumbnail not readable path={} error={}", key.path.string(),
               "no texture could be made");
    return {};
  }
  return Entry{true, *texture, image->size, pass_};
}

// Brings the number of loaded textures down to kMaxTextures, least recently drawn first. Textures
// of the current pass are exempt, so the count may stay above the limit: with three too many and
// only two from earlier passes, both go and one remains in excess.
void ThumbTextures::evict() {
  std::vector<std::pair<std::uint64_t, const ThumbKey*>> candidates;
  std::size_t loaded = 0;
  for (const auto& [key, entry] : entries_) {
    if (!entry.loaded) continue;
    ++loaded;
    // A texture drawn in this pass is still in the frame's draw data: never released now.
    // The rest go in the order they were last drawn, not in the map's (hash) order among the
    // many that one pass drew.
    if (entry.last_used != pass_) candidates.emplace_back(entry.last_draw, &key);
  }
  if (loaded <= kMaxTextures) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The keys are copied because the candidates point into the map, and erasing an entry destroys
  // the key it holds.
  std::vector<ThumbKey> doomed;
  for (const auto& c : candidates) {
    if (loaded - doomed.size() <= kMaxTextures) break;
    doomed.push_back(*c.second);
  }
  for (const auto& key : doomed) {
    auto it = entries_.find(key);
    store_.release(it->second.texture);
    entries_.erase(it);
  }
}

void ThumbTextures::paint(Canvas& canvas, Rect rect, const std::filesystem::path& path,
                          std::string_view key, bool large) {
  std::optional<std::pair<TextureId, PixelSize>> drawn;
  {
    std::lock_guard lock(mutex_);
    begin_pass(canvas.pass());
    ThumbKey k{path, std::string(key), static_cast<std::uint8_t>(large ? 1 : 0)};
    auto it = entries_.find(k);
    if (it != entries_.end()) {
      if (it->second.loaded) {
        it->second.last_used = pass_;
        it->second.last_draw = ++draws_;
        drawn.emplace(it->second.texture, it->second.size);
      }
    } else if (loads_this_pass_ >= kLoadsPerPass) {
      canvas.request_repaint();
    } else {
      // Counted before the attempt, so failed loads use up the budget too.
      ++loads_this_pass_;
      Entry entry = load(k, large);
      entry.last_draw = ++draws_;
      auto [slot, inserted] = entries_.try_emplace(std::move(k), entry);
      if (!inserted) {
        if (slot->second.loaded) retired_.push_back(slot->second.texture);
        slot->second = entry;
      }
      if (entry.loaded) {
        drawn.emplace(entry.texture, entry.size);
        // Only a successful load can raise the count. The new entry carries the current pass, so
        // it cannot be evicted here.
        evict();
      }
    }
  }
  if (!drawn) {
    paint_placeholder(canvas, rect, large);
    return;
  }
  // The crop is computed from the snapped rect, since snapping can change the proportions
  // slightly.
  const Rect snapped = snap_to_pixels(rect, canvas.pixels_per_point());
  canvas.image(drawn->first, snapped, crop_to_fill(drawn->second, snapped), corner_radius(large));
}

// A copied, unsorted snapshot of the loaded entries, including those drawn in the current pass.
std::vector<EvictionCandidate> ThumbTextures::eviction_candidates() const {
  std::lock_guard lock(mutex_);
  std::vector<EvictionCandidate> out;
  for (const auto& [key, entry] : entries_) {
    if (entry.loaded) out.push_back({entry.last_used, key});
  }
  return out;
}

std::optional<PixelSize> ThumbTextures::texture_size(const ThumbKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.loaded) return std::nullopt;
  return it->second.size;
}

// True only after a load was tried and failed; a key that was never tried, or has been evicted,
// gives false.
bool ThumbTextures::failed(const ThumbKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it != entries_.end() && !it->second.loaded;
}

std::size_t ThumbTextures::loaded_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [](const auto& e) { return e.second.loaded; }));
}

}  // namespace keel::gui::thumbs
