/*
 * Works out how a video is projected and packed from its names, container data, overrides, frame
 * size and frame measurements. The names are cut into lower-case tokens and summed up as
 * NameEvidence; detect_stereo then passes one Decision through decide_projection, decide_layout,
 * infer_from_size and take_detection. That order is the precedence: a later step fills what is
 * still open and does not replace a projection or layout already decided. The final layout, eye
 * size and eye order are derived last, because they depend on the finished decision.
 */
#include "keel/core/stereo/stereo_info.hpp"

#include <algorithm>
#include <vector>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/candidates.hpp"
#include "keel/core/rules/title.hpp"
#include "keel/core/rules/tokenize.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/core/stereo/resolution_class.hpp"
#include "stereo/vocabulary.hpp"

namespace keel::core::rules::stereo {
namespace {

using detail::Axis;
using detail::Packing;
using detail::ProjectionWord;
using detail::Width;
using dto::Layout;
using dto::Projection;
using dto::StereoSource;
using dto::UnsupportedProjection;
using RC = ResolutionClass;

// The word tables hold lower-case entries and compare exactly, so a token that kept a capital
// would not match.
std::vector<std::string> lowered_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto& t : tokenize::tokenize(text)) out.push_back(unicode::lower(t.text));
  return out;
}

std::vector<std::string> file_tokens(std::string_view file_name, bool strip_site_prefix) {
  std::string name = candidates::rule_name(file_name);
  const auto dot = name.rfind('.');
  // Cuts at the last dot only, so "film.sbs.mkv" keeps "sbs". A dot in first place starts the name
  // rather than an extension, and the name stays whole.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  if (strip_site_prefix) name = title::strip_site_prefix(name, false);
  return lowered_tokens(name);
}

std::vector<std::string> folder_tokens(std::optional<std::string_view> folder,
                                       bool strip_site_prefix) {
  // No folder and an empty folder name both give an empty list, which has_vr_hint answers with
  // false.
  if (!folder || folder->empty()) return {};
  std::string name = unicode::nfc(*folder);
  if (strip_site_prefix) name = title::strip_site_prefix(name, true);
  return lowered_tokens(name);
}

constexpr auto is_lower_ascii = ascii::is_lower;
constexpr auto is_ascii_digit = ascii::is_digit;
using ascii::all_digits;

// Flat and Unknown both give false, so callers that must tell those two apart test for them
// separately.
bool is_vr_projection(Projection p) {
  return p == Projection::Equirect180 || p == Projection::Equirect360 || p == Projection::Fisheye;
}

/// What the name says, before the precedence rules weigh it.
struct NameEvidence {
  std::optional<UnsupportedProjection> unsupported;
  // Empty when no word counts and also when the words contradict each other; later steps treat
  // both cases as still open.
  std::optional<ProjectionWord> projection;
  std::optional<Packing> layout;
  bool swap = false;
  // The one piece of evidence that the folder name can supply too; the others come from the file
  // name alone.
  bool vr_hint = false;
};

