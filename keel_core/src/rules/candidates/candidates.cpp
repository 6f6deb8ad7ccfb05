/*
 * Decides by name, size and neighbours which files count as videos and which folders are skipped.
 * Names are compared through rule_name followed by unicode::key, and SiblingSet stores them in
 * that same form, so a lookup matches only if its key was made the same way.
 */
#include "keel/core/rules/candidates.hpp"

#include <algorithm>

#include "keel/core/rules/unicode.hpp"

namespace keel::core::rules::candidates {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view k) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

}  // namespace

std::string rule_name(std::string_view name) {
  std::string n = unicode::nfc(name);
  std::size_t end = n.size();
  while (end > 0 && (n[end - 1] == '.' || n[end - 1] == ' ')) --end;
  // A name made only of dots and spaces is returned whole, not emptied: "Film.mkv. " becomes
  // "Film.mkv", but "..." stays.
  if (end == 0) return n;
  n.resize(end);
  return n;
}

std::optional<StemExt> split_extension(std::string_view rule_name) {
  const std::size_t dot = rule_name.rfind('.');
  // A leading dot starts no extension, so ".mkv" has none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return StemExt{std::string(rule_name.substr(0, dot)), unicode::key(rule_name.substr(dot + 1))};
}

void SiblingSet::add_name(std::string_view name) {
  if (!unicode::is_valid_utf8(name)) return;
  keys_.insert(unicode::key(rule_name(name)));
}

bool SiblingSet::contains_key(std::string_view key) const { return keys_.find(key) != keys_.end(); }

bool is_candidate(std::string_view name, std::optional<std::uint64_t> size,
                  const SiblingSet& siblings, bool hidden) {
  if (!unicode::is_valid_utf8(name)) return false;
  const std::string r = rule_name(name);
  const std::string k = unicode::key(r);
  if (hidden) return false;
  if (r.starts_with('~')) return false;
  // Names with two leading dots go on to the later checks.
  if (r.starts_with('.') && (r == "." || !r.starts_with(".."))) return false;
  if (listed(kJunkNames, k)) return false;
  for (const auto suffix : kPartialDownloadSuffixes) {
    if (k.ends_with(suffix)) return false;
  }
  const auto split = split_extension(r);
  if (!split) return false;
  if (!listed(kVideoExtensions, split->ext)) return false;
  // An unknown size passes; only a known zero rejects.
  if (size && *size == 0) return false;
  std::string probe = k;
  for (const auto suffix : kPartialDownloadSuffixes) {
    // Cuts off the suffix of the previous round, so each lookup is the file's own key plus one
    // suffix.
    probe.resize(k.size());
    probe.append(suffix);
    if (siblings.contains_key(probe)) return false;
  }
  return true;
}

bool is_candidate(const FsEntry& entry, const SiblingSet& siblings) {
  return is_candidate(entry.name, entry.size, siblings, entry.hidden);
}

bool is_ignored_dir(std::string_view name) {
  // An undecodable folder name is skipped.
  if (!unicode::is_valid_utf8(name)) return true;
  const std::string k = unicode::key(name);
  if (listed(kIgnoredFolders, k)) return true;
  if (k.starts_with('.') || k.starts_with('~')) return true;
  return k.size() > 7 && (k.starts_with("_unpack_") || k.starts_with("_failed_"));
}

}  // namespace keel::core::rules::candidates
