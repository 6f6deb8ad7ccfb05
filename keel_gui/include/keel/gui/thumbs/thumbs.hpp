#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

/// Title thumbnails as toolkit textures: decoded on first use, at most 8 decodes per frame and
/// 400 textures kept. The GPU and the drawing are reached through `TextureStore` and `Canvas`, so
/// the cache rules run without a display; `GlTextureStore` and `ImGuiCanvas` are the window's.
namespace keel::gui::thumbs {

/// The texture cache's key: the picture's path (compared by its components, so doubled and
/// trailing separators make no difference), a tag that names this version of the picture, and a
/// one-byte variant (the size class).
struct ThumbKey {
  std::filesystem::path path;
  std::string tag;
  std::uint8_t variant = 0;
};
bool operator==(const ThumbKey& a, const ThumbKey& b);
struct ThumbKeyHash {
  std::size_t operator()(const ThumbKey& key) const noexcept;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

/// Points, the toolkit's coordinates.
struct Rect {
  float min_x = 0;
  float min_y = 0;
  float max_x = 0;
  float max_y = 0;
  float width() const noexcept { return max_x - min_x; }
  float height() const noexcept { return max_y - min_y; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

/// A texture's coordinate range, 0 to 1 on each axis.
struct UvRect {
  float u0 = 0;
  float v0 = 0;
  float u1 = 1;
  float v1 = 1;
  friend bool operator==(const UvRect&, const UvRect&) = default;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// The box a picture is fitted into: 480 x 270 when large (the title details), else 160 x 90.
PixelSize box_for(bool large);
/// Scales `picture` to fit `box` (enlarging small pictures), rounding down, at least 1 x 1.
PixelSize fit_size(PixelSize picture, PixelSize box);
/// The part of a picture that fills a rectangle of `target`'s aspect, cropped around its centre.
UvRect crop_to_fill(PixelSize picture, Rect target);
/// `rect` with its corners moved to whole physical pixels.
Rect snap_to_pixels(Rect rect, float pixels_per_point);
float corner_radius(bool large);

struct PlaceholderColors {
  Rgb fill;
  Rgb line;
};
PlaceholderColors placeholder_colors(bool dark);

/// 8-bit RGBA pixels, rows top first.
struct Image {
  PixelSize size;
  std::vector<std::uint8_t> rgba;
};

enum class DecodeError : std::uint8_t {
  NotAPicture,
  TooLarge,
  ResizeFailed,
};
std::string_view text(DecodeError error) noexcept;

/// Each side of a decoded picture is at most this many pixels...
inline constexpr std::uint32_t kMaxDecodeSide = 16384;
/// ...and the whole at most this many (an 8K frame), checked from the header before decoding.
inline constexpr std::uint64_t kMaxDecodePixels = 7680ull * 4320ull;

/// Decodes a picture (JPEG, PNG and the other formats of the image library), refusing one whose
/// header announces more than the limits above, and resizes it to exactly `fit_size(box)`.
tl::expected<Image, DecodeError> decode_fitted(std::span<const std::uint8_t> bytes, PixelSize box);

using TextureId = std::uintptr_t;

/// Where textures live (the GPU). Event-loop thread only.
class TextureStore {
 public:
  virtual ~TextureStore() = default;
  /// A texture of `image` with linear filtering, or none when it cannot be made.
  virtual std::optional<TextureId> create(std::string_view name, const Image& image) = 0;
  virtual void release(TextureId texture) = 0;
};

/// The window as the painter sees it during one frame.
class Canvas {
 public:
  virtual ~Canvas() = default;
  /// The toolkit's pass (frame) number.
  virtual std::uint64_t pass() const = 0;
  virtual float pixels_per_point() const = 0;
  virtual bool dark() const = 0;
  virtual void fill_rounded(Rect rect, float radius, Rgb colour) = 0;
  virtual void line(float x0, float y0, float x1, float y1, float width, Rgb colour) = 0;
  virtual void image(TextureId texture, Rect rect, UvRect uv, float radius) = 0;
  /// Asks for another frame soon, without user input.
  virtual void request_repaint() = 0;
};

/// Draws the neutral stand-in for a missing picture.
void paint_placeholder(Canvas& canvas, Rect rect, bool large);

/// An entry that holds a texture, as the eviction sees it.
struct EvictionCandidate {
  std::uint64_t last_used = 0;
  ThumbKey key;
};

/// The texture cache of one GUI context; it lives as long as the context and must be destroyed
/// while the store's GL context is still current (it releases every texture).
class ThumbTextures {
 public:
  static constexpr std::uint32_t kLoadsPerPass = 8;
  static constexpr std::size_t kMaxTextures = 400;
  /// Files larger than this are not thumbnails; they become failed entries.
  static constexpr std::uint64_t kMaxFileBytes = 32u << 20;

  explicit ThumbTextures(TextureStore& store) : store_(store) {}
  ~ThumbTextures();
  ThumbTextures(const ThumbTextures&) = delete;
  ThumbTextures& operator=(const ThumbTextures&) = delete;

  /// Draws the picture at `path` (named by `key`) into `rect`, or the placeholder while it is
  /// missing, waiting for a later pass, or unreadable. `large` picks the size class.
  void paint(Canvas& canvas, Rect rect, const std::filesystem::path& path, std::string_view key,
             bool large);

  /// The same for an optional reference with `path` and `key` members (the library row's).
  template <class Ref>
  void paint(Canvas& canvas, Rect rect, const std::optional<Ref>& ref, bool large) {
    if (!ref) {
      paint_placeholder(canvas, rect, large);
      return;
    }
    paint(canvas, rect, ref->path, ref->key, large);
  }

  /// The entries that hold a texture, in the map's order.
  std::vector<EvictionCandidate> eviction_candidates() const;
  /// The texture's pixel size when `key` holds one.
  std::optional<PixelSize> texture_size(const ThumbKey& key) const;
  bool failed(const ThumbKey& key) const;
  std::size_t loaded_count() const;

 private:
  struct Entry {
    bool loaded = false;
    TextureId texture = 0;
    PixelSize size;
    std::uint64_t last_used = 0;
    // Which draw used it last: orders the textures of one pass, oldest first.
    std::uint64_t last_draw = 0;
  };

  void begin_pass(std::uint64_t pass);
  Entry load(const ThumbKey& key, bool large);
  void evict();

  TextureStore& store_;
  mutable std::mutex mutex_;
  std::unordered_map<ThumbKey, Entry, ThumbKeyHash> entries_;
  std::uint64_t pass_ = 0;
  std::uint32_t loads_this_pass_ = 0;
  std::uint64_t draws_ = 0;
  bool pass_seen_ = false;
  // Textures that were drawn in the current pass wait for the next one: the frame's draw data
  // still refers to them until it is rendered.
  std::vector<TextureId> retired_;
};

}  // namespace keel::gui::thumbs
