/*
 * Runs detect_stereo over a table of file names, picture sizes, container metadata, overrides and
 * frame detections, and compares the whole result with a hand-written one. The parameterised test
 * turns each Case row into a StereoInput, and the row's Expect builds the StereoInfo it must
 * equal. Three plain tests after the table cover smaller functions directly: the VR hint taken
 * from name tokens, the class of a picture's width and height, and the JSON form of a projection
 * and layout pair. They share no state with the table or with each other.
 */
#include "keel/core/stereo/stereo_info.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "keel/core/stereo/resolution_class.hpp"

namespace keel::core::rules {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace nested in the type's own. That is why this overload stands outside the unnamed
// namespace, while the one for Case stands inside it beside Case. Each source is printed in
// brackets after the value it explains, and empty optionals print as "none", so a failed row can
// be compared field by field with its Expect.
void PrintTo(const StereoInfo& s, std::ostream* os) {
  *os << "{projection " << dto::to_text(s.projection) << " (" << dto::to_text(s.projection_source)
      << "), layout " << dto::to_text(s.layout) << " (" << dto::to_text(s.source) << "), fov "
      << (s.fov_deg ? std::to_string(*s.fov_deg) : "none") << ", eye " << s.eye_width << "x"
      << s.eye_height << ", swap " << s.swap_eyes << ", needs_choice " << s.needs_choice
      << ", unsupported " << (s.unsupported ? dto::to_text(*s.unsupported) : "none") << "}";
}

namespace {

using dto::Layout;
using dto::Projection;
using dto::StereoSource;
using dto::UnsupportedProjection;
using stereo::detect_stereo;
using CS = ContainerStereo;
using CP = ContainerProjection;
using S = StereoSource;

// Rows fill this by position, so the member order is part of the table: moving a member would
// silently shift values between fields of compatible types, such as the two eye sizes. The first
// four members have no default because each row spells them out. A bare {} in fifth place means no
// field of view, so {Flat, Resolution, SbsFull, Filename, {}, 1920, 1080} is a flat film with
// 1920x1080 per eye.
struct Expect {
  Projection projection;
  // Kept apart from the layout's source because the two are settled separately. "movie hsbs
  // 1080p.mkv" at 3840x1080 takes Flat from Resolution but its layout from Filename. An OuHalf
  // layout override on a plain 3840x1920 film also settles the projection, as Flat with source
  // Override.
  StereoSource projection_source;
  Layout layout;
  // Source of the layout alone. It names the evidence that chose the arrangement, even when
  // another fact then turns half into full: "hsbs" on a 3840x1080 picture gives SbsFull, yet the
  // source stays Filename. Likewise an SbsHalf override on a "vr180" name becomes SbsFull with
  // source Override.
  StereoSource source;
  // Empty for Flat and Unknown, 180 or 360 for the two equirect projections. Fisheye takes it from
  // the evidence: a fisheye override asking for 220 is refused and falls back to the 190 in
  // "fisheye190", or to 180 when nothing else offers a value, while 200 is accepted. An override
  // of 200 on Equirect360 still gives 360.
  std::optional<std::uint16_t> fov = std::nullopt;
  // Size of one eye's part of the picture. Full layouts halve one side, so 3840x1080 SbsFull gives
  // 1920x1080, while half layouts and Mono keep the whole picture. The division rounds down: a
  // width of 4294967295 gives 2147483647. Both sides stay 0 when the picture size is absent or has
  // a zero side, and also when projection and layout are both Unknown, as for "clip.mp4" at
  // 5760x2880.
  std::uint32_t eye_w = 0;
  std::uint32_t eye_h = 0;
  // Can be true without a known layout: "clip.rl.mkv" swaps though nothing says how the eyes are
  // arranged. Container metadata that names an eye order outranks the name, so "film rl.mp4"
  // marked OuLeftFirst must not swap, and neither must a Mono one.
  bool swap = false;
  // True in the rows where a 2:1 picture ends with an Unknown projection and no unsupported one
  // was recognised. A known layout does not clear it: "clip ou.mp4" at 5760x2880 gives OuHalf and
  // still needs a choice.
  bool needs_choice = false;
  // When set, projection stays Unknown but its source still tells where the unsupported kind was
  // found, Filename or Metadata. Layout may be known all the same: "film.vrca220.lr.mp4" expects
  // Fisheye220 together with SbsHalf.
  std::optional<UnsupportedProjection> unsupported = std::nullopt;

