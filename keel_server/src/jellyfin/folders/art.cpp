/*
 * Finds artwork and .nfo details that lie beside video files. A folder is read once into a
 * snapshot of image paths, parsed details and a video count, and the lookups then try names
 * against that snapshot without touching the disk. A cache reads requested folders on a separate
 * executor, so a caller gets null until the read is done and can watch the generation number for
 * new finds. Keys are lower-cased, so names passed to the lookups must be too.
 */
#include "keel/server/jellyfin/folders/art.hpp"

#include <boost/asio/post.hpp>
#include <cmath>
#include <iterator>
#include <set>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/core/text.hpp"
#include "keel/server/jellyfin/dto/fragments.hpp"
#include "keel/server/tvmaze/lookup.hpp"

namespace keel::server::jellyfin::art {

namespace {

namespace ascii = core::ascii;
using tvmaze::replace_all;

// The order is also the preference when one name exists with several extensions.
constexpr std::string_view kPictureExts[] = {"jpg", "jpeg", "png", "webp"};
constexpr std::string_view kVideoExts[] = {"ts",  "mkv", "mp4",  "m4v",  "avi", "mov",
                                           "wmv", "mpg", "m2ts", "webm", "mpeg"};

// The text after the last "."; none for a name whose only "." is its first character.
std::optional<std::string_view> extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

template <std::size_t N>
bool in(const std::string_view (&list)[N], std::string_view s) {
  for (const auto x : list) {
    if (x == s) return true;
  }
  return false;
}

// Accepts a leading plus sign, so "+1999" gives 1999. A minus sign, other text, an empty string or
// a number the parser refuses gives none.
std::optional<std::uint32_t> unsigned_year(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !ascii::all_digits(digits)) return std::nullopt;
  auto n = core::num::parse_u32(digits);
  if (!n) return std::nullopt;
  return *n;
}

// The second tag is also tried when the first is present but empty, because tag_text reports both
// cases as none.
std::optional<std::string> first_of(std::string_view text, std::string_view a, std::string_view b) {
  if (auto t = tag_text(text, a)) return t;
  return tag_text(text, b);
}

}  // namespace

std::string_view image_mime(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // Cut to the file name first, so a dot in a folder name is not taken for an extension. A name
  // without a known extension counts as JPEG.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string ext = ascii::lowered(extension(name).value_or(""));
  if (ext == "webp") return "image/webp";
  if (ext == "png") return "image/png";
  return "image/jpeg";
}

