#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keel/server/plex/map/remembered.hpp"

/// The ids TV apps see: 32 lower-case hex digits, an 8-digit tag (four ASCII letters) naming
/// the kind of object and a 24-digit key. Every id is computed from the object's own key and
/// back; nothing is stored. Pure functions; none fails.
namespace keel::server::jellyfin::dto {

/// The tags, as written in ids.
inline constexpr std::string_view kServerTag = "766f726c";   // vorl
inline constexpr std::string_view kUserTag = "75736572";     // user
inline constexpr std::string_view kLibraryTag = "6c696272";  // libr
inline constexpr std::string_view kPlexTag = "706c6578";     // plex
inline constexpr std::string_view kFileTag = "66696c65";     // file
inline constexpr std::string_view kShowTag = "66736877";     // fshw
inline constexpr std::string_view kSeasonTag = "66736561";   // fsea
inline constexpr std::string_view kPersonTag = "70657273";   // pers
inline constexpr std::string_view kGenreTag = "67656e72";    // genr
inline constexpr std::string_view kStudioTag = "73747564";   // stud
inline constexpr std::string_view kThemeTag = "7468656d";    // them
inline constexpr std::string_view kSegmentTag = "7365676d";  // segm

/// The one API user's id.
inline constexpr std::string_view kApiUserId = "75736572000000000000000000000001";
/// The library views of the PC's folders and of the folder shows.
inline constexpr std::string_view kFolderLibraryId = "66696c65000000000000000000000000";
inline constexpr std::string_view kShowsLibraryId = "66736877000000000000000000000000";

/// What an id names: the result of `parse_id`.
struct ItemKey {
  /// A Plex title (rating key in decimal) or an upstream one ("jf_" + 32 lower-case hex).
  struct Item {
    std::string key;
    friend bool operator==(const Item&, const Item&) = default;
  };
  /// A Plex library section, its key in decimal.
  struct PlexLibrary {
    std::string key;
    friend bool operator==(const PlexLibrary&, const PlexLibrary&) = default;
  };
  struct Person {
    plex::PersonKind role = plex::PersonKind::Cast;
    /// The Plex tag number.
    std::uint64_t tag = 0;
    friend bool operator==(const Person&, const Person&) = default;
  };
  struct Genre {
    std::uint64_t tag = 0;
    friend bool operator==(const Genre&, const Genre&) = default;
  };
  /// Only the name's hash: the studio is found again by its remembered name.
  struct Studio {
    std::uint64_t hash = 0;
    friend bool operator==(const Studio&, const Studio&) = default;
  };
  struct ApiUser {
    friend bool operator==(const ApiUser&, const ApiUser&) = default;
  };
  struct FolderLibrary {
    friend bool operator==(const FolderLibrary&, const FolderLibrary&) = default;
  };
  /// "i_" + 16 base32 characters.
  struct FolderTitle {
    std::string key;
    friend bool operator==(const FolderTitle&, const FolderTitle&) = default;
  };
  struct ShowsLibrary {
    friend bool operator==(const ShowsLibrary&, const ShowsLibrary&) = default;
  };
  /// "fs_" + 16 hex digits.
  struct FolderShow {
    std::string key;
    friend bool operator==(const FolderShow&, const FolderShow&) = default;
  };
  /// "fn_" + the show's 16 hex digits + "_" + the season number in decimal.
  struct FolderSeason {
    std::string key;
    friend bool operator==(const FolderSeason&, const FolderSeason&) = default;
  };
  /// The theme song's Plex rating key in decimal.
  struct Theme {
    std::string key;
    friend bool operator==(const Theme&, const Theme&) = default;
  };

  std::variant<Item, PlexLibrary, Person, Genre, Studio, ApiUser, FolderLibrary, FolderTitle,
               ShowsLibrary, FolderShow, FolderSeason, Theme>
      value;

  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }

  /// "Item(\"12345\")", "Person(Director, 2)", "ApiUser", ... for logs and test messages.
  std::string debug() const;

  friend bool operator==(const ItemKey&, const ItemKey&) = default;
};

/// What an id names; none for anything that is not an id. Dashes anywhere are dropped and
/// ASCII letters lowered first; then exactly 32 hex digits must remain. Server and segment ids
/// are never looked up (none), nor are person ids with role bits 3 or numeric keys beyond
/// 64 bits. A tag of no kind of ours is an upstream GUID.
std::optional<ItemKey> parse_id(std::string_view id);

/// The id of a title key: a Plex rating key, "jf_" + an upstream GUID, a folder "i_" key, a
/// folder show "fs_" key or season "fn_" key. A key of no such form is read as a Plex rating
/// key; one that is not a decimal number gives the Plex id of 0.
std::string item_id(std::string_view title_key);

/// The upstream GUID (32 lower-case hex digits) behind an id; none for every other kind.
std::optional<std::string> upstream_id(std::string_view id);

/// "766f726c" + the first 16 hex digits of the server's identity text, lowered and
/// left-padded with "0" to 24.
std::string server_id(std::string_view identity);

/// The ids of a Plex section, genre, person (4 x tag number + role code), studio and theme.
std::string library_id(std::string_view section_key);
std::string genre_id(std::uint64_t genre);
std::string person_id(std::uint64_t person);
std::string studio_id(std::string_view name);
std::string theme_id(std::string_view theme_key);

/// A key read as a decimal number: digits only, one leading "+" allowed; empty, any other
/// character or more than 64 bits counts as 0.
std::uint64_t decimal_or_zero(std::string_view text) noexcept;

}  // namespace keel::server::jellyfin::dto

/// The folder titles' part of the id scheme.
namespace keel::server::jellyfin::folders {

/// "66696c65" + the 24-digit form of the base32 number after every leading "i_" (characters
/// outside the alphabet count as 0; bits beyond 96 are dropped). The bare "i_" gives the
/// folder library's id.
std::string item_id(std::string_view key);

/// The key back from the 24 hex digits of a folder title id (which `parse_id` checked): "i_" +
/// the low 80 bits of their number as 16 base32 characters; none when the number is 0.
std::optional<std::string> parse_number(std::string_view key_digits);

}  // namespace keel::server::jellyfin::folders

/// The folder shows' and seasons' part of the id scheme.
namespace keel::server::jellyfin::shows {

/// "66736877" + "00000000" + the 16 digits of a "fs_" key; "66736561" + the season as 8 hex
/// digits + the show's 16 digits for a "fn_" key. None for any other key, and for a key whose
/// show digits are not 16 lower-case hex digits or whose season is no 32-bit decimal number.
std::optional<std::string> jellyfin_id(std::string_view key);

/// The keys back from the 24 key digits of a show or season id (which `parse_id` checked).
std::string show_key(std::string_view key_digits);
std::string season_key(std::string_view key_digits);

}  // namespace keel::server::jellyfin::shows