  // Assigns by member name, so the order of members in StereoInfo does not matter here. A member
  // that is not assigned keeps StereoInfo's own default in the expected value; one added there
  // needs a line here and a member in Expect before rows can ask for anything else.
  StereoInfo info() const {
    StereoInfo s;
    s.fov_deg = fov;
    s.eye_width = eye_w;
    s.eye_height = eye_h;
    s.swap_eyes = swap;
    s.needs_choice = needs_choice;
    s.projection = projection;
    s.unsupported = unsupported;
    s.source = source;
    s.projection_source = projection_source;
    s.layout = layout;
    return s;
  }
};

// Rows use designated initializers, which C++ requires in declaration order, so reordering members
// breaks the table at compile time. Optional members left out of a row mean that this kind of
// evidence is absent, which differs from evidence that is present but says nothing, such as an
// empty Detection.
struct Case {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Full name with its extension, since dropping the extension is part of what is tested:
  // "film.sbs" yields no layout, while ".sbs" does, because a leading dot does not start an
  // extension. Upper and lower case are treated alike.
  std::string file;
  // Width and height are separate optionals so that a row can leave both out. A zero is not the
  // same input as an absent value but must lead to the same result: 5760x0 counts as no resolution
  // even with "vr" in the name.
  std::optional<std::uint32_t> w = std::nullopt;
  std::optional<std::uint32_t> h = std::nullopt;
  // Can supply a VR hint but no layout. "My VR Clips" makes a 5760x2880 picture Equirect180 and
  // SbsFull, both with source Resolution, while "SBS Films" leaves the layout Unknown.
  std::optional<std::string> folder = std::nullopt;
  // Outranks the file name where it states something. The value Other states nothing, so "film
  // fsbs.mp4" with stereo Other still gets SbsFull from its name.
  std::optional<ContainerMetadata> container = std::nullopt;
  std::optional<dto::Overrides> overrides = std::nullopt;
  // Fills only what is still open, and must not contradict what is settled. Detected Equirect180
  // with SbsFull adds the layout to a "vr180" name, but is dropped entirely for "vr360", layout
  // included. A detection with a half layout or a Flat projection is also ignored as a whole.
  std::optional<Detection> detection = std::nullopt;
  bool strip = false;
  Expect expect;
};

// ContainerMetadata is filled by position: stereo, projection, field of view. The two helpers each
// leave the other's part empty, so a row shows the effect of one kind of container evidence alone.
ContainerMetadata stereo_meta(CS s) { return ContainerMetadata{s, std::nullopt, std::nullopt}; }
// Without fov the container names a projection but no angle, which lets another source supply it:
// Fisheye here with "mkx200" in the name must give 200.
ContainerMetadata projection_meta(CP p, std::optional<std::uint16_t> fov = std::nullopt) {
  return ContainerMetadata{std::nullopt, p, fov};
}

// Sets a single field and leaves the rest at the defaults of Overrides, so other evidence still
// decides them. An OuFull override at 3840x2160 therefore ends with the layout from Override and
// Flat from Resolution.
dto::Overrides layout_override(Layout l) {
  dto::Overrides o;
  o.layout = l;
  return o;
}

// Passing Projection::Unknown is a real input but must act like no override: "movie.mkv" at
// 1920x1080 still comes out Flat from Resolution.
dto::Overrides projection_override(Projection p, std::optional<std::uint16_t> fov = std::nullopt) {
  dto::Overrides o;
  o.projection = p;
  o.fov_deg = fov;
  return o;
}

// An override of false is not the same as none. On a SbsRightFirst container it turns off the swap
// that the metadata asks for.
dto::Overrides swap_override(bool swap) {
  dto::Overrides o;
  o.swap_eyes = swap;
  return o;
}

// Builds a detection that carries a verdict. The layout or projection may still be Unknown, as in
// the row where a detection offers OuFull alone to a "vr360" name.
Detection detected(Projection p, Layout l, std::optional<std::uint16_t> fov) {
  Detection d;
  d.projection = p;
  d.layout = l;
  d.fov_deg = fov;
  // The reason and the frame count are the same in each detection built here, so rows differ only
  // in projection, layout and field of view. Expect has no member for either.
  d.reason = dto::DetectionReason::StereoPair;
  d.frames_used = 7;
  return d;
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StereoDetect : public ::testing::TestWithParam<Case> {};

// The parameter belongs to GoogleTest and outlives the test body, which matters because the input
// keeps raw pointers into it. Binding c by reference avoids a copy.
TEST_P(StereoDetect, Decides) {
  const Case& c = GetParam();
  StereoInput in;
  in.width = c.w;
  in.height = c.h;
  in.file_name = c.file;
  // Assigned only when the row has a folder; otherwise the input keeps its default folder name.
  if (c.folder) in.folder_name = *c.folder;
  in.container = c.container;
  // Turns an optional into a pointer into the row, or null when the row has none. Null is how the
  // input says that no override, or on the next line no detection, was given.
  in.overrides = c.overrides ? &*c.overrides : nullptr;
  in.detection = c.detection ? &*c.detection : nullptr;
  // Compares whole results, so a row also fails on a field it was not written for, for example a
  // swap or a needs_choice that turned true by accident.
  EXPECT_EQ(detect_stereo(in, StereoOptions{c.strip}), c.expect.info());
}

// Rows are grouped by the evidence they add, and the later groups pin the ranking: an override
// beats the container, the container beats the name, and a detection takes only what is open.
// Example: "film sbs.mkv" at 3840x2160, SbsLeftFirst in the container and an OuFull override, must
// give OuFull from Override with 3840x1080 per eye. Rows without a size show what the words alone
// decide; adding one can change the result, as "film ou.mkv" is OuHalf at 1920x1080 but OuFull at
// 1920x2160.
const Case kCases[] = {
    // --- the file name
    {.name = "half_sbs_word_makes_a_flat_film",
     .file = "movie.hsbs.1080p.mkv",
     .w = 1920,
     .h = 1080,
     .expect = {Projection::Flat, S::Filename, Layout::SbsHalf, S::Filename, {}, 1920, 1080}},
    {.name = "half_sbs_on_a_double_wide_picture_is_full",
     .file = "movie hsbs 1080p.mkv",
     .w = 3840,
     .h = 1080,
     .expect = {Projection::Flat, S::Resolution, Layout::SbsFull, S::Filename, {}, 1920, 1080}},
    {.name = "weak_words_confirmed_by_a_wide_picture",
     .file = "clip.180.lr.mp4",
     .w = 3840,
     .h = 1920,
     .expect = {Projection::Equirect180, S::Filename, Layout::SbsFull, S::Filename, 180, 1920,
                1920}},
    {.name = "a_lone_number_does_not_count",
     .file = "clip 180.mp4",
     .w = 1920,
     .h = 1080,
     .expect = {Projection::Flat, S::Resolution, Layout::Unknown, S::None, {}, 1920, 1080}},
    {.name = "a_lone_pair_word_only_swaps",
     .file = "clip.rl.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, true}},
    {.name = "cross_eyed_opening_a_title_is_no_swap",
     .file = "cross eyed story.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    {.name = "cross_eyed_later_swaps",
     .file = "story cross eyed.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, true}},
    {.name = "swapped_first_is_skipped",
     .file = "Swapped.2019.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    {.name = "cross_later_alone_swaps",
     .file = "story cross.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, true}},
    {.name = "crossview_first_swaps",
     .file = "crossview story.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, true}},
    // The four-word phrase says half; the three-word "side by side" alone would not.
    {.name = "longest_phrase_wins",
     .file = "film half side by side.mkv",
     .expect = {Projection::Flat, S::Filename, Layout::SbsHalf, S::Filename}},
    {.name = "three_word_phrase_is_unspecified",
     .file = "film side by side.mkv",
     .expect = {Projection::Unknown, S::None, Layout::SbsHalf, S::Filename}},
    {.name = "phrase_at_the_end_of_the_name",
     .file = "film full ou.mkv",
     .expect = {Projection::Unknown, S::None, Layout::OuFull, S::Filename}},
    {.name = "strong_hits_disagreeing_on_the_axis",
     .file = "film sbs ou.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    // "tab" alone is no layout word, so only "sbs" is a strong hit.
    {.name = "tab_alone_is_not_a_layout_word",
     .file = "film sbs tab.mkv",
     .expect = {Projection::Unknown, S::None, Layout::SbsHalf, S::Filename}},
    {.name = "half_and_full_disagree",
     .file = "film hsbs fsbs.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    {.name = "two_projections_give_none",
     .file = "fisheye190 vr180.mp4",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    {.name = "two_fields_of_view_give_none",
     .file = "film.fisheye190.mkx200.mp4",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    {.name = "same_projection_twice_agrees",
     .file = "film.vr180.180.mp4",
     .expect = {Projection::Equirect180, S::Filename, Layout::Unknown, S::None, 180}},
    {.name = "unsupported_word_in_the_name",
     .file = "eac vr360.mp4",
     .w = 3840,
     .h = 1920,
     .expect = {Projection::Unknown,
                S::Filename,
                Layout::Unknown,
                S::None,
                {},
                0,
                0,
                false,
                false,
                UnsupportedProjection::Eac}},
    {.name = "vrca220_is_fisheye_220",
     .file = "film.vrca220.lr.mp4",
     .w = 3840,
     .h = 1920,
     .expect = {Projection::Unknown,
                S::Filename,
                Layout::SbsHalf,
                S::Filename,
                {},
                3840,
                1920,
                false,
                false,
                UnsupportedProjection::Fisheye220}},
    {.name = "bt_pair_swaps",
     .file = "clip 360 bt.mp4",
     .expect = {Projection::Equirect360, S::Filename, Layout::OuFull, S::Filename, 360, 0, 0,
                true}},
    {.name = "pair_words_disagreeing",
     .file = "clip 180 lr tb.mp4",
     .expect = {Projection::Equirect180, S::Filename, Layout::Unknown, S::None, 180}},
    {.name = "three_d_marker_confirms_weak_words",
     .file = "film.3dv.180.mkv",
     .expect = {Projection::Equirect180, S::Filename, Layout::OuFull, S::Filename, 180}},
    {.name = "weak_words_without_confirmation",
     .file = "film.x.180.mkv",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    {.name = "extension_and_case_are_ignored",
     .file = "FILM.SBS.MP4",
     .expect = {Projection::Unknown, S::None, Layout::SbsHalf, S::Filename}},
    {.name = "the_extension_is_no_word",
     .file = "film.sbs",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    {.name = "a_leading_dot_is_no_extension",
     .file = ".sbs",
     .expect = {Projection::Unknown, S::None, Layout::SbsHalf, S::Filename}},
    {.name = "unspecified_ou_on_a_tall_enough_picture_is_full",
     .file = "film ou.mkv",
     .w = 1920,
     .h = 2160,
     .expect = {Projection::Flat, S::Resolution, Layout::OuFull, S::Filename, {}, 1920, 1080}},
    {.name = "unspecified_ou_on_a_flat_picture_is_half",
     .file = "film ou.mkv",
     .w = 1920,
     .h = 1080,
     .expect = {Projection::Flat, S::Resolution, Layout::OuHalf, S::Filename, {}, 1920, 1080}},

    // --- container metadata
    {.name = "container_unsupported_beats_the_name",
     .file = "film vr180.mp4",
     .w = 3840,
     .h = 1920,
     .container = projection_meta(CP::Cubemap),
     .expect = {Projection::Unknown,
                S::Metadata,
                Layout::Unknown,
                S::None,
                {},
                0,
                0,
                false,
                false,
                UnsupportedProjection::Cubemap}},
    {.name = "container_stereo_beats_the_name_and_swaps",
     .file = "film ou.mp4",
     .w = 3840,
     .h = 1920,
     .container = stereo_meta(CS::SbsRightFirst),
     .expect = {Projection::Equirect180, S::Resolution, Layout::SbsFull, S::Metadata, 180, 1920,
                1920, true}},
    {.name = "container_fisheye_takes_the_names_field_of_view",
     .file = "film mkx200.mp4",
     .w = 3840,
     .h = 1920,
     .container = projection_meta(CP::Fisheye),
     .expect = {Projection::Fisheye, S::Metadata, Layout::SbsFull, S::Resolution, 200, 1920, 1920}},
    {.name = "container_left_first_is_no_swap_despite_the_name",
     .file = "film rl.mp4",
     .container = stereo_meta(CS::OuLeftFirst),
     .expect = {Projection::Unknown, S::None, Layout::OuHalf, S::Metadata}},
    {.name = "container_other_stereo_leaves_the_name",
     .file = "film fsbs.mp4",
     .container = stereo_meta(CS::Other),
     .expect = {Projection::Unknown, S::None, Layout::SbsFull, S::Filename}},
    {.name = "container_other_projection_leaves_the_name",
     .file = "film vr360.mp4",
     .container = projection_meta(CP::Other),
     .expect = {Projection::Equirect360, S::Filename, Layout::Unknown, S::None, 360}},
    {.name = "container_mono_forces_no_swap",
     .file = "film sbs rl.mp4",
     .container = stereo_meta(CS::Mono),
     .expect = {Projection::Unknown, S::None, Layout::Mono, S::Metadata}},
    {.name = "multilayer_hevc",
     .file = "film.mkv",
     .w = 3840,
     .h = 2160,
     .container = stereo_meta(CS::MvHevc),
     .expect = {Projection::Flat, S::Resolution, Layout::MvHevc, S::Metadata, {}, 3840, 2160}},
    {.name = "container_equirect_with_a_half_name",
     .file = "film hsbs.mp4",
     .w = 3840,
     .h = 1920,
     .container = projection_meta(CP::Equirect360, 360),
     .expect = {Projection::Equirect360, S::Metadata, Layout::SbsFull, S::Filename, 360, 1920,
                1920}},

    // --- overrides
    {.name = "projection_override_unknown_is_no_override",
     .file = "movie.mkv",
     .w = 1920,
     .h = 1080,
     .overrides = projection_override(Projection::Unknown),
     .expect = {Projection::Flat, S::Resolution, Layout::Unknown, S::None, {}, 1920, 1080}},
    {.name = "projection_override_beats_the_container",
     .file = "movie.mkv",
     .w = 3840,
     .h = 1920,
     .container = projection_meta(CP::Equirect360, 360),
     .overrides = projection_override(Projection::Fisheye),
     .expect = {Projection::Fisheye, S::Override, Layout::SbsFull, S::Resolution, 180, 1920, 1920}},
    {.name = "override_fov_220_is_not_allowed",
     .file = "movie fisheye190.mkv",
     .overrides = projection_override(Projection::Fisheye, 220),
     .expect = {Projection::Fisheye, S::Override, Layout::Unknown, S::None, 190}},
    {.name = "override_fov_220_without_other_candidates",
     .file = "movie.mkv",
     .overrides = projection_override(Projection::Fisheye, 220),
     .expect = {Projection::Fisheye, S::Override, Layout::Unknown, S::None, 180}},
    {.name = "override_fov_200_is_taken",
     .file = "movie fisheye190.mkv",
     .overrides = projection_override(Projection::Fisheye, 200),
     .expect = {Projection::Fisheye, S::Override, Layout::Unknown, S::None, 200}},
    {.name = "override_fov_does_not_change_equirect",
     .file = "movie vr180.mkv",
     .overrides = projection_override(Projection::Equirect360, 200),
     .expect = {Projection::Equirect360, S::Override, Layout::Unknown, S::None, 360}},
    {.name = "layout_override_beats_container_and_name",
     .file = "film sbs.mkv",
     .w = 3840,
     .h = 2160,
     .container = stereo_meta(CS::SbsLeftFirst),
     .overrides = layout_override(Layout::OuFull),
     .expect = {Projection::Flat, S::Resolution, Layout::OuFull, S::Override, {}, 3840, 1080}},
    {.name = "vr_projection_widens_a_half_layout_override",
     .file = "film vr180.mkv",
     .overrides = layout_override(Layout::SbsHalf),
     .expect = {Projection::Equirect180, S::Filename, Layout::SbsFull, S::Override, 180}},
    {.name = "half_layout_override_without_projection_words",
     .file = "film.mkv",
     .w = 3840,
     .h = 1920,
     .overrides = layout_override(Layout::OuHalf),
     .expect = {Projection::Flat, S::Override, Layout::OuHalf, S::Override, {}, 3840, 1920}},
    {.name = "swap_override_beats_the_container",
     .file = "film.mkv",
     .container = stereo_meta(CS::SbsRightFirst),
     .overrides = swap_override(false),
     .expect = {Projection::Unknown, S::None, Layout::SbsHalf, S::Metadata}},
    {.name = "swap_override_beats_the_name",
     .file = "film sbs.mkv",
     .overrides = swap_override(true),
     .expect = {Projection::Unknown, S::None, Layout::SbsHalf, S::Filename, {}, 0, 0, true}},

    // --- picture size
    {.name = "wide_picture_without_evidence_needs_a_choice",
     .file = "clip.mp4",
     .w = 5760,
     .h = 2880,
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, false, true}},
    {.name = "wide_picture_in_a_vr_folder",
     .file = "clip.mp4",
     .w = 5760,
     .h = 2880,
     .folder = "My VR Clips",
     .expect = {Projection::Equirect180, S::Resolution, Layout::SbsFull, S::Resolution, 180, 2880,
                2880}},
    {.name = "square_picture_with_a_vr_word",
     .file = "clip.vr.mp4",
     .w = 4096,
     .h = 4096,
     .expect = {Projection::Equirect360, S::Resolution, Layout::OuFull, S::Resolution, 360, 4096,
                2048}},
    {.name = "tall_picture_with_a_vr_word",
     .file = "clip.vr.mp4",
     .w = 2048,
     .h = 4096,
     .expect = {Projection::Equirect180, S::Resolution, Layout::OuFull, S::Resolution, 180, 2048,
                2048}},
    {.name = "very_wide_picture_with_a_vr_word",
     .file = "clip.vr.mp4",
     .w = 7680,
     .h = 1920,
     .expect = {Projection::Equirect360, S::Resolution, Layout::SbsFull, S::Resolution, 360, 3840,
                1920}},
    {.name = "equirect_360_on_a_wide_picture_is_mono",
     .file = "clip.vr360.mp4",
     .w = 4096,
     .h = 2048,
     .expect = {Projection::Equirect360, S::Filename, Layout::Mono, S::Resolution, 360, 4096,
                2048}},
    {.name = "double_wide_flat_picture",
     .file = "movie.mkv",
     .w = 3840,
     .h = 1080,
     .expect = {Projection::Flat, S::Resolution, Layout::SbsFull, S::Resolution, {}, 1920, 1080}},
    {.name = "over_under_aspect_flat_picture",
     .file = "movie.mkv",
     .w = 1920,
     .h = 2160,
     .expect = {Projection::Flat, S::Resolution, Layout::OuFull, S::Resolution, {}, 1920, 1080}},
    {.name = "sbs_word_on_a_wide_picture_gives_equirect",
     .file = "clip sbs.mp4",
     .w = 5760,
     .h = 2880,
     .expect = {Projection::Equirect180, S::Resolution, Layout::SbsFull, S::Filename, 180, 2880,
                2880}},
    {.name = "mono_word_needs_a_vr_hint",
     .file = "clip 2d.mp4",
     .w = 5760,
     .h = 2880,
     .expect =
         {Projection::Unknown, S::None, Layout::Mono, S::Filename, {}, 5760, 2880, false, true}},
    {.name = "mono_word_with_a_vr_hint",
     .file = "clip 2d vr.mp4",
     .w = 5760,
     .h = 2880,
     .expect = {Projection::Equirect360, S::Resolution, Layout::Mono, S::Filename, 360, 5760,
                2880}},
    {.name = "ou_word_on_a_wide_picture_stays_open",
     .file = "clip ou.mp4",
     .w = 5760,
     .h = 2880,
     .expect =
         {Projection::Unknown, S::None, Layout::OuHalf, S::Filename, {}, 5760, 2880, false, true}},
    {.name = "zero_height_is_no_resolution",
     .file = "clip.vr.mp4",
     .w = 5760,
     .h = 0,
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
    {.name = "largest_sizes_do_not_wrap",
     .file = "movie.mkv",
     .w = 4294967295u,
     .h = 1,
     .expect =
         {Projection::Flat, S::Resolution, Layout::SbsFull, S::Resolution, {}, 2147483647u, 1}},

    // --- frame detection
    {.name = "detection_fills_what_is_open",
     .file = "clip.mp4",
     .w = 5760,
     .h = 2880,
     .detection = detected(Projection::Equirect180, Layout::SbsFull, 180),
     .expect = {Projection::Equirect180, S::Detected, Layout::SbsFull, S::Detected, 180, 2880,
                2880}},
    {.name = "detection_of_a_continuous_panorama",
     .file = "clip.mp4",
     .w = 5760,
     .h = 2880,
     .detection = detected(Projection::Equirect360, Layout::Mono, 360),
     .expect = {Projection::Equirect360, S::Detected, Layout::Mono, S::Detected, 360, 5760, 2880}},
    {.name = "detection_fisheye_field_of_view",
     .file = "clip.mp4",
     .w = 5760,
     .h = 2880,
     .detection = detected(Projection::Fisheye, Layout::SbsFull, 180),
     .expect = {Projection::Fisheye, S::Detected, Layout::SbsFull, S::Detected, 180, 2880, 2880}},
    {.name = "detection_against_the_names_axis_is_ignored",
     .file = "film fullou.mp4",
     .w = 3840,
     .h = 1920,
     .detection = detected(Projection::Equirect180, Layout::SbsFull, 180),
     .expect =
         {Projection::Unknown, S::None, Layout::OuFull, S::Filename, {}, 3840, 960, false, true}},
    {.name = "detection_fills_only_the_layout",
     .file = "film vr180.mp4",
     .detection = detected(Projection::Equirect180, Layout::SbsFull, 180),
     .expect = {Projection::Equirect180, S::Filename, Layout::SbsFull, S::Detected, 180}},
    {.name = "detection_against_the_projection_is_ignored",
     .file = "film vr360.mp4",
     .detection = detected(Projection::Equirect180, Layout::SbsFull, 180),
     .expect = {Projection::Equirect360, S::Filename, Layout::Unknown, S::None, 360}},
    {.name = "detection_never_overrules_the_picture_size",
     .file = "movie.mkv",
     .w = 3840,
     .h = 1080,
     .detection = detected(Projection::Equirect180, Layout::SbsFull, 180),
     .expect = {Projection::Flat, S::Resolution, Layout::SbsFull, S::Resolution, {}, 1920, 1080}},
    {.name = "detection_with_an_unusable_layout_is_ignored",
     .file = "clip.mp4",
     .w = 5760,
     .h = 2880,
     .detection = detected(Projection::Equirect180, Layout::SbsHalf, 180),
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, false, true}},
    {.name = "detection_with_a_flat_projection_is_ignored",
     .file = "clip.mp4",
     .w = 5760,
     .h = 2880,
     .detection = detected(Projection::Flat, Layout::SbsFull, std::nullopt),
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, false, true}},
    {.name = "detection_without_a_verdict_changes_nothing",
     .file = "clip.mp4",
     .w = 5760,
     .h = 2880,
     .detection = Detection{},
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, false, true}},
    {.name = "detection_not_used_with_an_unsupported_projection",
     .file = "clip eac.mp4",
     .w = 5760,
     .h = 2880,
     .detection = detected(Projection::Equirect360, Layout::Mono, 360),
     .expect = {Projection::Unknown,
                S::Filename,
                Layout::Unknown,
                S::None,
                {},
                0,
                0,
                false,
                false,
                UnsupportedProjection::Eac}},
    {.name = "detection_layout_alone",
     .file = "film vr360.mp4",
     .w = 2048,
     .h = 4096,
     .detection = detected(Projection::Unknown, Layout::OuFull, std::nullopt),
     .expect = {Projection::Equirect360, S::Filename, Layout::OuFull, S::Detected, 360, 2048,
                2048}},

    // --- site prefixes
    {.name = "site_prefix_kept_gives_a_vr_hint",
     .file = "vrsite.com@Clip.mp4",
     .w = 5760,
     .h = 2880,
     .expect = {Projection::Equirect180, S::Resolution, Layout::SbsFull, S::Resolution, 180, 2880,
                2880}},
    {.name = "site_prefix_stripped",
     .file = "vrsite.com@Clip.mp4",
     .w = 5760,
     .h = 2880,
     .strip = true,
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, false, true}},
    {.name = "file_names_strip_only_the_strict_form",
     .file = "Best VR @AB12@Clip.mp4",
     .w = 5760,
     .h = 2880,
     .strip = true,
     .expect = {Projection::Equirect180, S::Resolution, Layout::SbsFull, S::Resolution, 180, 2880,
                2880}},
    {.name = "folder_names_strip_the_loose_form",
     .file = "Clip.mp4",
     .w = 5760,
     .h = 2880,
     .folder = "Best VR @AB12@Clips",
     .strip = true,
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None, {}, 0, 0, false, true}},
    {.name = "folder_name_kept",
     .file = "Clip.mp4",
     .w = 5760,
     .h = 2880,
     .folder = "Best VR @AB12@Clips",
     .expect = {Projection::Equirect180, S::Resolution, Layout::SbsFull, S::Resolution, 180, 2880,
                2880}},
    {.name = "folder_layout_words_are_not_read",
     .file = "Clip.mp4",
     .folder = "SBS Films",
     .expect = {Projection::Unknown, S::None, Layout::Unknown, S::None}},
};

// The last argument names each test after its row instead of its index, so a single row can be
// picked with a test filter and inserting rows does not rename the others. ValuesIn copies the
// rows from kCases.
INSTANTIATE_TEST_SUITE_P(Cases, StereoDetect, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Passes tokens directly, so splitting names and stripping extensions play no part. Known words
// such as "vr180" or "fisheye" give a hint alone, while the unsupported "eac" and "vrca220" give
// none. A hint needs a VR word somewhere: "film" with "2160" is not enough.
TEST(StereoVrHint, OfTokenLists) {
  struct HintCase {
    std::vector<std::string> tokens;
    bool hint;
  };
  // "vr" at the start or end of a token of letters is a hint, but "avrb" needs a number too, in
  // the same token or another. The number needs at least three digits and must not look like a
  // year: 1899 and 2100 count, 1900, 2019 and 2099 do not. Length matters as well: "vrabcdefghij"
  // with 12 characters passes and "vrabcdefghijk" with 13 fails, even though both start with "vr".
  const HintCase cases[] = {
      {{"vr"}, true},
      {{"er"}, true},
      {{"vr180"}, true},
      {{"fisheye"}, true},
      {{"360x180"}, true},
      {{"eac"}, false},
      {{"vrca220"}, false},
      {{"myvr"}, true},
      {{"vrx"}, true},
      {{"vrabcdefghij"}, true},
      {{"vrabcdefghijk"}, false},
      {{"xxxxxxvr"}, true},
      {{"avrb"}, false},
      {{"avrb", "2160"}, true},
      {{"avrb", "123"}, true},
      {{"avrb", "12"}, false},
      {{"avrb", "2019"}, false},
      {{"avrb", "1900"}, false},
      {{"avrb", "2099"}, false},
      {{"avrb", "2100"}, true},
      {{"avrb", "1899"}, true},
      {{"avrb", "12345"}, true},
      {{"avrb", "12a"}, false},
      {{"avrb123"}, true},
      {{"avrb12"}, false},
      {{"vr12"}, false},
      {{"vr123"}, true},
      {{"vr123", "x"}, true},
      {{"abcdefghvr1234"}, false},
      {{"abcdevr1234"}, true},
      {{"abcdefghivr", "1234"}, true},
      {{"abcdefghijvrx", "1234"}, false},
      {{"film", "2160"}, false},
      {{"vr\u00e9"}, false},
      {{}, false},
      {{""}, false},
  };
  for (const auto& c : cases) {
    // Joins the tokens for the failure message, since the rows have no names and one loop checks
    // them all.
    std::string shown;
    for (const auto& t : c.tokens) shown += t + " ";
    EXPECT_EQ(stereo::has_vr_hint(c.tokens), c.hint) << shown;
  }
}

// Each class accepts five percent either side of its ratio of width to height, edges included: 2:1
// for Wide, 1:1 for Square, 1:2 for Tall and 4:1 for VeryWide. With a height of 1000, Wide
// therefore runs from 1900 to 2100.
TEST(StereoResolutionClass, Sizes) {
  struct SizeCase {
    std::uint32_t w;
    std::uint32_t h;
    ResolutionClass cls;
  };
  using RC = ResolutionClass;
  // Rows sit on the edges and one pixel beyond, so a rounded or strict comparison shows up. A zero
  // side gives Other. The last row, close to 2:1 at the top of the 32-bit range, fails if the
  // ratio is worked out in products that wrap at 32 bits.
  const SizeCase cases[] = {
      {3840, 1920, RC::Wide},
      {1900, 1000, RC::Wide},
      {2100, 1000, RC::Wide},
      {2101, 1000, RC::Other},
      {1899, 1000, RC::Other},
      {1000, 1000, RC::Square},
      {950, 1000, RC::Square},
      {1050, 1000, RC::Square},
      {949, 1000, RC::Other},
      {475, 1000, RC::Tall},
      {525, 1000, RC::Tall},
      {474, 1000, RC::Other},
      {3800, 1000, RC::VeryWide},
      {4200, 1000, RC::VeryWide},
      {4201, 1000, RC::Other},
      {1920, 1080, RC::Other},
      {0, 1000, RC::Other},
      {1000, 0, RC::Other},
      {4294967295u, 2147483648u, RC::Wide},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolution_class(c.w, c.h), c.cls) << c.w << "x" << c.h;
  }
  // The index is optional: VeryWide is pinned to 3 and Other has none, so a caller has to handle
  // the empty case before using it as a position.
  EXPECT_EQ(class_index(RC::VeryWide), 3);
  EXPECT_EQ(class_index(RC::Other), std::nullopt);
}

// Pins the stored text of a geometry and the forms that can be read back, including the exact
// wording of two errors. Changing a key or a value's spelling would make text already written in
// this form unreadable.
TEST(StereoGeometryJson, StoredForms) {
  const StereoGeometry g{Projection::Equirect180, Layout::SbsFull};
  // Compared as text, so the key order, projection before layout, and the absence of spaces are
  // checked too.
  EXPECT_EQ(json::write_compact(to_json(g)),
            R"({"projection":"equirect_180","layout":"sbs_full"})");
  // Dereferences the parse result unchecked, so the texts passed in must be valid JSON. Failures
  // tested below come from the geometry reader, not the parser.
  const auto read = [](const char* text) { return stereo_geometry_from_json(*json::parse(text)); };
  // Object keys may come in any order. The array form on the next line has no keys, so there the
  // projection must come first.
  EXPECT_EQ(read(R"({"layout":"sbs_full","projection":"equirect_180"})"), g);
  EXPECT_EQ(read(R"(["equirect_180","sbs_full"])"), g);
  // A short array is refused by its length, 1 instead of 2, rather than filled with a default
  // layout.
  EXPECT_EQ(read(R"(["equirect_180"])"),
            tl::make_unexpected(
                std::string("invalid length 1, expected struct StereoGeometry with 2 elements")));
  // "flat" is valid by itself; the error is about the absent layout, which is not taken as
  // Unknown.
  EXPECT_EQ(read(R"({"projection":"flat"})"),
            tl::make_unexpected(std::string("missing field `layout`")));
  // "eac" names an unsupported projection, which is not among the values a stored projection may
  // have. Only the failure is checked, not its message.
  EXPECT_FALSE(read(R"({"projection":"eac","layout":"mono"})").has_value());
  // A default StereoInfo must read as undecided, the same pair that rows without any evidence
  // expect.
  EXPECT_EQ(StereoInfo{}.geometry(), (StereoGeometry{Projection::Unknown, Layout::Unknown}));
}

}  // namespace
}  // namespace keel::core::rules
