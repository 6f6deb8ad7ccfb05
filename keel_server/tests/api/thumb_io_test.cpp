// Scaling thumbnails (ffmpeg-made JPEGs, checked by decoding the result), the picture cache's
// budget and order, and the route's query and ETag rules.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>

#include "api/serving_rig.hpp"
#include "keel/server/api/thumb.hpp"

namespace keel::server::api::thumb {
namespace {

namespace fs = std::filesystem;
using core::testing::run_ffmpeg;
using testing::slurp;

// A picture of `size` ("WxH"); any height, as the encoder's chroma is not subsampled first.
std::vector<std::uint8_t> jpeg(const fs::path& dir, const std::string& size) {
  // The size is part of the name, so pictures of different sizes can lie side by side in one
  // folder.
  const fs::path out = dir / ("p" + size + ".jpg");
  // The text before the "x" becomes the width of the scale filter and the text after it the
  // height, so "641x3" turns into scale=641:3.
  const auto r = run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180", "-vf",
                             "format=yuvj444p,scale=" + size.substr(0, size.find('x')) + ":" +
                                 size.substr(size.find('x') + 1),
                             "-frames:v", "1", "-q:v", "3", out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string s = slurp(out);
  return {s.begin(), s.end()};
}

// Reads only the header and decodes no picture, so it also works on the crafted 65000 x 65000
// file. The pair -1, -1 stands for a header that could not be read.
std::pair<int, int> dimensions(const std::vector<std::uint8_t>& bytes) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  const int r = tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &ht, &sub, &cs);
  tjDestroy(h);
  return r == 0 ? std::pair{w, ht} : std::pair{-1, -1};
}

// The folder and the large picture are made once for the whole suite, which saves an ffmpeg run
// per test. Tests share them and must copy full_hd before changing it.
class ScaleDown : public ::testing::Test {
 protected:
  static inline std::unique_ptr<core::testing::TempDir> dir;
  static inline std::vector<std::uint8_t> full_hd;
  static void SetUpTestSuite() {
    dir = std::make_unique<core::testing::TempDir>("keel-thumb-");
    full_hd = jpeg(dir->path(), "1920x1080");
  }
  static void TearDownTestSuite() { dir.reset(); }
};

TEST_F(ScaleDown, ScalesToExactlyTheWidth) {
  struct Case {
    std::string size;
    std::uint32_t width;
    std::pair<int, int> out;
  };
  // The last two cases are about the height. 1 * 160 / 1000 is 0.16 and must not become 0, and 3 *
  // 640 / 641 is about 2.995 and must become 3, not 2.
  for (const auto& c : {Case{"1920x1080", 640, {640, 360}}, Case{"1920x1080", 320, {320, 180}},
                        Case{"1000x1", 160, {160, 1}}, Case{"641x3", 640, {640, 3}}}) {
    SCOPED_TRACE(c.size);
    const auto src = c.size == "1920x1080" ? full_hd : jpeg(dir->path(), c.size);
    const auto scaled = scale_down(src, c.width);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(dimensions(*scaled), c.out);
  }
}

TEST_F(ScaleDown, LeavesWhatItNeedNotOrCannotScale) {
  // An empty result tells the caller that there is no scaled picture. A source narrower than the
  // width, or exactly as wide, is not scaled up or encoded again.
  EXPECT_FALSE(scale_down(jpeg(dir->path(), "480x270"), 640));
  EXPECT_FALSE(scale_down(jpeg(dir->path(), "640x360"), 640));
  EXPECT_FALSE(scale_down(std::vector<std::uint8_t>{'P', 'N', 'G'}, 160));
  EXPECT_FALSE(scale_down({}, 160));
  // Cut short in the middle of the picture data.
  const std::vector<std::uint8_t> cut(full_hd.begin(), full_hd.begin() + full_hd.size() / 2);
  // The header survives in the first half, so the failure has to come from the incomplete picture
  // data.
  EXPECT_FALSE(scale_down(cut, 320));
}