// Scans left to right and takes the longest phrase at each position. "half side by side" is thus
// one Half hit; trying shorter phrases first or stepping by one token would also report the plain
// "side by side" inside it.
std::vector<Packing> strong_layout_hits(const std::vector<std::string>& t) {
  std::vector<Packing> hits;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t left = t.size() - pos;
    bool matched = false;
    // Four tokens is the longest phrase in the table. Stopping at two leaves single words to
    // layout_token and keeps the unsigned len from wrapping below zero.
    for (std::size_t len = std::min<std::size_t>(left, 4); len >= 2 && left >= 2; --len) {
      if (auto p = detail::layout_phrase(std::span(t).subspan(pos, len))) {
        hits.push_back(*p);
        pos += len;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (auto p = detail::layout_token(t[pos])) hits.push_back(*p);
    ++pos;
  }
  return hits;
}

// Looks for a word that says the right eye comes first. Only leading "swapped" and "cross" words
// are skipped; a leading "rl" or "crosseyed" still counts.
bool name_swap(const std::vector<std::string>& t) {
  std::size_t i = 0;
  // A name that starts with the words is more likely a title ("Cross Eyed Story") than a tag.
  if (!t.empty() && t[0] == "swapped") {
    i = 1;
  } else if (!t.empty() && t[0] == "cross") {
    // "cross eyed story" starts the search at index 2, "cross story" at index 1.
    i = (t.size() > 1 && (t[1] == "eyed" || t[1] == "view")) ? 2 : 1;
  }
  for (; i < t.size(); ++i) {
    const auto& w = t[i];
    if (w == "rl" || w == "swapped" || w == "cross" || w == "crossview" || w == "crosseyed") {
      return true;
    }
  }
  return false;
}

// One disagreement voids the whole result. The tokens "fisheye" and "mkx200" agree and give
// Fisheye with 200; "fisheye190" and "mkx200" differ in angle and give nothing, as do "vr180" and
// "vr360".
std::optional<ProjectionWord> name_projection(const std::vector<ProjectionWord>& hits) {
  if (hits.empty()) return std::nullopt;
  const Projection p = hits.front().projection;
  std::optional<std::uint16_t> fov;
  for (const auto& h : hits) {
    if (h.projection != p) return std::nullopt;
    if (h.fov_deg) {
      if (fov && *fov != *h.fov_deg) return std::nullopt;
      fov = h.fov_deg;
    }
  }
  return ProjectionWord{p, fov};
}

// Needs at least one hit, since it reads the front; name_evidence checks that first. "sbs" with
// "hsbs" gives Sbs and Half, because an unspecified width contradicts nothing, while "hsbs" with
// "fsbs" or "sbs" with "ou" gives no layout.
std::optional<Packing> name_layout(const std::vector<Packing>& strong) {
  const Axis axis = strong.front().axis;
  bool half = false;
  bool full = false;
  for (const auto& p : strong) {
    if (p.axis != axis) return std::nullopt;
    half |= p.width == Width::Half;
    full |= p.width == Width::Full;
  }
  if (half && full) return std::nullopt;
  return Packing{axis, half ? Width::Half : (full ? Width::Full : Width::Unspecified)};
}

// Weighs clear words against ambiguous ones. Numbers such as "180" and pairs such as "lr" also
// turn up in ordinary titles, so they count only when something else points to stereo or VR.
NameEvidence name_evidence(const std::vector<std::string>& t, const std::vector<std::string>& f,
                           RC cls) {
  NameEvidence ev;
  for (const auto& w : t) {
    if (auto u = detail::unsupported_token(w)) {
      // The first unsupported word wins; later ones are not compared with it.
      ev.unsupported = u;
      break;
    }
  }
  const std::vector<Packing> strong = strong_layout_hits(t);
  std::vector<ProjectionWord> projections;
  std::vector<ProjectionWord> numbers;
  std::vector<Axis> pairs;
  bool marker_3d = false;
  for (const auto& w : t) {
    if (auto p = detail::projection_token(w)) projections.push_back(*p);
    if (auto n = detail::number_token(w)) numbers.push_back(*n);
    if (auto a = detail::pair_token(w)) pairs.push_back(*a);
    marker_3d |= w == "3dh" || w == "3dv";
  }
  ev.vr_hint = has_vr_hint(t) || has_vr_hint(f);
  ev.swap = name_swap(t);

  // Must be computed before the numbers are appended to projections, or a bare number would
  // confirm itself.
  const bool confirmed = ev.vr_hint || cls != RC::Other || !projections.empty() || marker_3d;
  const bool numbers_count = confirmed || !pairs.empty() || ev.unsupported.has_value();
  // Numbers and pairs confirm each other: "180" beside "lr" yields Equirect180 and Sbs even
  // without a VR hint or a telling size, while either one alone yields nothing.
  const bool pairs_count = confirmed || !numbers.empty() || ev.unsupported.has_value();

  if (numbers_count) projections.insert(projections.end(), numbers.begin(), numbers.end());
  ev.projection = name_projection(projections);

  // Any strong word shuts out the pairs, even when the strong words contradict each other and
  // name_layout returns nothing.
  if (!strong.empty()) {
    ev.layout = name_layout(strong);
  } else if (pairs_count && !pairs.empty()) {
    if (std::all_of(pairs.begin(), pairs.end(), [&](Axis a) { return a == pairs.front(); })) {
      ev.layout = Packing{pairs.front(), Width::Unspecified};
      // "rl" is already found by name_swap. "bt" sets the swap only here, once the pairs count and
      // agree, so a stray "bt" in a title does not swap the eyes.
      if (std::find(t.begin(), t.end(), "bt") != t.end()) ev.swap = true;
    }
  }
  return ev;
}

// RC::Other would come out as Equirect360 too, so infer_from_size rules that class out before
// calling.
Projection projection_of_class(RC cls) {
  return (cls == RC::Wide || cls == RC::Tall) ? Projection::Equirect180 : Projection::Equirect360;
}

/// The projection a decided layout implies for a picture of class `cls`, if any.
std::optional<Projection> projection_of_layout(RC cls, Axis axis) {
  // Mirrors the VR cases of layout_of_picture: Wide with Sbs is Equirect180 there as well, and
  // Wide with Mono is Equirect360. A change in one table needs the same change in the other.
  switch (cls) {
    case RC::Wide:
      if (axis == Axis::Sbs) return Projection::Equirect180;
      if (axis == Axis::Mono) return Projection::Equirect360;
      return std::nullopt;
    case RC::Square:
      if (axis == Axis::Ou) return Projection::Equirect360;
      return std::nullopt;
    case RC::Tall:
      if (axis == Axis::Ou) return Projection::Equirect180;
      return std::nullopt;
    case RC::VeryWide:
      if (axis == Axis::Sbs) return Projection::Equirect360;
      return std::nullopt;
    case RC::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Packing> layout_of_picture(std::optional<Projection> proj, RC cls, std::uint64_t w,
                                         std::uint64_t h) {
  if (!proj || *proj == Projection::Flat) {
    // An unset projection is tested like a flat one. 3840 x 1080 passes, since 3840 is at least
    // 3240.
    if (w >= 3 * h) return Packing{Axis::Sbs, Width::Full};
    // Accepts a width of 0.88 to 0.90 times the height in whole numbers, free of rounding. 1920 x
    // 2160 passes: 190080 <= 192000 <= 194400.
    if (88 * h <= 100 * w && 100 * w <= 90 * h) return Packing{Axis::Ou, Width::Full};
    return std::nullopt;
  }
  if (*proj == Projection::Equirect180 || *proj == Projection::Fisheye) {
    if (cls == RC::Wide) return Packing{Axis::Sbs, Width::Full};
    if (cls == RC::Tall) return Packing{Axis::Ou, Width::Full};
    return std::nullopt;
  }
  if (*proj == Projection::Equirect360) {
    if (cls == RC::Wide) return Packing{Axis::Mono, Width::Unspecified};
    if (cls == RC::Square) return Packing{Axis::Ou, Width::Full};
    if (cls == RC::VeryWide) return Packing{Axis::Sbs, Width::Full};
  }
  return std::nullopt;
}

// Unknown falls into the default and would come back as Mono. Both callers therefore test for
// Unknown before they call.
Packing packing_of(Layout l) {
  switch (l) {
    case Layout::SbsHalf:
      return {Axis::Sbs, Width::Half};
    case Layout::SbsFull:
      return {Axis::Sbs, Width::Full};
    case Layout::OuHalf:
      return {Axis::Ou, Width::Half};
    case Layout::OuFull:
      return {Axis::Ou, Width::Full};
    case Layout::MvHevc:
      return {Axis::Mv, Width::Unspecified};
    default:
      return {Axis::Mono, Width::Unspecified};
  }
}

// The width stays unspecified, so final_layout settles it from the size. The eye order is lost
// here too; swap_eyes_of reads it from the container value itself.
std::optional<Packing> packing_of(ContainerStereo s) {
  switch (s) {
    case ContainerStereo::Mono:
      return Packing{Axis::Mono, Width::Unspecified};
    case ContainerStereo::SbsLeftFirst:
    case ContainerStereo::SbsRightFirst:
      return Packing{Axis::Sbs, Width::Unspecified};
    case ContainerStereo::OuLeftFirst:
    case ContainerStereo::OuRightFirst:
      return Packing{Axis::Ou, Width::Unspecified};
    case ContainerStereo::MvHevc:
      return Packing{Axis::Mv, Width::Unspecified};
    case ContainerStereo::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

Layout final_layout(const std::optional<Packing>& p, Projection proj, bool known, std::uint64_t w,
                    std::uint64_t h) {
  if (!p) return Layout::Unknown;
  switch (p->axis) {
    case Axis::Mv:
      return Layout::MvHevc;
    case Axis::Mono:
      return Layout::Mono;
    case Axis::Sbs:
      // A VR projection makes the layout full whatever width was given, so "hsbs" together with
      // "vr180" ends as SbsFull.
      if (is_vr_projection(proj) || p->width == Width::Full) return Layout::SbsFull;
      if (p->width == Width::Half) return Layout::SbsHalf;
      // With no width given, 3840 x 1080 becomes SbsFull and 1920 x 1080 SbsHalf. An unknown size
      // also falls back to half.
      return known && w >= 3 * h ? Layout::SbsFull : Layout::SbsHalf;
    case Axis::Ou:
      if (is_vr_projection(proj) || p->width == Width::Full) return Layout::OuFull;
      if (p->width == Width::Half) return Layout::OuHalf;
      // Full when the width is under 1.2 times the height: 1920 x 2160 gives 9600 < 12960 and is
      // full, 1920 x 1080 gives 9600 against 6480 and is half.
      return known && 5 * w < 6 * h ? Layout::OuFull : Layout::OuHalf;
  }
  return Layout::Unknown;
}

// The first accepted angle wins, so the order in which candidates were added is their rank. The
// list 220, 190 yields 190; an empty list yields 180.
std::uint16_t fisheye_fov(const std::vector<std::uint16_t>& candidates) {
  for (auto v : candidates) {
    if (v == 180 || v == 190 || v == 200) return v;
  }
  return 180;
}

}  // namespace

bool has_vr_hint(std::span<const std::string> tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    if (t == "vr" || t == "er") return true;
    if (detail::projection_token(t)) return true;
    // Without this skip "vrca220" would pass the test below as letters holding "vr" followed by
    // three digits, and an unsupported format would count as a VR hint.
    if (t.empty() || detail::unsupported_token(t)) continue;
    const auto run_end = std::find_if_not(t.begin(), t.end(), is_lower_ascii);
    const auto j = static_cast<std::size_t>(run_end - t.begin());
    const bool all_letters = j == t.size();
    const std::string_view run = t.substr(0, j);
    // Takes whole words such as "myvr" or "vrclip"; the length limit keeps long words out.
    if (all_letters && j >= 3 && j <= 12 && (t.starts_with("vr") || t.ends_with("vr"))) {
      return true;
    }
    if (j >= 2 && j <= 8 && run.find("vr") != std::string_view::npos) {
      // Bytes equal characters here: the rest is all ASCII digits or it does not count.
      const std::string_view rest = t.substr(j);
      // "abvr123" counts, "abvr12" does not: at least three digits must follow the letters.
      if (rest.size() > 2 && all_digits(rest)) return true;
      if (all_letters && i + 1 < tokens.size()) {
        const std::string_view next = tokens[i + 1];
        // Both sides have four characters, so comparing text orders digits as numbers would. "avrb
        // 2019" is thus read as a word and a year, while "avrb 123" is a hint.
        const bool year = next.size() == 4 && next >= "1900" && next <= "2099";
        if (next.size() >= 3 && all_digits(next) && !year) return true;
      }
    }
  }
  return false;
}

namespace {

// What is known of the picture's size.
struct Picture {
  // While this is false the sizes stay 0 and the class stays Other, so each size test must look at
  // it first: 0 >= 3 * 0 holds.
  bool known = false;
  // 64-bit so that 3 x h and 100 x w cannot wrap for any 32-bit size.
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  RC cls = RC::Other;
};

// The decision as it is made, step by step, from the strongest evidence to the weakest.
struct Decision {
  // Never set together with `unsupported`: each step that writes one of them first makes sure the
  // other is empty.
  std::optional<Projection> proj;
  // Also names the source of `unsupported` when that is set in place of a projection.
  StereoSource proj_src = StereoSource::None;
  std::optional<UnsupportedProjection> unsupported;
  std::optional<Packing> layout;
  StereoSource layout_src = StereoSource::None;
  // Kept in order of rank: override, container, name, detection.
  std::vector<std::uint16_t> fov_candidates;
};

// Projection: override, then container, then name.
void decide_projection(Decision& d, const dto::Overrides* ov, const ContainerMetadata* meta,
                       const NameEvidence& name) {
  // An override of Unknown counts as no override, so the container or the name may still decide.
  if (ov && ov->projection && *ov->projection != Projection::Unknown) {
    d.proj = *ov->projection;
    d.proj_src = StereoSource::Override;
  } else if (meta && meta->container_projection) {
    switch (*meta->container_projection) {
      case ContainerProjection::Flat:
        d.proj = Projection::Flat;
        break;
      case ContainerProjection::Equirect180:
        d.proj = Projection::Equirect180;
        break;
      case ContainerProjection::Equirect360:
        d.proj = Projection::Equirect360;
        break;
      case ContainerProjection::Fisheye:
        d.proj = Projection::Fisheye;
        break;
      case ContainerProjection::Eac:
        d.unsupported = UnsupportedProjection::Eac;
        break;
      case ContainerProjection::Cubemap:
        d.unsupported = UnsupportedProjection::Cubemap;
        break;
      case ContainerProjection::Mesh:
        d.unsupported = UnsupportedProjection::Mesh;
        break;
      case ContainerProjection::Other:
        // Leaves both fields empty, which lets the name decide below.
        break;
    }
    if (d.proj || d.unsupported) d.proj_src = StereoSource::Metadata;
  }
  if (!d.proj && !d.unsupported) {
    // Within a name an unsupported word beats a projection word, so "eac" with "vr360" is reported
    // as Eac.
    if (name.unsupported) {
      d.unsupported = name.unsupported;
      d.proj_src = StereoSource::Filename;
    } else if (name.projection) {
      d.proj = name.projection->projection;
      d.proj_src = StereoSource::Filename;
    }
  }

  // Angles are gathered whoever decided the projection, so an override can correct the angle of a
  // fisheye found by name. They are read for Fisheye alone.
  if (ov && ov->fov_deg) d.fov_candidates.push_back(*ov->fov_deg);
  if (meta && meta->container_fov_deg) d.fov_candidates.push_back(*meta->container_fov_deg);
  if (name.projection && name.projection->fov_deg) {
    d.fov_candidates.push_back(*name.projection->fov_deg);
  }
}

// Layout: override, then container, then name.
void decide_layout(Decision& d, const dto::Overrides* ov, const ContainerMetadata* meta,
                   const NameEvidence& name, const Picture& pic) {
  if (ov && ov->layout && *ov->layout != Layout::Unknown) {
    d.layout = packing_of(*ov->layout);
    d.layout_src = StereoSource::Override;
  } else if (meta && meta->container_stereo && packing_of(*meta->container_stereo)) {
    // A container value of Other has no packing and does not reach this branch, so the name gets
    // its turn.
    d.layout = packing_of(*meta->container_stereo);
    d.layout_src = StereoSource::Metadata;
  } else if (name.layout) {
    d.layout = name.layout;
    // A frame this wide cannot hold two half-width views of a usual film: "hsbs" on 3840 x 1080
    // becomes full. Overrides are taken as given and not corrected.
    if (*d.layout == Packing{Axis::Sbs, Width::Half} && pic.known && pic.w >= 3 * pic.h) {
      d.layout->width = Width::Full;
    }
    d.layout_src = StereoSource::Filename;
  }

  // Half-width pictures are flat films.
  if (!d.unsupported && !d.proj && d.layout && d.layout->width == Width::Half) {
    // Runs after the width correction above; otherwise a wide "hsbs" file would be called Flat on
    // the strength of a width that no longer holds.
    d.proj = Projection::Flat;
    d.proj_src = d.layout_src;
  }
}

// What the picture's size says about what is still open.
void infer_from_size(Decision& d, const NameEvidence& name, const Picture& pic) {
  if (!pic.known) return;
  const bool open = !d.unsupported && !d.proj;
  if (!d.layout) {
    if (open && pic.cls != RC::Other) {
      // Without a VR hint a VR-like size alone decides no projection. It stays open for
      // take_detection or, failing that, for the user's choice.
      if (name.vr_hint) {
        d.proj = projection_of_class(pic.cls);
        d.proj_src = StereoSource::Resolution;
      }
    } else if (open) {
      d.proj = Projection::Flat;
      d.proj_src = StereoSource::Resolution;
    }
    // Uses the projection that may have been set just above, so the order matters: Wide with a VR
    // hint becomes Equirect180 and then gets Sbs.
    if (auto inferred = layout_of_picture(d.proj, pic.cls, pic.w, pic.h)) {
      d.layout = inferred;
      d.layout_src = StereoSource::Resolution;
    }
  } else if (open && pic.cls != RC::Other) {
    // Two views in one frame are sign enough; a Mono or Mv layout needs a VR hint as well.
    if (name.vr_hint || d.layout->axis == Axis::Sbs || d.layout->axis == Axis::Ou) {
      if (auto p = projection_of_layout(pic.cls, d.layout->axis)) {
        d.proj = *p;
        d.proj_src = StereoSource::Resolution;
      }
    }
  } else if (open) {
    d.proj = Projection::Flat;
    d.proj_src = StereoSource::Resolution;
  }
}

// The frame measurements only fill what is still open and never contradict it.
void take_detection(Decision& d, const Detection* det) {
  if (det == nullptr) return;
  // A detection that claims Flat or a half-width layout is turned away whole, not just in that
  // part.
  const bool usable_projection =
      is_vr_projection(det->projection) || det->projection == Projection::Unknown;
  const bool usable_layout = det->layout == Layout::SbsFull || det->layout == Layout::OuFull ||
                             det->layout == Layout::Mono || det->layout == Layout::Unknown;
  if (!usable_projection || !usable_layout) return;
  const std::optional<Projection> pd =
      is_vr_projection(det->projection) ? std::optional(det->projection) : std::nullopt;
  const std::optional<Packing> ld =
      det->layout == Layout::Unknown ? std::nullopt : std::optional(packing_of(det->layout));
  // All or nothing: if Equirect180 is decided and the detection says Equirect360, its layout is
  // refused too, even when the layout is still open. Only the axes are compared, so a differing
  // width is no conflict.
  const bool taken = !d.unsupported && (!pd || !d.proj || *d.proj == *pd) &&
                     (!ld || !d.layout || ld->axis == d.layout->axis) && (pd || ld);
  if (!taken) return;
  if (!d.proj && pd) {
    d.proj = pd;
    d.proj_src = StereoSource::Detected;
    if (det->fov_deg) d.fov_candidates.push_back(*det->fov_deg);
  }
  if (!d.layout && ld) {
    d.layout = ld;
    d.layout_src = StereoSource::Detected;
  }
}

// The size of one eye's picture; 0 x 0 when it cannot be told.
void set_eye_size(StereoInfo& out, const Picture& pic) {
  if (!pic.known) return;
  const auto full_w = static_cast<std::uint32_t>(pic.w);
  const auto full_h = static_cast<std::uint32_t>(pic.h);
  out.eye_width = full_w;
  out.eye_height = full_h;
  switch (out.layout) {
    case Layout::Unknown:
      // A flat picture of unknown layout is taken as one whole view and keeps the frame size.
      if (out.projection != Projection::Flat) out.eye_width = out.eye_height = 0;
      break;
    case Layout::SbsHalf:
      // For flat films the width stays whole, since a squeezed eye is stretched back when shown:
      // 1920 x 1080 SbsHalf gives 1920 x 1080 per eye.
      if (is_vr_projection(out.projection)) out.eye_width = full_w / 2;
      break;
    case Layout::OuHalf:
      if (is_vr_projection(out.projection)) out.eye_height = full_h / 2;
      break;
    case Layout::SbsFull:
      // 3840 x 1080 gives 1920 x 1080 per eye; an odd width is rounded down.
      out.eye_width = full_w / 2;
      break;
    case Layout::OuFull:
      out.eye_height = full_h / 2;
      break;
    case Layout::MvHevc:
    case Layout::Mono:
      break;
  }
}

bool swap_eyes_of(const dto::Overrides* ov, const ContainerMetadata* meta, const NameEvidence& name,
                  Layout layout) {
  // These layouts have no two halves to exchange, so even an override is ignored.
  if (layout == Layout::MvHevc || layout == Layout::Mono) return false;
  if (ov && ov->swap_eyes) return *ov->swap_eyes;
  // An empty container_stereo equals none of these values and falls through to the name.
  if (meta && (meta->container_stereo == ContainerStereo::SbsRightFirst ||
               meta->container_stereo == ContainerStereo::OuRightFirst)) {
    return true;
  }
  if (meta && (meta->container_stereo == ContainerStereo::SbsLeftFirst ||
               meta->container_stereo == ContainerStereo::OuLeftFirst)) {
    // A stated left-first order beats an "rl" in the name.
    return false;
  }
  return name.swap;
}

}  // namespace

StereoInfo detect_stereo(const StereoInput& in, const StereoOptions& options) {
  Picture pic;
  // A zero side counts as an unknown size, which keeps it out of every ratio test.
  pic.known = in.width && in.height && *in.width != 0 && *in.height != 0;
  pic.w = pic.known ? *in.width : 0;
  pic.h = pic.known ? *in.height : 0;
  pic.cls = pic.known ? resolution_class(*in.width, *in.height) : RC::Other;

  const auto t = file_tokens(in.file_name, options.strip_site_prefix);
  const auto f = folder_tokens(in.folder_name, options.strip_site_prefix);
  const NameEvidence name = name_evidence(t, f, pic.cls);
  const dto::Overrides* ov = in.overrides;
  // Points into `in`, so it is good only for the length of this call.
  const ContainerMetadata* meta = in.container ? &*in.container : nullptr;

  Decision d;
  decide_projection(d, ov, meta, name);
  decide_layout(d, ov, meta, name, pic);
  infer_from_size(d, name, pic);
  take_detection(d, in.detection);

  StereoInfo out;
  out.projection = d.proj.value_or(Projection::Unknown);
  out.unsupported = d.unsupported;
  // An unsupported projection leaves `projection` at Unknown but still reports where it was found.
  out.projection_source =
      (out.projection == Projection::Unknown && !d.unsupported) ? StereoSource::None : d.proj_src;
  switch (out.projection) {
    case Projection::Equirect180:
      out.fov_deg = 180;
      break;
    case Projection::Equirect360:
      out.fov_deg = 360;
      break;
    case Projection::Fisheye:
      out.fov_deg = fisheye_fov(d.fov_candidates);
      break;
    default:
      break;
  }
  // Needs the final projection, because VR forces a full width. The eye size and the eye order
  // then read this layout, so they come after it.
  out.layout = final_layout(d.layout, out.projection, pic.known, pic.w, pic.h);
  out.source = d.layout ? d.layout_src : StereoSource::None;
  set_eye_size(out, pic);
  out.swap_eyes = swap_eyes_of(ov, meta, name, out.layout);

  // Asks the user only when a known size and a supported projection leave something open. A flat
  // picture of unknown layout needs no answer.
  if (d.unsupported || !pic.known) {
    out.needs_choice = false;
  } else if (out.projection == Projection::Unknown) {
    out.needs_choice = true;
  } else {
    out.needs_choice = is_vr_projection(out.projection) && out.layout == Layout::Unknown;
  }
  return out;
}

}  // namespace keel::core::rules::stereo
