/*
 * Checks how library records become table text and how LibraryView keeps its table across
 * snapshots. Table tests cover the labels for state, stereo format, its source and serving mode,
 * which LibraryRow::from_item gathers into a row. The view tests then build rows from a snapshot,
 * whole or in steps, and read them back through rows() and display_rows(). Selection, the open
 * edit, the filter and the expanded titles live in the view beside the rows, so later rebuilds
 * must leave them consistent with the new table. Rebuild tests use a newly made view as the
 * reference, since it has no earlier rows to reuse.
 */
#include "keel/gui/model/library_view.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "keel/core/library/shared_index.hpp"
#include "keel/core/text.hpp"
#include "keel/gui/model/library_row.hpp"
#include "model/library_fixture.hpp"

namespace keel::gui::model {
// Readable failures: the fields that tell rows apart.
void PrintTo(const LibraryRow& r, std::ostream* os) {
  *os << "{" << r.id << " \"" << r.title << "\" " << r.state_text << ", " << r.age_text << ", "
      << (r.thumb ? r.thumb->key : std::string("no thumb")) << "}";
}
}  // namespace keel::gui::model

namespace {

namespace dto = keel::core::dto;
namespace lib = keel::core::library;
using keel::gui::model::DisplayRow;
using keel::gui::model::LibraryRow;
using keel::gui::model::LibraryView;
using keel::gui::model::StateText;
using keel::gui::model::ThumbRef;
using keel::gui::model::Tone;
using keel::gui::model::testing::item;
using keel::gui::model::testing::item_id;
using keel::gui::model::testing::records;
using keel::gui::model::testing::snapshot;
using keel::gui::model::testing::snapshot_of;

// The detail replaces the default word when it is present and not empty, except for Ready, which
// ignores it. The tone follows the state alone, so a detail never changes the colour.
TEST(DescribeState, Table) {
  const struct {
    dto::ItemState state;
    std::optional<std::string> detail;
    StateText want;
  } cases[] = {
      {dto::ItemState::Ready, std::nullopt, {"Ready", Tone::Ok}},
      {dto::ItemState::Ready, "ignored", {"Ready", Tone::Ok}},
      {dto::ItemState::Settling, std::nullopt, {"Copying...", Tone::Info}},
      {dto::ItemState::Settling, "still growing", {"still growing", Tone::Info}},
      {dto::ItemState::Processing, std::nullopt, {"Processing", Tone::Info}},
      {dto::ItemState::Processing, "reading the file", {"reading the file", Tone::Info}},
      {dto::ItemState::Processing, "", {"Processing", Tone::Info}},
      {dto::ItemState::Unsupported, std::nullopt, {"Unsupported", Tone::Warning}},
      {dto::ItemState::Unsupported, "no video", {"no video", Tone::Warning}},
      {dto::ItemState::Error, std::nullopt, {"Error", Tone::Error}},
      {dto::ItemState::Error, "ffprobe failed", {"ffprobe failed", Tone::Error}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keel::gui::model::describe_state(c.state, c.detail), c.want)
        << keel::core::to_text(c.state) << " " << c.detail.value_or("-");
  }
}

dto::StereoRecord stereo(dto::Projection p, dto::Layout l, std::optional<std::uint16_t> fov = {}) {
  dto::StereoRecord s;
  s.projection = p;
  s.layout = l;
  s.fov_deg = fov;
  return s;
}

// The cases fix an order of precedence: an unsupported projection wins, then an open choice, then
// an unknown projection, and only after those is a label put together from projection and layout.
// An unknown layout adds nothing to a VR or fisheye label but reads as 2D on a flat picture.
TEST(StereoLabel, Table) {
  using P = dto::Projection;
  using L = dto::Layout;
  dto::StereoRecord undecided = stereo(P::Equirect180, L::SbsFull);
  undecided.needs_choice = true;
  dto::StereoRecord eac = stereo(P::Unknown, L::Unknown);
  eac.unsupported = dto::UnsupportedProjection::Eac;
  dto::StereoRecord wide_fisheye = stereo(P::Fisheye, L::SbsFull);
  wide_fisheye.unsupported = dto::UnsupportedProjection::Fisheye220;
  wide_fisheye.needs_choice = true;  // cannot be shown wins over undecided
  // The picture size is appended after whichever label was chosen, the unsupported and undecided
  // ones included; without a video record there is no suffix.
  dto::VideoRecord uhd;
  uhd.width = 3840;
  uhd.height = 1920;

  const struct {
    dto::StereoRecord stereo;
    std::optional<dto::VideoRecord> video;
    const char* want;
  } cases[] = {
      {stereo(P::Flat, L::Mono), {}, "2D"},
      {stereo(P::Flat, L::Unknown), {}, "2D"},
      {stereo(P::Flat, L::SbsFull), {}, "3D SBS"},
      {stereo(P::Flat, L::OuHalf), {}, "3D half-OU"},
      {stereo(P::Flat, L::MvHevc), {}, "3D MV-HEVC"},
      {stereo(P::Equirect180, L::Unknown), {}, "VR180"},
      {stereo(P::Equirect180, L::SbsHalf), {}, "VR180 half-SBS"},
      {stereo(P::Equirect180, L::Mono), {}, "VR180 mono"},
      {stereo(P::Equirect360, L::OuFull), {}, "VR360 OU"},
      {stereo(P::Equirect360, L::Unknown), {}, "VR360"},
      {stereo(P::Fisheye, L::SbsFull), {}, "Fisheye 180° SBS"},
      {stereo(P::Fisheye, L::Unknown, 190), {}, "Fisheye 190°"},
      {stereo(P::Unknown, L::SbsFull), {}, "Unknown"},
      {undecided, {}, "Choose layout..."},
      {eac, {}, "Unsupported (eac)"},
      {wide_fisheye, {}, "Unsupported (220 degree fisheye)"},
      {stereo(P::Equirect180, L::SbsFull), uhd, "VR180 SBS · 3840x1920"},
      {stereo(P::Equirect180, L::Unknown), uhd, "VR180 · 3840x1920"},
      {undecided, uhd, "Choose layout... · 3840x1920"},
      {eac, uhd, "Unsupported (eac) · 3840x1920"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keel::gui::model::stereo_label(c.stereo, c.video), c.want);
  }
}

// Unsupported and undecided have their own sentences. Otherwise the layout source and the
// projection source are compared: equal ones give one phrase, a None gives way to the other, and
// two different ones are both named.
TEST(StereoSourceText, Table) {
  using S = dto::StereoSource;
  // The first argument is the source of the layout, the second that of the projection; swapping
  // them would turn the mixed case's sentence around.
  auto with = [](S layout, S projection) {
    dto::StereoRecord s;
    s.source = layout;
    s.projection_source = projection;
    return s;
  };
  dto::StereoRecord undecided = with(S::Filename, S::Filename);
  undecided.needs_choice = true;
  dto::StereoRecord mesh = with(S::Metadata, S::Metadata);
  mesh.unsupported = dto::UnsupportedProjection::Mesh;

  const struct {
    dto::StereoRecord stereo;
    const char* want;
  } cases[] = {
      {with(S::Override, S::Override), "your choice"},
      {with(S::Metadata, S::Metadata), "from the file's own information"},
      {with(S::Filename, S::Filename), "from the file name"},
      {with(S::Resolution, S::Resolution), "from the picture size"},
      {with(S::Detected, S::Detected), "detected from the picture"},
      {with(S::Filename, S::Detected),
       "layout from the file name, projection detected from the picture"},
      {with(S::Override, S::None), "your choice"},
      {with(S::None, S::Resolution), "from the picture size"},
      {with(S::None, S::None), "not known yet"},
      {undecided, "not decided: choose it below, or the headset asks"},
      {mesh, "this projection cannot be shown"},
  };
  for (const auto& c : cases) EXPECT_EQ(keel::gui::model::stereo_source_text(c.stereo), c.want);
}

TEST(LibraryRow, FromItemCopiesAndWritesEveryField) {
  const std::int64_t added = 1'700'000'000'000;  // 2023-11-14 22:13 UTC
  dto::ItemRecord it = item(7, "ÉCOLE Ärger", 3, added);
  // The title and its parts have separate states. The detail is set on the title only, so the row
  // reads "reading the file" while part 0, also Processing, falls back to the plain word.
  it.state = dto::ItemState::Processing;
  it.state_detail = "reading the file";
  it.duration_sec = 95.5;
  it.total_bytes = 123'456;
  it.short_clip = true;
  // Missing parts show up in title_text() only; row.title stays as it was, so the note about them
  // is not part of the name.
  it.missing_parts = {2, 3};
  it.stereo = stereo(dto::Projection::Equirect180, dto::Layout::SbsHalf);
  it.overrides = dto::Overrides{.swap_eyes = true, .fov_deg = 200};
  // A part's own number wins over its position: the second part is labelled "Part 4". The third
  // has no number and gets index 2 plus one, "Part 3".
  it.parts[0].number = 1;
  it.parts[0].state = dto::ItemState::Processing;
  it.parts[0].duration_sec = 40.0;
  it.parts[0].original_bytes = 1000;
  it.parts[1].number = 4;
  it.parts[2].number = std::nullopt;  // labelled by position

  // The clock is passed in, which keeps the age text repeatable: 5 * 60'000 ms after the added
  // time gives "5 min ago".
  const LibraryRow row = LibraryRow::from_item(it, added + 5 * 60'000);
  EXPECT_EQ(row.id, it.id);
  EXPECT_EQ(row.title, "ÉCOLE Ärger");
  // The search key is the title in lower case, accented letters included, and the filter relies on
  // that to match without regard to case.
  EXPECT_EQ(row.search_key, "école ärger");
  EXPECT_EQ(row.title_text(), "ÉCOLE Ärger  (part 2, 3 missing)");
  EXPECT_EQ(row.stereo_text, "VR180 half-SBS");
  EXPECT_EQ(row.stereo, it.stereo);
  EXPECT_EQ(row.state_text, "reading the file");
  EXPECT_EQ(row.state_tone, Tone::Info);
  EXPECT_FALSE(row.ready);
  EXPECT_TRUE(row.short_clip);
  EXPECT_EQ(row.duration_sec, 95.5);
  EXPECT_EQ(row.total_bytes, 123'456u);
  EXPECT_EQ(row.age_text, "5 min ago");
  EXPECT_EQ(row.added_text, "2023-11-14 22:13 UTC");
  EXPECT_EQ(row.thumb, std::nullopt);
  EXPECT_EQ(row.overrides, *it.overrides);

  ASSERT_EQ(row.parts.size(), 3u);
  EXPECT_EQ(row.parts[0].id, it.parts[0].id);
  EXPECT_EQ(row.parts[0].label, "Part 1");
  EXPECT_EQ(row.parts[1].label, "Part 4");
  EXPECT_EQ(row.parts[2].label, "Part 3");
  EXPECT_EQ(row.parts[0].name, "ÉCOLE Ärger pt1.mp4");
  EXPECT_EQ(row.parts[0].state_text, "Processing");
  EXPECT_EQ(row.parts[0].state_tone, Tone::Info);
  EXPECT_EQ(row.parts[1].state_text, "Ready");
  EXPECT_EQ(row.parts[0].duration_sec, 40.0);
  EXPECT_EQ(row.parts[0].bytes, 1000u);

  // No choice made: empty overrides; no part missing: the plain title.
  const LibraryRow plain = LibraryRow::from_item(item(8, "Plain", 1, added), added);
  EXPECT_EQ(plain.overrides, dto::Overrides{});
  EXPECT_EQ(plain.title_text(), "Plain");
  EXPECT_TRUE(plain.ready);
  EXPECT_EQ(plain.age_text, "just now");

  // from_item leaves the thumbnail empty because an item record has none; with_thumb adds it
  // afterwards.
  const ThumbRef thumb{"/cache/thumbs/x.jpg", "etag-1"};
  EXPECT_EQ(LibraryRow::from_item(it, added).with_thumb(thumb).thumb, thumb);
}

// Only Pending and Unsupported show the reason, with a fixed text when there is none. Patched
// keeps its own sentence even when a reason is given, so "hvc1 tag" does not appear.
TEST(LibraryRow, ServingTextTable) {
  using M = dto::ServingMode;
  const struct {
    M mode;
    std::optional<std::string> reason;
    const char* want;
  } cases[] = {
      {M::Direct, std::nullopt, "sent as it is"},
      {M::Patched, std::nullopt, "sent with its codec tag fixed on the fly"},
      {M::Patched, "hvc1 tag", "sent with its codec tag fixed on the fly"},
      {M::Remuxed, std::nullopt, "converted"},
      {M::Pending, "waiting for the probe", "waiting for the probe"},
      {M::Pending, std::nullopt, "not ready"},
      {M::Unsupported, "no video stream", "no video stream"},
      {M::Unsupported, std::nullopt, "cannot be played"},
  };
  for (const auto& c : cases) {
    dto::ItemRecord it = item(1, "T");
    it.parts[0].playable.mode = c.mode;
    it.parts[0].playable.reason = c.reason;
    EXPECT_EQ(LibraryRow::from_item(it, 0).parts[0].serving_text, c.want)
        << keel::core::to_text(c.mode);
  }
}

// Returns the row indexes of the title lines, skipping part lines. They are positions in rows(),
// not in the displayed list, so a filter leaves gaps, as in {0, 1, 3}.
std::vector<std::size_t> title_lines(const std::vector<DisplayRow>& lines) {
  std::vector<std::size_t> out;
  for (const auto& l : lines) {
    if (l.kind == DisplayRow::Kind::Title) out.push_back(l.row);
  }
  return out;
}

// Builds a view at time 0. The snapshot handle is a temporary that is gone after the rebuild, so
// the returned view has to live on what it holds itself.
LibraryView view_of(std::vector<dto::ItemRecord> items) {
  LibraryView view;
  view.rebuild(*snapshot(1, std::move(items)), 0);
  return view;
}

// The filter is trimmed, compared without case and matched anywhere in the title; a blank one lets
// every title through. The short clip switch is a separate condition, and a title must pass both.
TEST(LibraryView, FilterAndShortClips) {
  std::vector<dto::ItemRecord> items = {item(1, "Zebra Éclair"), item(2, "alpine lake"),
                                        item(3, "Éclair short"), item(4, "Mountain")};
  items[2].short_clip = true;
  LibraryView view = view_of(items);

  const struct {
    const char* filter;
    bool short_clips;
    std::vector<std::size_t> want;
  } cases[] = {
      {"", false, {0, 1, 3}},  // snapshot order, never sorted
      {"   ", false, {0, 1, 3}}, {"  \t", true, {0, 1, 2, 3}},
      {"ÉCLAIR", false, {0}},  // capitals, accented ones too, find the same titles
      {"éclair", false, {0}},    {"  ÉcLaIr ", true, {0, 2}},
      {"short", false, {}},  // a matching short clip stays hidden
      {"short", true, {2}},      {"LAKE", false, {1}},
      {"nothing", true, {}},
  };
  // One view serves all cases without a rebuild: filter and show_short_clips are read when
  // display_rows() is called, so changing them takes effect at once.
  for (const auto& c : cases) {
    view.filter = c.filter;
    view.show_short_clips = c.short_clips;
    EXPECT_EQ(title_lines(view.display_rows()), c.want) << '"' << c.filter << '"';
  }
}

// Title 1 is expanded but has a single part, and title 3 has two parts but is not expanded, so
// neither lists parts. Only title 2 meets both conditions. part_line takes the row index first,
// then the part's index within that row.
TEST(LibraryView, ExpandedTitlesListTheirPartsWhenTheyHaveTwoOrMore) {
  LibraryView view = view_of({item(1, "One part"), item(2, "Three parts", 3), item(3, "Two", 2)});
  view.expanded = {item_id(1), item_id(2)};
  const std::vector<DisplayRow> want = {DisplayRow::title_line(0),   DisplayRow::title_line(1),
                                        DisplayRow::part_line(1, 0), DisplayRow::part_line(1, 1),
                                        DisplayRow::part_line(1, 2), DisplayRow::title_line(2)};
  EXPECT_EQ(view.display_rows(), want);

  // A filtered-out title hides its parts too.
  view.filter = "two";
  // The remaining title keeps its row index 2, because filtering hides lines and does not renumber
  // the rows.
  EXPECT_EQ(view.display_rows(), std::vector<DisplayRow>{DisplayRow::title_line(2)});
}

// One character from the ranges is enough, in the title or in a part's file name. Accented Latin,
// Greek and Cyrillic text must not ask for the font.
TEST(LibraryView, NeedsEastAsianFont) {
  const struct {
    const char* title;
    const char* part_name;
    bool want;
  } cases[] = {
      {"Plain", "Plain.mp4", false},      {"Café crème", "Ärger.mp4", false},
      {"東京の夜", "x.mp4", true},        // U+4E00 block
      {"x", "ひらがな.mp4", true},        // U+3040, inside U+3000..U+31FF
      {"한국어", "x.mp4", true},          // Hangul syllables
      {"x", "ＦＵＬＬ.mp4", true},        // full-width forms
      {"𠀀 extension B", "x.mp4", true},  // U+20000
      {"Ελληνικά", "Русский.mp4", false},
  };
  for (const auto& c : cases) {
    dto::ItemRecord it = item(1, c.title);
    it.parts[0].file_name = c.part_name;
    EXPECT_EQ(view_of({it}).needs_east_asian_font(), c.want) << c.title << " / " << c.part_name;
  }
}

TEST(LibraryView, EastAsianRangesEndWhereTheyShould) {
  // Each range's first and last character count; the neighbours outside do not.
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x2E80, 0x2FDF}, {0x3000, 0x31FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
      {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0xFF00, 0xFFEF}, {0x20000, 0x2FA1F}};
  // The character follows a plain "x", so the check has to look past the first character and
  // decode the UTF-8 sequence to find it.
  auto needs = [](char32_t c) {
    std::string title = "x";
    keel::core::text::append_utf8(title, c);
    return view_of({item(1, title)}).needs_east_asian_font();
  };
  for (const auto& [first, last] : ranges) {
    EXPECT_TRUE(needs(first)) << std::hex << static_cast<std::uint32_t>(first);
    EXPECT_TRUE(needs(last)) << std::hex << static_cast<std::uint32_t>(last);
  }
  // The last two are not neighbours of a range: U+00E9 takes two bytes in UTF-8 and U+0800 three.
  // As U+0800 is as long as U+2E80, and U+1FFFF as long as U+20000, the length of a sequence
  // cannot decide the answer.
  for (char32_t outside : {0x2E7Fu, 0x2FE0u, 0x33FFu, 0x4DC0u, 0xD7B0u, 0xF8FFu, 0xFB00u, 0xFFF0u,
                           0x1FFFFu, 0x2FA20u, 0x00E9u, 0x0800u}) {
    EXPECT_FALSE(needs(outside)) << std::hex << static_cast<std::uint32_t>(outside);
  }
}

TEST(LibraryView, RebuildTakesThumbnailsAndCounts) {
  std::vector<dto::ItemRecord> items = {item(1, "A"), item(2, "B")};
  items[1].state = dto::ItemState::Error;
  // Built in two passes: the plain snapshot works out the indexes and counts from the records, and
  // the second one takes these over and adds the thumbnail table.
  const lib::LibrarySnapshot plain(9, 0, items);
  lib::ThumbIndex::Editor thumbs{lib::ThumbIndex{}};
  thumbs.put(item_id(2), lib::ThumbEntry{.path = "/cache/thumbs/b.jpg", .etag = "\"b1\""});
  const lib::LibrarySnapshot snap(9, 0, plain.items(), plain.item_index(), plain.part_index(),
                                  std::move(thumbs).done(), plain.counts());

  LibraryView view;
  view.rebuild(snap, 0);
  ASSERT_EQ(view.rows().size(), 2u);
  EXPECT_EQ(view.rows()[0].thumb, std::nullopt);
  // The etag becomes the thumbnail's key unchanged, with its quotes. Title 1 has no entry in the
  // table, so its row has no thumbnail.
  EXPECT_EQ(view.rows()[1].thumb, (ThumbRef{"/cache/thumbs/b.jpg", "\"b1\""}));
  EXPECT_EQ(view.summary.items, 2u);
  EXPECT_EQ(view.summary.error, 1u);
}

TEST(LibraryView, RebuildOverSharedRecordsGivesTheRowsOfAFreshBuild) {
  const std::int64_t t0 = 1'700'000'000'000;
  // The ages are chosen to move with the clock. A is 90 s old at t0, 210 s at t1 and 270 s a
  // minute later; whole minutes are shown, hence 3 and then 4.
  std::vector<dto::ItemRecord> items = {item(1, "A", 1, t0 - 90'000), item(2, "B", 2, t0),
                                        item(3, "C", 1, t0 - 3'600'000), item(4, "D")};
  const auto first = snapshot(1, items);
  LibraryView view;
  view.rebuild(*first, t0);

  // The next revision shares A, C and D, replaces B, moves C to the front, drops D, adds E
  // and gives A a thumbnail; two minutes later.
  auto shared = records(*first);
  // B keeps its id but becomes a new record object. A rebuild that matched old rows by id alone
  // would still show the old title and state.
  dto::ItemRecord changed = items[1];
  changed.title = "B renamed";
  changed.state = dto::ItemState::Error;
  lib::ThumbIndex::Editor thumbs{lib::ThumbIndex{}};
  thumbs.put(item_id(1), lib::ThumbEntry{.path = "/cache/thumbs/a.jpg", .etag = "a2"});
  const auto second =
      snapshot_of(2,
                  {shared[2], shared[0], std::make_shared<const dto::ItemRecord>(changed),
                   std::make_shared<const dto::ItemRecord>(item(5, "E", 1, t0))},
                  std::move(thumbs).done());
  const std::int64_t t1 = t0 + 120'000;
  view.rebuild(*second, t1);

  // This view has no earlier rows, so it makes them all from the snapshot. Equality shows that
  // reuse left no stale age, thumbnail, position or count in the other view.
  LibraryView fresh;
  fresh.rebuild(*second, t1);
  EXPECT_EQ(view.rows(), fresh.rows());
  ASSERT_EQ(view.rows().size(), 4u);
  EXPECT_EQ(view.rows()[1].age_text, "3 min ago");  // reused row, new age
  EXPECT_EQ(view.rows()[1].thumb, (ThumbRef{"/cache/thumbs/a.jpg", "a2"}));
  EXPECT_EQ(view.rows()[2].title, "B renamed");
  EXPECT_EQ(view.summary, fresh.summary);

  // The same snapshot again (a new minute): every row kept, thumbnails included.
  view.rebuild(*second, t1 + 60'000);
  fresh.rebuild(*second, t1 + 60'000);
  EXPECT_EQ(view.rows(), fresh.rows());
  EXPECT_EQ(view.rows()[1].age_text, "4 min ago");

  // Rows handed in from outside carry no record: the next rebuild makes every row anew.
  view.replace_rows({LibraryRow::from_item(item(9, "Z"), 0)});
  view.rebuild(*second, t1 + 60'000);
  EXPECT_EQ(view.rows(), fresh.rows());
}

TEST(LibraryView, SteppedRebuildShowsTheOldTableUntilTheNewOneIsWhole) {
  const std::int64_t t0 = 1'700'000'000'000;
  std::vector<dto::ItemRecord> items;
  for (std::uint64_t n = 1; n <= 7; ++n) items.push_back(item(n, "T" + std::to_string(n), 1, t0));
  const auto first = snapshot(1, items);
  LibraryView view;
  // The budget limits how many rows a step makes from new records; rows carried over for shared
  // records do not use it up.
  view.new_rows_per_step = 3;
  view.rebuild(*first, t0);  // a whole rebuild ignores the budget
  ASSERT_EQ(view.rows().size(), 7u);
  view.select(item_id(2));
  view.edit->set_title_text("T2 edited");

  // The next revision shares T1..T5, replaces T6 and T7 and adds five titles: seven new rows,
  // three a step.
  auto shared = records(*first);
  shared.resize(5);
  for (std::uint64_t n = 6; n <= 12; ++n) {
    shared.push_back(std::make_shared<const dto::ItemRecord>(item(n, "U" + std::to_string(n))));
  }
  const auto second = snapshot_of(2, shared);
  // rebuild_step returns true only once the new table is in place. Here it makes three of the
  // seven new rows, U6 to U8, and the old rows and summary stay visible together.
  EXPECT_FALSE(view.rebuild_step(second, t0 + 60'000));
  EXPECT_TRUE(view.rebuilding());
  EXPECT_EQ(view.rows().size(), 7u);  // the old table, whole
  EXPECT_EQ(view.rows()[6].title, "T7");
  EXPECT_EQ(view.summary.items, 7u);

  // Redirected mid-way to a third revision that drops U6 and shares the rest: rows already
  // made are kept, so two more steps finish it (five rows missing, three a step).
  auto third_items = shared;
  // Index 5 is U6, right after T1..T5. Of the three rows already made, U7 and U8 are still wanted,
  // which leaves U9..U12 and V13.
  third_items.erase(third_items.begin() + 5);
  third_items.push_back(std::make_shared<const dto::ItemRecord>(item(13, "V13")));
  const auto third = snapshot_of(3, third_items);
  EXPECT_FALSE(view.rebuild_step(third, t0 + 120'000));
  EXPECT_EQ(view.rows().size(), 7u);
  // The second step makes the last two rows and swaps the table in. The ages must follow the time
  // given to this final call, also for rows made in earlier steps: T1 was added at t0 and shows 3
  // minutes.
  EXPECT_TRUE(view.rebuild_step(third, t0 + 180'000));
  EXPECT_FALSE(view.rebuilding());

  LibraryView fresh;
  fresh.rebuild(*third, t0 + 180'000);
  EXPECT_EQ(view.rows(), fresh.rows());
  EXPECT_EQ(view.summary, fresh.summary);
  EXPECT_EQ(view.rows()[0].age_text, "3 min ago");
  // T2 is still in the new table, so the selection and the typed text come through both the steps
  // and the swap.
  EXPECT_EQ(view.selected, item_id(2));
  ASSERT_TRUE(view.edit);
  EXPECT_EQ(view.edit->title_text, "T2 edited");

  // Rows handed in from outside end a stepped rebuild (back to the first: T6 and T7 are new).
  view.new_rows_per_step = 1;
  // Two rows are missing at one a step, so the build is sure to be still open when replace_rows is
  // called.
  EXPECT_FALSE(view.rebuild_step(first, t0));
  view.replace_rows({});
  EXPECT_FALSE(view.rebuilding());
}

// Rows made for one revision and carried into the next are carried again when the build is
// redirected once more before their place came up, and the table still ends as a fresh one.
TEST(LibraryView, RowsCarriedTwiceBeforeTheirPlaceEndAsAFreshBuild) {
  const std::int64_t t0 = 1'700'000'000'000;
  std::vector<dto::ItemRecord> items;
  for (std::uint64_t n = 1; n <= 3; ++n) items.push_back(item(n, "T" + std::to_string(n), 1, t0));
  const auto first = snapshot(1, items);
  LibraryView view;
  // With two rows a step, the six new titles need at least three steps, which leaves room to
  // redirect the build twice before it ends.
  view.new_rows_per_step = 2;
  view.rebuild(*first, t0);

  auto kept = records(*first);
  std::vector<keel::core::library::ItemList::ItemPtr> fresh_records;
  for (std::uint64_t n = 4; n <= 9; ++n) {
    fresh_records.push_back(
        std::make_shared<const dto::ItemRecord>(item(n, "U" + std::to_string(n), 1, t0)));
  }
  // T1..T3, U4..U9: the first step makes U4 and U5.
  auto second_items = kept;
  second_items.insert(second_items.end(), fresh_records.begin(), fresh_records.end());
  EXPECT_FALSE(view.rebuild_step(snapshot_of(2, second_items), t0 + 60'000));
  // U4 and U5 move to the end: carried, and U6, U7 are made before their turn comes.
  auto third_items = kept;
  third_items.insert(third_items.end(), fresh_records.begin() + 2, fresh_records.end());
  third_items.push_back(fresh_records[0]);
  third_items.push_back(fresh_records[1]);
  EXPECT_FALSE(view.rebuild_step(snapshot_of(3, third_items), t0 + 120'000));
  // The same titles once more in a new revision: U4 and U5 are carried a second time.
  const auto fourth = snapshot_of(4, third_items);
  // The same snapshot is passed until the build reports that it is whole, so each call carries on
  // instead of redirecting. A build that never finished would hang here rather than fail.
  while (!view.rebuild_step(fourth, t0 + 180'000)) {
  }

  LibraryView fresh;
  fresh.rebuild(*fourth, t0 + 180'000);
  EXPECT_EQ(view.rows(), fresh.rows());
  ASSERT_EQ(view.rows().size(), 9u);
  // Three T rows and U6..U9 take places 0 to 6, U4 takes 7 and U5 takes 8. U5's row dates from the
  // first step at t0 + 60'000 and must still show the age for t0 + 180'000.
  EXPECT_EQ(view.rows()[8].title, "U5");
  EXPECT_EQ(view.rows()[8].age_text, fresh.rows()[8].age_text);
}

TEST(LibraryView, SelectMakesAnEditorAndClosesTheDeleteConfirmation) {
  std::vector<dto::ItemRecord> items = {item(1, "A"), item(2, "B")};
  // The override title, not the record's own title "B", is what the editor puts in its text field.
  items[1].overrides = dto::Overrides{.layout = dto::Layout::SbsFull, .title = "Custom"};
  LibraryView view = view_of(items);

  view.select(item_id(2));
  ASSERT_TRUE(view.edit.has_value());
  EXPECT_EQ(view.edit->id, item_id(2));
  EXPECT_EQ(view.edit->saved, *items[1].overrides);
  EXPECT_EQ(view.edit->title_text, "Custom");

  // The same id again changes nothing, an open confirmation and an edit included.
  view.delete_confirm_open = true;
  view.edit->set_title_text("typing");
  // Selecting the same id must do nothing: making the editor anew would lose the text being typed,
  // and the open confirmation would close under the user.
  view.select(item_id(2));
  EXPECT_TRUE(view.delete_confirm_open);
  EXPECT_EQ(view.edit->title_text, "typing");

  // A different id replaces the editor, unsaved typing included, and closes the confirmation so
  // that it cannot apply to the newly selected title. A has no overrides, so its saved side is
  // empty.
  view.select(item_id(1));
  EXPECT_FALSE(view.delete_confirm_open);
  EXPECT_EQ(view.selected, item_id(1));
  EXPECT_EQ(view.edit->saved, dto::Overrides{});

  view.delete_confirm_open = true;
  // An id without a row is still remembered as selected, but there is nothing to edit. Code using
  // the view must therefore check edit on its own and not conclude from selected that it exists.
  view.select(item_id(99));  // no such row
  EXPECT_EQ(view.selected, item_id(99));
  EXPECT_FALSE(view.edit.has_value());
  EXPECT_FALSE(view.delete_confirm_open);

  view.select(std::nullopt);
  EXPECT_FALSE(view.selected.has_value());
  view.select(std::nullopt);  // nothing selected and none given: no change
  EXPECT_FALSE(view.selected.has_value());
}

TEST(LibraryView, RebuildKeepsADirtyEditRefreshesACleanOneAndDropsAVanishedTitle) {
  std::vector<dto::ItemRecord> items = {item(1, "A"), item(2, "B")};
  LibraryView view = view_of(items);
  view.expanded = {item_id(2)};
  view.filter = "b";
  view.select(item_id(2));
  // This makes the edit dirty: edited now differs from saved.
  view.edit->edited.layout = dto::Layout::OuFull;

  // The server saved something else meanwhile: the unsaved edit survives the refresh.
  items[1].overrides = dto::Overrides{.swap_eyes = true};
  view.rebuild(*snapshot(2, items), 0);
  ASSERT_TRUE(view.edit.has_value());
  EXPECT_EQ(view.edit->edited.layout, dto::Layout::OuFull);
  // The saved side stays as it was as well, so the edit keeps comparing with the choices it was
  // opened on, and revert() goes back to those first.
  EXPECT_EQ(view.edit->saved, dto::Overrides{});

  // Once clean, a refresh takes the saved choices of the new row.
  view.edit->revert();
  view.rebuild(*snapshot(3, items), 0);
  EXPECT_EQ(view.edit->saved, dto::Overrides{.swap_eyes = true});
  EXPECT_EQ(view.edit->edited, dto::Overrides{.swap_eyes = true});

  // The filter, the toggle and the expanded set are the view's own and survive.
  EXPECT_EQ(view.filter, "b");
  EXPECT_TRUE(view.expanded.contains(item_id(2)));

  view.delete_confirm_open = true;
  // Title 2 is missing from this snapshot, so the selection, its editor and the confirmation go
  // together; an open confirmation would otherwise refer to a title that has no row.
  view.rebuild(*snapshot(4, {items[0]}), 0);
  EXPECT_FALSE(view.selected.has_value());
  EXPECT_FALSE(view.edit.has_value());
  EXPECT_FALSE(view.delete_confirm_open);
}

}  // namespace