TEST_F(ScaleDown, HugeHeaderIsRefusedBeforeDecoding) {
  // The frame header claims 65000 x 65000 (about 24 GiB once decoded).
  auto crafted = full_hd;
  bool patched = false;
  // The bound keeps i + 8, the last byte written below, inside the buffer.
  for (std::size_t i = 0; i + 9 < crafted.size(); ++i) {
    // FF C0 and FF C2 start the frame header of a baseline and of a progressive JPEG.
    if (crafted[i] == 0xFF && (crafted[i + 1] == 0xC0 || crafted[i + 1] == 0xC2)) {
      // After the marker come two length bytes and one precision byte, then the height at i + 5
      // and the width at i + 7, high byte first. 0xFDE8 is 65000.
      crafted[i + 5] = crafted[i + 7] = 0xFD;
      crafted[i + 6] = crafted[i + 8] = 0xE8;
      patched = true;
      break;
    }
  }
  ASSERT_TRUE(patched);
  // Proves that the patch hit the real frame header; otherwise the refusal below could have
  // another cause.
  EXPECT_EQ(dimensions(crafted), (std::pair{65000, 65000}));
  EXPECT_FALSE(scale_down(crafted, 320));
}

// The content does not matter to the cache tests, which look only at sizes and at which buffer
// comes back.
SharedBytes buffer(std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n); }

TEST(ThumbCache, KeepsTheFirstWriterAndEvictsByInsertion) {
  ThumbCache cache;
  const ThumbKey a{"\"a\"", 640}, b{"\"b\"", 640}, c{"\"c\"", 640};
  const auto first = buffer(10);
  cache.put(a, first);
  cache.put(a, buffer(20));
  // Compares pointers: the second put under the same key was dropped, so the 10-byte buffer is
  // still the one held and the total did not grow to 20.
  EXPECT_EQ(cache.get(a), first);
  EXPECT_EQ(cache.total(), 10u);
  // The width belongs to the key, so the same tag at another width is a miss.
  EXPECT_EQ(cache.get(ThumbKey{"\"a\"", 320}), nullptr);

  cache.put(b, buffer(kCacheBudget / 2));
  EXPECT_NE(cache.get(a), nullptr);  // reading protects nothing
  // With 10 bytes and one half already held, the second half would exceed the budget by 10.
  // Dropping a, the oldest, is enough and leaves exactly the budget, provided kCacheBudget is
  // even.
  cache.put(c, buffer(kCacheBudget / 2));
  EXPECT_EQ(cache.get(a), nullptr);  // the oldest went first
  EXPECT_NE(cache.get(b), nullptr);
  EXPECT_EQ(cache.total(), kCacheBudget);

  // One more byte than the budget is not kept and changes nothing.
  cache.put(ThumbKey{"\"d\"", 640}, buffer(kCacheBudget + 1));
  // An oversized buffer is turned away before anything is evicted, so b and c both remain.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.total(), kCacheBudget);
  // Exactly the budget is kept and pushes out every older entry.
  const ThumbKey e{"\"e\"", 640};
  cache.put(e, buffer(kCacheBudget));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.get(e), nullptr);
  EXPECT_EQ(cache.total(), kCacheBudget);
}

TEST(ThumbQuery, WidthRulesAndEtag) {
  struct Case {
    std::optional<std::string_view> query;
    std::optional<std::uint32_t> width;  // none: refused
  };
  // No query means 640, and numbers are clamped to 160 through 1280. An encoded %2B becomes a plus
  // sign, which the number may carry, whereas a bare plus in a query stands for a space and is
  // refused. 4294967295 still fits 32 bits and is clamped; one more is refused.
  for (const Case& c :
       {Case{std::nullopt, 640}, Case{"", 640}, Case{"w=0", 160}, Case{"w=320", 320},
        Case{"w=100000", 1280}, Case{"x=1&w=%2B200", 200}, Case{"w=+200", std::nullopt},
        Case{"w=%33%32%30", 320}, Case{"w=4294967295", 1280}, Case{"w=abc", std::nullopt},
        Case{"w=-1", std::nullopt}, Case{"w=4294967296", std::nullopt}, Case{"w=", std::nullopt},
        Case{"w=1&w=2", std::nullopt}}) {
    SCOPED_TRACE(c.query.value_or("(none)"));
    const auto q = ThumbQuery::parse(c.query);
    ASSERT_EQ(q.has_value(), c.width.has_value());
    if (q) EXPECT_EQ(clamp_width(q->w), *c.width);
  }
  EXPECT_EQ(ThumbQuery::parse("w=1&w=2").error(), "duplicate field `w`");
  EXPECT_EQ(width_etag("\"t3f9a-48213\"", 640), "\"t3f9a-48213-w640\"");
  // The whole run of closing quotes is removed before the width and a single quote are added.
  EXPECT_EQ(width_etag("\"t1\"\"\"", 160), "\"t1-w160\"");
}

}  // namespace
}  // namespace keel::server::api::thumb
