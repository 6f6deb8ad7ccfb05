/*
 * Finds how many leading tokens of a name remain once the technical words at its end are dropped.
 * Working from the last token, it removes a known phrase, a known word or a recognised shape, and
 * starts again until nothing fits. A technical word with an ordinary one after it therefore stays.
 * The tables are compared byte for byte, so tokens must already be lowercase keys. The token list
 * itself is not changed; the caller applies the returned count.
 */
#include "keel/core/rules/technical_tail.hpp"

#include <algorithm>
#include <array>

#include "keel/core/ascii.hpp"

namespace keel::core::rules::markers {

namespace {

using namespace std::string_view_literals;

// Sorted byte-wise, searched by binary search.
constexpr std::array kTechnicalTokens = {
    "180"sv,       "180x180"sv,    "2d"sv,           "2k"sv,      "360"sv,         "360x180"sv,
    "3d"sv,        "3dfou"sv,      "3dfsbs"sv,       "3dftab"sv,  "3dh"sv,         "3dhou"sv,
    "3dhsbs"sv,    "3dhtab"sv,     "3dou"sv,         "3dsbs"sv,   "3dtab"sv,       "3dv"sv,
    "4k"sv,        "5k"sv,         "6k"sv,           "8k"sv,      "aac"sv,         "ac3"sv,
    "amzn"sv,      "atmos"sv,      "atvp"sv,         "av1"sv,     "avc"sv,         "bdremux"sv,
    "bdrip"sv,     "bluray"sv,     "brrip"sv,        "bt"sv,      "cross"sv,       "crosseyed"sv,
    "crossview"sv, "dd"sv,         "ddp"sv,          "divx"sv,    "dolbyvision"sv, "dovi"sv,
    "dsnp"sv,      "dts"sv,        "dtshd"sv,        "dtshdma"sv, "dtsx"sv,        "dv"sv,
    "dvdrip"sv,    "dvdscr"sv,     "eac"sv,          "eac3"sv,    "er"sv,          "fhd"sv,
    "fisheye"sv,   "fisheye190"sv, "flac"sv,         "fou"sv,     "fsbs"sv,        "ftab"sv,
    "fullou"sv,    "fullsbs"sv,    "fulltab"sv,      "h264"sv,    "h265"sv,        "halfou"sv,
    "halfsbs"sv,   "halftab"sv,    "hd"sv,           "hddvd"sv,   "hdma"sv,        "hdr"sv,
    "hdr10"sv,     "hdr10+"sv,     "hdr10plus"sv,    "hdrip"sv,   "hdtv"sv,        "hevc"sv,
    "hi10"sv,      "hi10p"sv,      "hlg"sv,          "hmax"sv,    "hou"sv,         "hsbs"sv,
    "htab"sv,      "internal"sv,   "lpcm"sv,         "lr"sv,      "mkx200"sv,      "mp3"sv,
    "mpeg2"sv,     "mpeg4"sv,      "mvhevc"sv,       "nf"sv,      "opus"sv,        "ou"sv,
    "overunder"sv, "parallel"sv,   "parallelview"sv, "pcm"sv,     "proper"sv,      "remux"sv,
    "repack"sv,    "rl"sv,         "sbs"sv,          "sdr"sv,     "sidebyside"sv,  "swapped"sv,
    "tb"sv,        "topbottom"sv,  "truehd"sv,       "uhd"sv,     "uhdrip"sv,      "vc1"sv,
    "vp9"sv,       "vr"sv,         "vr180"sv,        "vr360"sv,   "vrca220"sv,     "web"sv,
    "webdl"sv,     "webrip"sv,     "x264"sv,         "x265"sv,    "xvid"sv,
};
static_assert(kTechnicalTokens.size() == 125);
// Binary search misses words in an unsorted list, so a misplaced entry stops the build instead.
// The order is by byte: digits come before letters, and "hdr10+" before "hdr10plus".
static_assert(std::is_sorted(kTechnicalTokens.begin(), kTechnicalTokens.end()));

// Only the first length words are compared; the remaining places hold empty views.
struct Phrase {
  std::size_t length;
  std::array<std::string_view, 4> words;
};

// Terms that arrive as several tokens. Words such as "full", "half", "side" or "top" are not in
// the word list, so a title ending in one of them keeps it unless a whole phrase matches. The
// order of entries does not matter, since the caller chooses the length to try.
constexpr std::array kPhrases = {
    Phrase{2, {"10"sv, "bit"sv}},
    Phrase{2, {"8"sv, "bit"sv}},
    Phrase{2, {"blu"sv, "ray"sv}},
    Phrase{2, {"cross"sv, "eyed"sv}},
    Phrase{2, {"cross"sv, "view"sv}},
    Phrase{2, {"dolby"sv, "digital"sv}},
    Phrase{2, {"dolby"sv, "vision"sv}},
    Phrase{2, {"dts"sv, "hd"sv}},
    Phrase{3, {"dts"sv, "hd"sv, "ma"sv}},
    Phrase{2, {"dts"sv, "x"sv}},
    Phrase{2, {"f"sv, "ou"sv}},
    Phrase{2, {"f"sv, "sbs"sv}},
    Phrase{2, {"f"sv, "tab"sv}},
    Phrase{2, {"full"sv, "ou"sv}},
    Phrase{3, {"full"sv, "over"sv, "under"sv}},
    Phrase{2, {"full"sv, "sbs"sv}},
    Phrase{4, {"full"sv, "side"sv, "by"sv, "side"sv}},
    Phrase{2, {"full"sv, "tab"sv}},
    Phrase{3, {"full"sv, "top"sv, "bottom"sv}},
    Phrase{2, {"h"sv, "264"sv}},
    Phrase{2, {"h"sv, "265"sv}},
    Phrase{2, {"h"sv, "ou"sv}},
    Phrase{2, {"h"sv, "sbs"sv}},
    Phrase{2, {"h"sv, "tab"sv}},
    Phrase{2, {"half"sv, "ou"sv}},
    Phrase{3, {"half"sv, "over"sv, "under"sv}},
    Phrase{2, {"half"sv, "sbs"sv}},
    Phrase{4, {"half"sv, "side"sv, "by"sv, "side"sv}},
    Phrase{2, {"half"sv, "tab"sv}},
    Phrase{3, {"half"sv, "top"sv, "bottom"sv}},
    Phrase{2, {"hd"sv, "dvd"sv}},
    Phrase{2, {"hdr10"sv, "plus"sv}},
    Phrase{2, {"mv"sv, "hevc"sv}},
    Phrase{2, {"ou"sv, "full"sv}},
    Phrase{2, {"ou"sv, "half"sv}},
    Phrase{2, {"over"sv, "under"sv}},
    Phrase{2, {"sbs"sv, "full"sv}},
    Phrase{2, {"sbs"sv, "half"sv}},
    Phrase{3, {"side"sv, "by"sv, "side"sv}},
    Phrase{2, {"tab"sv, "full"sv}},
    Phrase{2, {"tab"sv, "half"sv}},
    Phrase{2, {"top"sv, "bottom"sv}},
    Phrase{2, {"web"sv, "dl"sv}},
    Phrase{2, {"web"sv, "rip"sv}},
};
static_assert(kPhrases.size() == 44);

// The empty entry lets a bare "5.1" pass.
constexpr std::array kChannelPrefixes = {
    ""sv,    "dd"sv,    "ddp"sv,  "aac"sv,    "ac3"sv,  "eac3"sv,
    "dts"sv, "dtshd"sv, "flac"sv, "truehd"sv, "opus"sv, "atmos"sv,
};

using ascii::all_digits;
using ascii::is_digit;

bool is_technical_token(std::string_view t) noexcept {
  return std::binary_search(kTechnicalTokens.begin(), kTechnicalTokens.end(), t);
}

template <class Str>
bool ends_with_phrase(std::span<const Str> kept, std::size_t length) noexcept {
  // Requires length to be no more than the number of tokens, or this unsigned subtraction wraps
  // round. The loop in strip_tail caps it accordingly.
  const std::size_t first = kept.size() - length;
  for (const Phrase& p : kPhrases) {
    if (p.length != length) continue;
    bool same = true;
    for (std::size_t k = 0; k < length && same; ++k) {
      same = std::string_view(kept[first + k]) == p.words[k];
    }
    if (same) return true;
  }
  return false;
}

// Resolutions, bit depths, frame rates and channel layouts that are not in the word list.
bool is_technical_shape(std::string_view t) noexcept {
  // Counts the leading digits; r is what follows them. "1080p60" splits into 4 digits and "p60".
  std::size_t d = 0;
  while (d < t.size() && is_digit(t[d])) ++d;
  const std::string_view r = t.substr(d);
  if ((d == 3 || d == 4) && !r.empty() && (r[0] == 'p' || r[0] == 'i') && r.size() <= 4 &&
      all_digits(r.substr(1))) {
    return true;
  }
  // Frame sizes: "1920x1080" has 4 digits and then "x1080", 5 characters long.
  if ((d == 3 || d == 4) && !r.empty() && r[0] == 'x' && (r.size() == 4 || r.size() == 5) &&
      all_digits(r.substr(1))) {
    return true;
  }
  // Matches depths such as "10bit"; the next line takes rates such as "24fps" or "120fps".
  if ((d == 1 || d == 2) && r == "bit") return true;
  if ((d == 2 || d == 3) && r == "fps") return true;
  return is_channel_token(t);
}

bool has_non_ascii(std::string_view t) noexcept {
  return std::any_of(t.begin(), t.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Each round shortens the list or ends the loop. For film, h, 264, dts, hd, ma the first round
// removes "dts hd ma", the second "h 264", and "film" stops it with a result of 1.
template <class Str>
std::size_t strip_tail(std::span<const Str> tokens) noexcept {
  std::size_t k = tokens.size();
  while (k > 0) {
    const auto kept = tokens.first(k);
    bool removed = false;
    // Longest phrase first: for "full side by side", trying three words before four would leave
    // "full" behind. Phrases also go before single words, as removing "sbs" from "h sbs" would
    // strand the "h". With one token left the loop does not run.
    for (std::size_t len = std::min<std::size_t>(k, 4); len >= 2; --len) {
      if (ends_with_phrase(kept, len)) {
        k -= len;
        removed = true;
        break;
      }
    }
    // Start again at the new end, where another phrase may now be complete.
    if (removed) continue;
    const std::string_view t = kept[k - 1];
    if (is_technical_token(t)) {
      --k;
      continue;
    }
    if (has_non_ascii(t)) break;
    if (is_technical_shape(t)) {
      --k;
      continue;
    }
    break;
  }
  // Is 0 when the list is empty or wholly technical, so callers must check before they index the
  // last kept token.
  return k;
}

}  // namespace

bool is_channel_token(std::string_view t) noexcept {
  // Keeps the subtraction below from wrapping, which would make substr throw inside a noexcept
  // function.
  if (t.size() < 3) return false;
  const std::string_view tail = t.substr(t.size() - 3);
  // The last three characters must be a digit from 1 to 9, a dot and a digit from 0 to 2: "7.1"
  // fits, "5.3" does not.
  if (tail[0] < '1' || tail[0] > '9' || tail[1] != '.' || tail[2] < '0' || tail[2] > '2') {
    return false;
  }
  // The whole remainder has to be a listed prefix, so "ddp5.1" is a channel token and "film5.1" is
  // not.
  const std::string_view prefix = t.substr(0, t.size() - 3);
  return std::find(kChannelPrefixes.begin(), kChannelPrefixes.end(), prefix) !=
         kChannelPrefixes.end();
}

// Returns a count rather than a shortened list, so that analyze_name can use it on both the keys
// and the tokens they came from.
std::size_t strip_technical_tail(std::span<const std::string> tokens) noexcept {
  return strip_tail(tokens);
}

std::size_t strip_technical_tail(std::span<const std::string_view> tokens) noexcept {
  return strip_tail(tokens);
}

}  // namespace keel::core::rules::markers
