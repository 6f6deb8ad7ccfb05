/*
 * Checks the thumbnail rules that need neither files nor textures: key equality, fitting a picture
 * to its size class, cropping it to a rectangle, snapping to pixels and painting the placeholder.
 * Most are pure functions compared with worked values; the placeholder is drawn on a small
 * recording canvas.
 */
#include <gtest/gtest.h>

#include "keel/gui/thumbs/thumbs.hpp"

namespace keel::gui::thumbs {
namespace {

TEST(ThumbKey, PathsCompareByComponents) {
  const struct {
    ThumbKey a;
    ThumbKey b;
    bool equal;
  } cases[] = {
      {{"/cache/thumbs/a.jpg", "k", 0}, {"/cache/thumbs/a.jpg", "k", 0}, true},
      {{"/cache//thumbs/a.jpg", "k", 0}, {"/cache/thumbs/a.jpg", "k", 0}, true},
      {{"/cache/thumbs/", "k", 1}, {"/cache/thumbs", "k", 1}, true},
      {{"//cache///thumbs//a.jpg", "k", 0}, {"/cache/thumbs/a.jpg", "k", 0}, true},
      {{"cache/a.jpg", "k", 0}, {"/cache/a.jpg", "k", 0}, false},
      {{"/cache/a.jpg", "k", 0}, {"/cache/b.jpg", "k", 0}, false},
      {{"/cache/a.jpg", "k", 0}, {"/cache/a.jpg", "K", 0}, false},
      {{"/cache/a.jpg", "k", 0}, {"/cache/a.jpg", "k", 1}, false},
      {{"/cache/ab", "k", 0}, {"/cache/a/b", "k", 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.path << " vs " << c.b.path;
    // Equal keys must hash alike, or a map would keep the same picture twice.
    if (c.equal) EXPECT_EQ(ThumbKeyHash{}(c.a), ThumbKeyHash{}(c.b)) << c.a.path;
  }
}

TEST(FitSize, FitsTheSizeClassBoxEnlargingSmallPictures) {
  // The smaller of the two side ratios scales both sides, and fractions are dropped. 100 x 40 in
  // 160 x 90 has the ratios 1.6 and 2.25, so it becomes 160 x 64. 1080 x 1920 in 480 x 270 gives a
  // width of 151.875, hence 151. A side that would fall to 0 is raised to 1, and an empty picture
  // becomes 1 x 1.
  const struct {
    PixelSize picture;
    bool large;
    PixelSize fitted;
  } cases[] = {
      {{1920, 1080}, true, {480, 270}}, {{1920, 1080}, false, {160, 90}},
      {{100, 40}, false, {160, 64}},    {{1080, 1920}, true, {151, 270}},
      {{1, 1}, false, {90, 90}},        {{100000, 1}, false, {160, 1}},
      {{1, 100000}, true, {1, 270}},    {{0, 10}, true, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_size(c.picture, box_for(c.large)), c.fitted)
        << c.picture.width << "x" << c.picture.height << (c.large ? " large" : " small");
  }
}

TEST(CropToFill, KeepsTheMiddleOfThePicture) {
  // Filling this rectangle with a square picture keeps 90/160 = 0.5625 of its height. The rest is
  // halved, so 0.21875 goes at the top and as much at the bottom.
  const Rect wide{0, 0, 160, 90};
  // Placed away from the origin, as the crop depends on the size of the rectangle and not on its
  // position.
  const Rect square{10, 10, 110, 110};
  // A square picture in a 16:9 rectangle: its middle band, top and bottom cut.
  EXPECT_EQ(crop_to_fill({500, 500}, wide), (UvRect{0.0f, 0.21875f, 1.0f, 0.78125f}));
  // A 16:9 picture in a square: its middle, the sides cut.
  EXPECT_EQ(crop_to_fill({160, 90}, square), (UvRect{0.21875f, 0.0f, 0.78125f, 1.0f}));
  EXPECT_EQ(crop_to_fill({480, 270}, wide), (UvRect{0, 0, 1, 1}));
  // A rectangle without width has no usable ratio, so the whole picture is returned.
  EXPECT_EQ(crop_to_fill({480, 270}, Rect{5, 5, 5, 20}), (UvRect{0, 0, 1, 1}));
}

TEST(SnapToPixels, MovesCornersToWholePhysicalPixels) {
  EXPECT_EQ(snap_to_pixels({10.3f, 20.8f, 30.2f, 40.6f}, 1.0f), (Rect{10, 21, 30, 41}));
  // With two pixels to a point, corners land on half points: 10.3 is 20.6 pixels, rounds to 21 and
  // becomes 10.5, while 30.2 is 60.4 and becomes 30.
  EXPECT_EQ(snap_to_pixels({10.3f, 20.8f, 30.2f, 40.6f}, 2.0f), (Rect{10.5f, 21, 30, 40.5f}));
}

TEST(Placeholder, IsARoundedFillWithAMidLine) {
  // Fills and lines add to the same `colours` list, so its order also shows that the fill is
  // painted before the line.
  struct Recorder final : Canvas {
    std::uint64_t pass() const override { return 1; }
    float pixels_per_point() const override { return 1; }
    bool dark() const override { return dark_theme; }
    void fill_rounded(Rect r, float radius, Rgb c) override {
      fills.push_back(r);
      radii.push_back(radius);
      colours.push_back(c);
    }
    void line(float x0, float y0, float x1, float y1, float w, Rgb c) override {
      segments.push_back({x0, y0, x1, y1, w});
      colours.push_back(c);
    }
    void image(TextureId, Rect, UvRect, float) override { ++images; }
    void request_repaint() override {}
    bool dark_theme = true;
    std::vector<Rect> fills;
    std::vector<float> radii;
    std::vector<Rgb> colours;
    std::vector<std::vector<float>> segments;
    int images = 0;
  };
  Recorder dark;
  // The rectangle is 100 x 50 with its centre at (150, 35). The line runs through that centre from
  // 130 to 170, one point wide, and the large class gets the radius 6.
  paint_placeholder(dark, {100, 10, 200, 60}, true);
  EXPECT_EQ(dark.fills, (std::vector<Rect>{Rect{100, 10, 200, 60}}));
  EXPECT_EQ(dark.radii, std::vector<float>{6.0f});
  EXPECT_EQ(dark.segments, (std::vector<std::vector<float>>{{130, 35, 170, 35, 1}}));
  EXPECT_EQ(dark.colours, (std::vector<Rgb>{{44, 48, 66}, {154, 161, 184}}));

  Recorder light;
  light.dark_theme = false;
  paint_placeholder(light, {0, 0, 160, 90}, false);
  // The small class has a radius of 3; the theme changes only the colours.
  EXPECT_EQ(light.radii, std::vector<float>{3.0f});
  EXPECT_EQ(light.colours, (std::vector<Rgb>{{214, 210, 198}, {85, 90, 112}}));
  EXPECT_EQ(light.images, 0);
}

}  // namespace
}  // namespace keel::gui::thumbs
