#include "keel/server/jellyfin/dto/ids.hpp"

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/server/jellyfin/dto/fragments.hpp"
#include "keel/server/jellyfin_source/ids.hpp"

namespace keel::server::jellyfin {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr u128 kLow96 = (static_cast<u128>(1) << 96) - 1;
constexpr u128 kLow80 = (static_cast<u128>(1) << 80) - 1;

bool is_lower_hex(std::string_view s) noexcept {
  for (char c : s) {
    if (!core::ascii::is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The caller has checked that every character is a hex digit.
u128 hex_number(std::string_view digits) noexcept {
  u128 n = 0;
  for (char c : digits) n = (n << 4) | static_cast<unsigned>(core::ascii::hex_value(c));
  return n;
}

std::string hex24(u128 n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (int i = 23; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[static_cast<unsigned>(n & 0xF)];
    n >>= 4;
  }
  return out;
}

}  // namespace

namespace dto {

std::string ItemKey::debug() const {
  struct Visit {
    std::string operator()(const Item& k) const { return "Item(\"" + k.key + "\")"; }
    std::string operator()(const PlexLibrary& k) const { return "PlexLibrary(\"" + k.key + "\")"; }
    std::string operator()(const Person& k) const {
      static constexpr std::string_view kRoles[] = {"Actor", "Director", "Writer"};
      return "Person(" + std::string(kRoles[static_cast<int>(k.role)]) + ", " +
             std::to_string(k.tag) + ")";
    }
    std::string operator()(const Genre& k) const { return "Genre(" + std::to_string(k.tag) + ")"; }
    std::string operator()(const Studio& k) const {
      return "Studio(" + std::to_string(k.hash) + ")";
    }
    std::string operator()(const ApiUser&) const { return "ApiUser"; }
    std::string operator()(const FolderLibrary&) const { return "FolderLibrary"; }
    std::string operator()(const FolderTitle& k) const { return "FolderTitle(\"" + k.key + "\")"; }
    std::string operator()(const ShowsLibrary&) const { return "ShowsLibrary"; }
    std::string operator()(const FolderShow& k) const { return "FolderShow(\"" + k.key + "\")"; }
    std::string operator()(const FolderSeason& k) const {
      return "FolderSeason(\"" + k.key + "\")";
    }
    std::string operator()(const Theme& k) const { return "Theme(\"" + k.key + "\")"; }
  };
  return std::visit(Visit{}, value);
}

std::uint64_t decimal_or_zero(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !core::ascii::all_digits(text)) return 0;
  return core::num::parse_u64(text).value_or(0);
}

std::optional<ItemKey> parse_id(std::string_view id) {
  std::string text = without_dashes(id);
  for (char& c : text) c = core::ascii::to_lower(c);
  if (text.size() != 32 || !is_lower_hex(text)) return std::nullopt;
  const std::string_view tag = std::string_view(text).substr(0, 8);
  const std::string_view key = std::string_view(text).substr(8);

  if (tag == kUserTag) return ItemKey{ItemKey::ApiUser{}};
  if (tag == kFileTag) {
    if (auto folder = folders::parse_number(key)) {
      return ItemKey{ItemKey::FolderTitle{std::move(*folder)}};
    }
    return ItemKey{ItemKey::FolderLibrary{}};
  }
  if (tag == kShowTag) {
    if (key.substr(8) == std::string_view("0000000000000000")) {
      return ItemKey{ItemKey::ShowsLibrary{}};
    }
    return ItemKey{ItemKey::FolderShow{shows::show_key(key)}};
  }
  if (tag == kSeasonTag) return ItemKey{ItemKey::FolderSeason{shows::season_key(key)}};

  const bool numeric = tag == kPlexTag || tag == kLibraryTag || tag == kPersonTag ||
                       tag == kGenreTag || tag == kStudioTag || tag == kThemeTag ||
                       tag == kSegmentTag || tag == kServerTag;
  if (!numeric) return ItemKey{ItemKey::Item{"jf_" + text}};
  if (key.substr(0, 8) != std::string_view("00000000")) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(hex_number(key.substr(8)));
  if (tag == kPlexTag) return ItemKey{ItemKey::Item{std::to_string(n)}};
  if (tag == kLibraryTag) return ItemKey{ItemKey::PlexLibrary{std::to_string(n)}};
  if (tag == kPersonTag) {
    const auto role = n % 4;
    if (role == 3) return std::nullopt;
    return ItemKey{ItemKey::Person{static_cast<plex::PersonKind>(role), n / 4}};
  }
  if (tag == kGenreTag) return ItemKey{ItemKey::Genre{n}};
  if (tag == kStudioTag) return ItemKey{ItemKey::Studio{n}};
  if (tag == kThemeTag) return ItemKey{ItemKey::Theme{std::to_string(n)}};
  // Segment ids and the server id name nothing that is looked up.
  return std::nullopt;
}

std::string item_id(std::string_view title_key) {
  if (title_key.starts_with("jf_") && jellyfin_source::map::is_guid(title_key.substr(3))) {
    return std::string(title_key.substr(3));
  }
  if (title_key.starts_with("i_")) return folders::item_id(title_key);
  if (auto folder = shows::jellyfin_id(title_key)) return std::move(*folder);
  return tagged_id(kPlexTag, decimal_or_zero(title_key));
}

std::optional<std::string> upstream_id(std::string_view id) {
  const auto key = parse_id(id);
  if (!key) return std::nullopt;
  const auto* item = key->get<ItemKey::Item>();
  if (item == nullptr || !item->key.starts_with("jf_")) return std::nullopt;
  const std::string_view guid = std::string_view(item->key).substr(3);
  if (!jellyfin_source::map::is_guid(guid)) return std::nullopt;
  return std::string(guid);
}

std::string server_id(std::string_view identity) {
  const std::string digits = core::ascii::lowered(server_id_digits(identity));
  return std::string(kServerTag) + std::string(24 - digits.size(), '0') + digits;
}

std::string library_id(std::string_view section_key) {
  return tagged_id(kLibraryTag, decimal_or_zero(section_key));
}

std::string genre_id(std::uint64_t genre) { return tagged_id(kGenreTag, genre); }

std::string person_id(std::uint64_t person) { return tagged_id(kPersonTag, person); }

std::string studio_id(std::string_view name) {
  return tagged_id(kStudioTag, plex::studio_key(name));
}

std::string theme_id(std::string_view theme_key) {
  return tagged_id(kThemeTag, decimal_or_zero(theme_key));
}

}  // namespace dto

namespace folders {

std::string item_id(std::string_view key) {
  while (key.starts_with("i_")) key.remove_prefix(2);
  u128 n = 0;
  for (char c : key) {
    const auto at = kBase32.find(c);
    n = ((n << 5) | (at == std::string_view::npos ? 0u : static_cast<unsigned>(at))) & kLow96;
  }
  return std::string(dto::kFileTag) + hex24(n);
}

std::optional<std::string> parse_number(std::string_view key_digits) {
  const u128 number = hex_number(key_digits) & kLow80;
  if (number == 0) return std::nullopt;
  std::string out = "i_";
  for (int shift = 75; shift >= 0; shift -= 5) {
    out.push_back(kBase32[static_cast<std::size_t>((number >> shift) & 31)]);
  }
  return out;
}

}  // namespace folders

namespace shows {

std::optional<std::string> jellyfin_id(std::string_view key) {
  const auto show_digits = [](std::string_view s) { return s.size() == 16 && is_lower_hex(s); };
  if (key.starts_with("fs_")) {
    const auto digits = key.substr(3);
    if (!show_digits(digits)) return std::nullopt;
    return std::string(dto::kShowTag) + "00000000" + std::string(digits);
  }
  if (!key.starts_with("fn_")) return std::nullopt;
  const auto rest = key.substr(3);
  const auto cut = rest.rfind('_');
  if (cut == std::string_view::npos) return std::nullopt;
  const auto digits = rest.substr(0, cut);
  std::string_view season = rest.substr(cut + 1);
  if (season.starts_with('+')) season.remove_prefix(1);
  if (!show_digits(digits) || season.empty() || !core::ascii::all_digits(season)) {
    return std::nullopt;
  }
  const auto number = core::num::parse_u32(season);
  if (!number) return std::nullopt;
  const std::string hex = hex24(*number).substr(16);
  return std::string(dto::kSeasonTag) + hex + std::string(digits);
}

std::string show_key(std::string_view key_digits) {
  return "fs_" + std::string(key_digits.substr(8));
}

std::string season_key(std::string_view key_digits) {
  const auto season = static_cast<std::uint32_t>(hex_number(key_digits.substr(0, 8)));
  return "fn_" + std::string(key_digits.substr(8)) + "_" + std::to_string(season);
}

}  // namespace shows

}  // namespace keel::server::jellyfin
