/*
 * Maps single tokens and token phrases from names to a packing, a projection or an axis. The
 * lookups keep no state and return nullopt for a word they do not know. Matching is exact, so the
 * text must be lower-cased first. The larger lists are tables whose order is checked at compile
 * time, because an entry out of place could be missed by the search; the few weak and unsupported
 * words are compared directly.
 */
#include "stereo/vocabulary.hpp"

#include <algorithm>
#include <array>

namespace keel::core::rules::stereo::detail {
namespace {

using dto::Projection;

// An unspecified width is not the same as half: it leaves the choice to the picture's size.
constexpr Packing kSbs{Axis::Sbs, Width::Unspecified};
constexpr Packing kSbsHalf{Axis::Sbs, Width::Half};
constexpr Packing kSbsFull{Axis::Sbs, Width::Full};
constexpr Packing kOu{Axis::Ou, Width::Unspecified};
constexpr Packing kOuHalf{Axis::Ou, Width::Half};
constexpr Packing kOuFull{Axis::Ou, Width::Full};
constexpr Packing kMv{Axis::Mv, Width::Unspecified};
constexpr Packing kMono{Axis::Mono, Width::Unspecified};

struct TokenEntry {
  std::string_view token;
  Packing packing;
};

// The array size is written out, so a new entry must raise it as well as go in its sorted place.
constexpr std::array<TokenEntry, 30> kLayoutTokens = {{
    {"2d", kMono},         {"3dfou", kOuFull},   {"3dfsbs", kSbsFull}, {"3dftab", kOuFull},
    {"3dh", kSbs},         {"3dhou", kOuHalf},   {"3dhsbs", kSbsHalf}, {"3dhtab", kOuHalf},
    {"3dou", kOu},         {"3dsbs", kSbs},      {"3dtab", kOu},       {"3dv", kOu},
    {"fou", kOuFull},      {"fsbs", kSbsFull},   {"ftab", kOuFull},    {"fullou", kOuFull},
    {"fullsbs", kSbsFull}, {"fulltab", kOuFull}, {"halfou", kOuHalf},  {"halfsbs", kSbsHalf},
    {"halftab", kOuHalf},  {"hou", kOuHalf},     {"hsbs", kSbsHalf},   {"htab", kOuHalf},
    {"mvhevc", kMv},       {"ou", kOu},          {"overunder", kOu},   {"sbs", kSbs},
    {"sidebyside", kSbs},  {"topbottom", kOu},
}};

struct PhraseEntry {
  std::array<std::string_view, 4> words;
  // How many of the four words are used; the rest are empty and must stay out of every comparison.
  std::size_t len;
  Packing packing;
};

// Takes two to four words and counts them up to the first empty one, so "side", "by", "side" gets
// a length of 3.
constexpr PhraseEntry phrase(Packing p, std::string_view a, std::string_view b,
                             std::string_view c = {}, std::string_view d = {}) {
  return PhraseEntry{{a, b, c, d}, c.empty() ? 2u : (d.empty() ? 3u : 4u), p};
}

// Compares only the used words. "side by side" sorts after "sbs half" because the first words
// already differ.
constexpr bool phrase_less(const PhraseEntry& a, const PhraseEntry& b) {
  return std::lexicographical_compare(a.words.begin(), a.words.begin() + a.len, b.words.begin(),
                                      b.words.begin() + b.len);
}

// Both word orders are listed where both are known, as in "half sbs" and "sbs half"; the search
// does not try other orders.
constexpr std::array<PhraseEntry, 28> kLayoutPhrases = {{
    phrase(kOuFull, "f", "ou"),
    phrase(kSbsFull, "f", "sbs"),
    phrase(kOuFull, "f", "tab"),
    phrase(kOuFull, "full", "ou"),
    phrase(kOuFull, "full", "over", "under"),
    phrase(kSbsFull, "full", "sbs"),
    phrase(kSbsFull, "full", "side", "by", "side"),
    phrase(kOuFull, "full", "tab"),
    phrase(kOuFull, "full", "top", "bottom"),
    phrase(kOuHalf, "h", "ou"),
    phrase(kSbsHalf, "h", "sbs"),
    phrase(kOuHalf, "h", "tab"),
    phrase(kOuHalf, "half", "ou"),
    phrase(kOuHalf, "half", "over", "under"),
    phrase(kSbsHalf, "half", "sbs"),
    phrase(kSbsHalf, "half", "side", "by", "side"),
    phrase(kOuHalf, "half", "tab"),
    phrase(kOuHalf, "half", "top", "bottom"),
    phrase(kMv, "mv", "hevc"),
    phrase(kOuFull, "ou", "full"),
    phrase(kOuHalf, "ou", "half"),
    phrase(kOu, "over", "under"),
    phrase(kSbsFull, "sbs", "full"),
    phrase(kSbsHalf, "sbs", "half"),
    phrase(kSbs, "side", "by", "side"),
    phrase(kOuFull, "tab", "full"),
    phrase(kOuHalf, "tab", "half"),
    phrase(kOu, "top", "bottom"),
}};

struct ProjectionEntry {
  std::string_view token;
  ProjectionWord word;
};

// Plain "fisheye" carries no angle, so it agrees with any fisheye word that does.
constexpr std::array<ProjectionEntry, 7> kProjectionTokens = {{
    {"180x180", {Projection::Equirect180, 180}},
    {"360x180", {Projection::Equirect360, 360}},
    {"fisheye", {Projection::Fisheye, std::nullopt}},
    {"fisheye190", {Projection::Fisheye, 190}},
    {"mkx200", {Projection::Fisheye, 200}},
    {"vr180", {Projection::Equirect180, 180}},
    {"vr360", {Projection::Equirect360, 360}},
}};

// Breaks the build when an entry is out of order. Equal neighbours pass this check, so a duplicate
// token would go unnoticed and only its first entry would be found.
static_assert(std::is_sorted(kLayoutTokens.begin(), kLayoutTokens.end(),
                             [](const auto& a, const auto& b) { return a.token < b.token; }));
static_assert(std::is_sorted(kLayoutPhrases.begin(), kLayoutPhrases.end(), phrase_less));
static_assert(std::is_sorted(kProjectionTokens.begin(), kProjectionTokens.end(),
                             [](const auto& a, const auto& b) { return a.token < b.token; }));

template <class Table>
auto find_token(const Table& table, std::string_view token) -> decltype(&table[0]) {
  auto it = std::lower_bound(table.begin(), table.end(), token,
                             [](const auto& e, std::string_view t) { return e.token < t; });
  // lower_bound gives the first entry not less than the token, which may be a different word or
  // the end, so both are ruled out before use.
  if (it == table.end() || it->token != token) return nullptr;
  // The pointer stays good because the tables are static constants.
  return &*it;
}

}  // namespace

std::optional<Packing> layout_token(std::string_view token) {
  if (const auto* e = find_token(kLayoutTokens, token)) return e->packing;
  return std::nullopt;
}

std::optional<Packing> layout_phrase(std::span<const std::string> words) {
  // Must order entries just as phrase_less does, or the binary search would look in the wrong
  // half.
  const auto entry_before_words = [](const PhraseEntry& e, std::span<const std::string> w) {
    return std::lexicographical_compare(
        e.words.begin(), e.words.begin() + e.len, w.begin(), w.end(),
        [](std::string_view a, std::string_view b) { return a < b; });
  };
  auto it =
      std::lower_bound(kLayoutPhrases.begin(), kLayoutPhrases.end(), words, entry_before_words);
  // Only whole phrases match: "side by" lands on "side by side" and is refused for its length. The
  // check also keeps the comparison below within the four stored words.
  if (it == kLayoutPhrases.end() || it->len != words.size()) return std::nullopt;
  if (!std::equal(words.begin(), words.end(), it->words.begin())) return std::nullopt;
  return it->packing;
}

std::optional<ProjectionWord> projection_token(std::string_view token) {
  if (const auto* e = find_token(kProjectionTokens, token)) return e->word;
  return std::nullopt;
}

// Kept apart from projection_token because name_evidence counts these numbers only with other
// support.
std::optional<ProjectionWord> number_token(std::string_view token) {
  if (token == "180") return ProjectionWord{Projection::Equirect180, 180};
  if (token == "360") return ProjectionWord{Projection::Equirect360, 360};
  return std::nullopt;
}

// Gives the axis alone; which eye comes first is read from the same words in stereo_info.cpp.
std::optional<Axis> pair_token(std::string_view token) {
  if (token == "lr" || token == "rl") return Axis::Sbs;
  if (token == "tb" || token == "bt") return Axis::Ou;
  return std::nullopt;
}

// has_vr_hint relies on this as well, to keep these words from counting as VR hints.
std::optional<dto::UnsupportedProjection> unsupported_token(std::string_view token) {
  if (token == "eac") return dto::UnsupportedProjection::Eac;
  if (token == "vrca220") return dto::UnsupportedProjection::Fisheye220;
  return std::nullopt;
}

}  // namespace keel::core::rules::stereo::detail