// A plain text scan, not an XML parser: it takes the first element with this name at any depth and
// returns its trimmed content, or none when it is unclosed or empty.
std::optional<std::string> tag_text(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name);
  std::size_t at = std::string_view::npos;
  for (auto pos = text.find(open); pos != std::string_view::npos; pos = text.find(open, pos + 1)) {
    const auto next = pos + open.size();
    // The character after the name must end it, so a search for "plot" skips "<plotoutline>". A
    // self-closed "<plot/>" is skipped as well.
    if (next < text.size() &&
        std::string_view(" \t\r\n>").find(text[next]) != std::string_view::npos) {
      at = next;
      break;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  const auto gt = text.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  const auto start = gt + 1;
  const auto close = text.find("</" + std::string(name) + ">", start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string content = core::text::trim_white_space(text.substr(start, close - start));
  const std::string_view c = content;
  if (c.size() >= 12 && c.starts_with("<![CDATA[") && c.ends_with("]]>")) {
    // The markers are 9 and 3 characters long, 12 together: "<![CDATA[Up]]>" has 14, which leaves
    // the 2 of "Up". Entities inside are left alone, since CDATA is literal text.
    const auto inner = c.substr(9, c.size() - 12);
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
  }
  std::string out = content;
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&#39;", "'");
  // The ampersand comes last. Done first, "&amp;lt;" would become "&lt;" and then "<", when the
  // text meant is "&lt;".
  replace_all(out, "&amp;", "&");
  if (out.empty()) return std::nullopt;
  return out;
}

NfoDetails parse_nfo(std::string_view text) {
  NfoDetails d;
  d.premiered = first_of(text, "premiered", "aired");
  if (auto r = tag_text(text, "rating")) {
    auto v = core::num::parse_f64(*r);
    // Values outside 0 to 10 are dropped, not scaled, so 85 leaves the rating unset.
    if (v && std::isfinite(*v) && *v >= 0.0 && *v <= 10.0) d.rating = *v;
  }
  d.title = tag_text(text, "title");
  d.plot = first_of(text, "plot", "outline");
  if (auto y = tag_text(text, "year")) d.year = unsigned_year(*y);
  // Without a usable year tag the year comes from the date: "1999-03-31" gives 1999.
  if (!d.year && d.premiered && d.premiered->size() >= 4) {
    const std::string_view p = *d.premiered;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the fifth byte is one, the cut
    // would fall inside a character, so no year is taken.
    const bool boundary = p.size() == 4 || (static_cast<unsigned char>(p[4]) & 0xC0) != 0x80;
    if (boundary) d.year = unsigned_year(p.substr(0, 4));
  }
  d.tagline = tag_text(text, "tagline");
  d.studio = tag_text(text, "studio");
  d.mpaa = tag_text(text, "mpaa");
  return d;
}

// Details from the file win over what the title already has, and a missing detail leaves the old
// value in place.
void apply_details(plex::Metadata& t, const NfoDetails& d) {
  if (d.title) t.title = *d.title;
  if (d.plot) t.summary = d.plot;
  if (d.year) t.year = d.year;
  if (d.premiered) t.originally_available_at = d.premiered;
  if (d.tagline) t.tagline = d.tagline;
  if (d.studio) t.studio = d.studio;
  if (d.mpaa) t.content_rating = d.mpaa;
  if (d.rating) t.audience_rating = d.rating;
}

FolderArt read_folder(const core::FileSystemView& fs, const std::filesystem::path& folder) {
  FolderArt art;
  auto listing = fs.read_dir(folder);
  // A folder that cannot be listed looks the same as an empty one.
  if (!listing) return art;
  for (const auto& entry : *listing) {
    const auto ext = extension(entry.name);
    if (!ext) continue;
    const std::string e = ascii::lowered(*ext);
    const auto path = folder / entry.name;
    if (in(kPictureExts, e)) {
      // The key is the whole lower-cased file name, while the stored path keeps its real spelling
      // for opening the file: "Poster.JPG" is found as "poster.jpg".
      art.images.insert_or_assign(
          core::rules::unicode::lower(core::text::to_valid_utf8(entry.name)), path.string());
    } else if (e == "nfo") {
      auto bytes = fs.read_file(path, kNfoCap);
      if (!bytes) continue;
      const std::string text = core::text::to_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      // Removes the dot and the extension: "Movie.nfo" has 9 characters, 9 - 3 - 1 leaves 5, and
      // the key becomes "movie".
      const std::string_view stem =
          std::string_view(entry.name).substr(0, entry.name.size() - ext->size() - 1);
      const std::string key =
          core::text::is_valid_utf8(stem) ? core::rules::unicode::lower(stem) : std::string();
      art.nfos.insert_or_assign(key, parse_nfo(text));
    } else if (in(kVideoExts, e)) {
      ++art.videos;
    }
  }
  return art;
}

std::optional<std::string> FolderArt::find_image(std::span<const std::string> names) const {
  if (images.empty()) return std::nullopt;
  // The name order outranks the extension order, so "x-poster.webp" is chosen before
  // "x-thumb.jpg".
  for (const auto& name : names) {
    for (const auto ext : kPictureExts) {
      const auto it = images.find(name + "." + std::string(ext));
      if (it != images.end()) return it->second;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FolderArt::title_poster(std::string_view stem) const {
  const std::string s(stem);
  const std::string own[] = {s + "-poster", s + "-thumb"};
  if (auto hit = find_image(own)) return hit;
  // With several videos in the folder a shared "poster" could belong to any of them, so only files
  // named after the title count.
  if (videos > 1) return std::nullopt;
  const std::string shared[] = {"poster", "folder", "cover"};
  return find_image(shared);
}

std::optional<std::string> FolderArt::title_backdrop(std::string_view stem) const {
  const std::string own[] = {std::string(stem) + "-fanart"};
  if (auto hit = find_image(own)) return hit;
  if (videos > 1) return std::nullopt;
  const std::string shared[] = {"fanart", "backdrop", "background"};
  return find_image(shared);
}

std::optional<std::string> FolderArt::season_poster(std::uint32_t season) const {
  std::string name = "season-specials-poster";
  // Season 0 holds the specials and has its own name. Others are padded to two digits: 3 gives
  // "season03-poster" and 12 gives "season12-poster".
  if (season != 0) {
    std::string digits = std::to_string(season);
    if (digits.size() < 2) digits.insert(0, "0");
    name = "season" + digits + "-poster";
  }
  const std::string names[] = {name};
  return find_image(names);
}

// Follows the same rule as the pictures: the file named after the title first, then "movie.nfo" if
// the folder has at most one video.
std::optional<NfoDetails> FolderArt::title_details(std::string_view stem) const {
  if (const auto it = nfos.find(std::string(stem)); it != nfos.end()) return it->second;
  if (videos > 1) return std::nullopt;
  if (const auto it = nfos.find("movie"); it != nfos.end()) return it->second;
  return std::nullopt;
}

std::optional<NfoDetails> FolderArt::show_details() const {
  if (const auto it = nfos.find("tvshow"); it != nfos.end()) return it->second;
  return std::nullopt;
}

// Null means not read yet, while a folder without art gives an empty snapshot. The shared pointer
// stays usable even if the entry is replaced later.
std::shared_ptr<const FolderArt> ArtCache::folder(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = folders_.find(path);
  return it == folders_.end() ? nullptr : it->second;
}

void ArtCache::request(std::vector<std::string> paths) {
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(mu_);
    // The set removes duplicate paths. Choosing and marking happen under one lock, so two
    // simultaneous requests do not both queue the same folder.
    fresh = dto::folders_to_read(std::set<std::string>(std::make_move_iterator(paths.begin()),
                                                       std::make_move_iterator(paths.end())),
                                 [&](const std::string& p) { return asked_.contains(p); });
    asked_.insert(fresh.begin(), fresh.end());
  }
  if (fresh.empty() || !fs_) return;
  // The job holds a shared pointer to the cache so that it outlives the read, which means the
  // cache itself must be owned by a shared_ptr. The disk is read without the lock.
  boost::asio::post(blocking_, [self = shared_from_this(), fresh = std::move(fresh)] {
    for (const auto& p : fresh) {
      auto art = std::make_shared<const FolderArt>(read_folder(*self->fs_, p));
      // Worked out before art is moved into the map below. A folder with neither pictures nor
      // details is stored too, but does not raise the generation.
      const bool facts = !art->images.empty() || !art->nfos.empty();
      {
        std::lock_guard lock(self->mu_);
        self->folders_.insert_or_assign(p, std::move(art));
      }
      // Raised after the store, so a reader that sees the new generation finds the art.
      if (facts) self->generation_.fetch_add(1);
    }
  });
}

}  // namespace keel::server::jellyfin::art
