/*
 * Runs the thumbnail cache on real JPEG files in a temporary directory, with a fake texture store
 * and canvas. Each paint either draws a texture or leaves a placeholder, and the tests count both,
 * pass by pass. They fix the limits the cache works within: how many pictures it loads in a pass,
 * how many textures it keeps, and which it may release. The last test calls the decoder directly
 * with headers that claim impossible sizes.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <string>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/gui/thumbs/thumbs.hpp"
#include "thumbs/fakes.hpp"

namespace keel::gui::thumbs {
namespace {

using core::testing::CapturedLog;
using core::testing::TempDir;
using testing::FakeCanvas;
using testing::FakeTextureStore;
using testing::make_jpeg;
using testing::with_claimed_size;

// The same size as the small class box, so a 16:9 picture is drawn whole.
const Rect kCell{0, 0, 160, 90};
const Rect kDetails{0, 0, 192, 108};

// Each test makes its cache as a local, so it is gone before these members are; the cache releases
// its textures into the store when it is destroyed.
class ThumbTexturesTest : public ::testing::Test {
 protected:
  FakeTextureStore store_;
  FakeCanvas canvas_;
  TempDir dir_;
};

TEST_F(ThumbTexturesTest, PicturesBecomeTexturesOfTheirSizeClass) {
  const auto big = dir_.write_file("big.jpg", make_jpeg(1920, 1080));
  const auto small = dir_.write_file("small.jpg", make_jpeg(100, 40));
  {
    // The inner scope ends the cache's life before the last check looks at what is still live.
    ThumbTextures cache(store_);
    cache.paint(canvas_, kDetails, big, "etag-big", true);
    cache.paint(canvas_, kCell, small, "etag-small", false);
    // The same file in both classes is two textures.
    cache.paint(canvas_, kCell, big, "etag-big", false);

    ASSERT_EQ(store_.made.size(), 3u);
    EXPECT_EQ(store_.made[0].name, "thumb:etag-big");
    EXPECT_EQ(store_.made[0].size, (PixelSize{480, 270}));
    EXPECT_EQ(store_.made[1].size, (PixelSize{160, 64}));
    EXPECT_EQ(store_.made[2].size, (PixelSize{160, 90}));
    // The last field of the key is the size class: 1 for large, 0 for small.
    EXPECT_EQ(cache.texture_size({big, "etag-big", 1}), (PixelSize{480, 270}));
    EXPECT_EQ(cache.texture_size({big, "etag-big", 0}), (PixelSize{160, 90}));

    ASSERT_EQ(canvas_.images.size(), 3u);
    EXPECT_EQ(canvas_.images[0].texture, store_.made[0].id);
    EXPECT_EQ(canvas_.images[0].radius, 6.0f);
    EXPECT_EQ(canvas_.images[0].uv, (UvRect{0, 0, 1, 1}));
    EXPECT_EQ(canvas_.images[1].radius, 3.0f);
    // 160 x 64 is wider than a 16:9 cell: it fills the height and loses a little at the sides.
    EXPECT_GT(canvas_.images[1].uv.u0, 0.0f);
    // The picture's ratio is 2.5 and the cell's about 1.778, so some 0.711 of the width is kept
    // and `u0` is about 0.144. The full height stays.
    EXPECT_EQ(canvas_.images[1].uv.v0, 0.0f);
    // No placeholder was needed: the first paint of a picture loads and draws it in the same pass.
    EXPECT_TRUE(canvas_.filled.empty());

    // Later passes draw the kept texture without decoding again.
    canvas_.next_pass();
    canvas_.ppp = 2.0f;
    // The path is put together anew from its parts and must still find the entry made above. At
    // two pixels to a point, 0.2 is 0.4 pixels and snaps to 0, and 192.2 is 384.4 and snaps to
    // 192.
    cache.paint(canvas_, Rect{0.2f, 0.2f, 192.2f, 108.2f},
                std::filesystem::path("/") / dir_.path().relative_path() / "" / "big.jpg",
                "etag-big", true);
    EXPECT_EQ(store_.made.size(), 3u);
    ASSERT_EQ(canvas_.images.size(), 1u);
    EXPECT_EQ(canvas_.images[0].rect, (Rect{0, 0, 192, 108}));
  }
  // Dropping the cache releases every texture.
  EXPECT_TRUE(store_.live.empty());
}

TEST_F(ThumbTexturesTest, SquarePictureShowsItsMiddleBandInAWideCell) {
  const auto square = dir_.write_file("square.jpg", make_jpeg(300, 300));
  ThumbTextures cache(store_);
  cache.paint(canvas_, kCell, square, "sq", false);
  ASSERT_EQ(canvas_.images.size(), 1u);
  // The square keeps 0.5625 of its height, with 0.21875 cut from each end.
  EXPECT_EQ(canvas_.images[0].uv, (UvRect{0.0f, 0.21875f, 1.0f, 0.78125f}));
}

TEST_F(ThumbTexturesTest, ThirtyNewPicturesFillInOverFourPasses) {
  const auto file = dir_.write_file("t.jpg", make_jpeg(64, 36));
  ThumbTextures cache(store_);
  // At most eight new pictures are loaded in a pass, so the fourth has only six left to do.
  const std::size_t expected_made[] = {8, 16, 24, 30};
  // Each paint that had to wait asks for a repaint: 30 - 8 = 22 in the first pass, and none once
  // everything is loaded. Without these requests an idle window would not fill in.
  const int expected_repaints[] = {22, 14, 6, 0};
  for (int pass = 0; pass < 4; ++pass) {
    // One file under thirty keys makes thirty separate entries, so no further files are needed.
    for (int i = 0; i < 30; ++i) cache.paint(canvas_, kCell, file, "k" + std::to_string(i), false);
    EXPECT_EQ(store_.made.size(), expected_made[pass]) << "pass " << pass;
    EXPECT_EQ(canvas_.repaints, expected_repaints[pass]) << "pass " << pass;
    EXPECT_EQ(canvas_.images.size(), expected_made[pass]) << "pass " << pass;
    EXPECT_EQ(canvas_.filled.size(), 30 - expected_made[pass]) << "pass " << pass;
    canvas_.next_pass();
  }
}

TEST_F(ThumbTexturesTest, BrokenOrHugePicturesBecomeFailedEntriesThatAreNotRetried) {
  const std::string good = make_jpeg(64, 36);
  // `wide.jpg` claims only 200,000 pixels and is still refused, so the length of a side is limited
  // by itself. `missing.jpg` is never written for the first paint and must fail without a log
  // line.
  const struct {
    const char* name;
    std::string bytes;
    const char* logged;  // the debug line's error, or none
  } cases[] = {
      {"empty.jpg", "", "the file is not a picture this program can read"},
      {"text.jpg", "this is not a picture at all",
       "the file is not a picture this program can read"},
      {"cut.jpg", good.substr(0, 30), "the file is not a picture this program can read"},
      {"huge.jpg", with_claimed_size(good, 60000, 60000),
       "the picture is larger than any thumbnail"},
      {"wide.jpg", with_claimed_size(good, 20000, 10), "the picture is larger than any thumbnail"},
      {"missing.jpg", "", nullptr},
  };
  ThumbTextures cache(store_);
  for (const auto& c : cases) {
    const auto path = dir_ / c.name;
    if (c.logged != nullptr) dir_.write_file(c.name, c.bytes);
    CapturedLog log;
    // The expected lines are at debug level, so the logger has to let that level through.
    spdlog::default_logger()->set_level(spdlog::level::debug);
    // Clears the drawings of the case before and starts a pass in which loading is allowed again.
    canvas_.next_pass();
    cache.paint(canvas_, kCell, path, "k", false);
    EXPECT_TRUE(cache.failed({path, "k", 0})) << c.name;
    EXPECT_TRUE(canvas_.images.empty()) << c.name;
    // A failed picture still shows its placeholder.
    EXPECT_EQ(canvas_.filled.size(), 1u) << c.name;
    if (c.logged != nullptr) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{"debug thumbnail not readable path=" +
                                                      path.string() + " error=" + c.logged})
          << c.name;
    } else {
      EXPECT_EQ(log.text(), "") << c.name;
    }
    // Mended on disk, the picture still is not read again while the window lives.
    dir_.write_file(c.name, good);
    canvas_.next_pass();
    cache.paint(canvas_, kCell, path, "k", false);
    EXPECT_TRUE(canvas_.images.empty()) << c.name;
  }
  // Neither the first attempts nor the paints after mending reached the texture store.
  EXPECT_TRUE(store_.made.empty());
  // A new key for the same path is a new picture.
  cache.paint(canvas_, kCell, dir_ / "text.jpg", "k2", false);
  EXPECT_EQ(store_.made.size(), 1u);
}

TEST_F(ThumbTexturesTest, The401stPictureEvictsTheOneDrawnLongestAgo) {
  const auto file = dir_.write_file("t.jpg", make_jpeg(32, 18));
  ThumbTextures cache(store_);
  // One new picture per pass stays under the loading limit, so each is loaded at once.
  for (int i = 0; i < 401; ++i) {
    cache.paint(canvas_, kCell, file, "k" + std::to_string(i), false);
    // Keep the first one fresh: the second one becomes the oldest.
    if (i > 0) cache.paint(canvas_, kCell, file, "k0", false);
    canvas_.next_pass();
  }
  EXPECT_EQ(cache.loaded_count(), 400u);
  ASSERT_EQ(store_.released.size(), 1u);
  // `k0` is drawn again in each pass, so `k1`, the second texture made, has waited longest when
  // the 401st exceeds the limit of 400.
  EXPECT_EQ(store_.released[0], store_.made[1].id);
  EXPECT_FALSE(cache.texture_size({file, "k1", 0}));
  EXPECT_TRUE(cache.texture_size({file, "k0", 0}));
  // Eviction is not failure: the entry has lost its texture but may be loaded again.
  EXPECT_FALSE(cache.failed({file, "k1", 0}));
  EXPECT_EQ(cache.eviction_candidates().size(), 400u);

  // An evicted picture comes back when drawn again.
  cache.paint(canvas_, kCell, file, "k1", false);
  EXPECT_TRUE(cache.texture_size({file, "k1", 0}));
  // The count stays at the limit, so another texture had to give way.
  EXPECT_EQ(cache.loaded_count(), 400u);
}

TEST_F(ThumbTexturesTest, ATextureDrawnInThisPassIsNeverReleasedInIt) {
  const auto file = dir_.write_file("t.jpg", make_jpeg(32, 18));
  ThumbTextures cache(store_);
  const auto key = [](int i) { return "k" + std::to_string(i); };
  for (int i = 0; i < 400; ++i) {
    cache.paint(canvas_, kCell, file, key(i), false);
    // A new pass after each eighth picture, since no more than eight are loaded in one. After 50
    // passes all 400 are there.
    if (i % 8 == 7) canvas_.next_pass();
  }
  canvas_.next_pass();
  ASSERT_EQ(cache.loaded_count(), 400u);

  // One pass draws all 400 and one more: every texture is in this frame's draw data.
  for (int i = 0; i <= 400; ++i) cache.paint(canvas_, kCell, file, key(i), false);
  EXPECT_TRUE(store_.released.empty());
  // The limit gives way for this pass: releasing any of the 401 would take away a texture that is
  // already in the frame.
  EXPECT_EQ(cache.loaded_count(), 401u);
  for (const auto& drawn : canvas_.images) EXPECT_TRUE(store_.live.count(drawn.texture));

  // The next pass draws a new one; the cache shrinks back with textures not drawn in it, the
  // ones the last pass drew first.
  canvas_.next_pass();
  // Brings the count to 402, two over the limit. `k0` and `k1` go, as they were drawn first in the
  // last pass.
  cache.paint(canvas_, kCell, file, key(401), false);
  cache.paint(canvas_, kCell, file, key(5), false);
  EXPECT_EQ(store_.released.size(), 2u);
  EXPECT_FALSE(cache.texture_size({file, key(0), 0}));
  EXPECT_FALSE(cache.texture_size({file, key(1), 0}));
  EXPECT_EQ(cache.loaded_count(), 400u);
  // What this pass has drawn, `k401` and `k5`, must have kept its textures.
  for (const auto& drawn : canvas_.images) EXPECT_TRUE(store_.live.count(drawn.texture));
  EXPECT_TRUE(cache.texture_size({file, key(401), 0}));
}

TEST(DecodeFitted, ChecksTheHeaderBeforeDecoding) {
  const std::string good = make_jpeg(64, 36);
  // The span only borrows the string. A temporary passed to it lives until the end of the full
  // expression, which is long enough for a call made within it.
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto ok = decode_fitted(bytes(good), box_for(true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, (PixelSize{480, 270}));
  EXPECT_EQ(ok->rgba.size(), 480u * 270u * 4u);
  // The colour survives the resize, opaque.
  EXPECT_NEAR(ok->rgba[4 * (135 * 480 + 240)], 200, 8);
  // The fourth byte is alpha, which a JPEG does not have; the decoder must fill in 255.
  EXPECT_EQ(ok->rgba[4 * (135 * 480 + 240) + 3], 255);

  const std::string huge = with_claimed_size(good, 60000, 60000);
  // The helper returns an empty string if it finds no frame header, and that would test the wrong
  // error below.
  ASSERT_FALSE(huge.empty());
  // 60000 x 60000 pixels would take 14.4 GB as RGBA, so the size must be refused from the header
  // alone.
  EXPECT_EQ(decode_fitted(bytes(huge), box_for(true)).error(), DecodeError::TooLarge);
  // Within each side's limit, but more pixels than an 8K frame.
  EXPECT_EQ(decode_fitted(bytes(with_claimed_size(good, 16000, 16000)), box_for(true)).error(),
            DecodeError::TooLarge);
  // A claimed width of 0 counts as no picture, just as empty input does.
  EXPECT_EQ(decode_fitted(bytes(with_claimed_size(good, 0, 10)), box_for(true)).error(),
            DecodeError::NotAPicture);
  EXPECT_EQ(decode_fitted({}, box_for(true)).error(), DecodeError::NotAPicture);
}

}  // namespace
}  // namespace keel::gui::thumbs
