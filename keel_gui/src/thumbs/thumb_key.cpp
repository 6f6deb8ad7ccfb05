/*
 * Gives thumbnail keys an equality and a hash that look at a path's components rather than its
 * spelling. Both walk the path through the same splitter, which keeps equal keys on equal hashes.
 */
#include "keel/gui/thumbs/thumb_key.hpp"

#include <functional>
#include <string_view>

namespace keel::gui::thumbs {

namespace {

// Calls `visit` with each component: "/" first for a rooted path, then every non-empty piece
// between separators.
template <class Visit>
void for_each_component(const std::filesystem::path& path, Visit visit) {
  const std::string_view text = path.native();
  std::size_t i = 0;
  if (!text.empty() && text.front() == '/') {
    visit(std::string_view("/"));
    i = 1;
  }
  while (i < text.size()) {
    const auto end = text.find('/', i);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    // Skipping empty pieces makes "/a//b/" yield "/", "a" and "b". The pieces are views into the
    // path and must not outlive it.
    if (stop > i) visit(text.substr(i, stop - i));
    i = stop + 1;
  }
}

std::vector<std::string_view> components(const std::filesystem::path& path) {
  std::vector<std::string_view> out;
  for_each_component(path, [&](std::string_view c) { out.push_back(c); });
  return out;
}

void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// "/a//b" equals "/a/b", but "a/b" does not, because the root counts as a component. "." and ".."
// are compared as plain names.
bool operator==(const ThumbKey& a, const ThumbKey& b) {
  return a.variant == b.variant && a.tag == b.tag && components(a.path) == components(b.path);
}

std::size_t ThumbKeyHash::operator()(const ThumbKey& key) const noexcept {
  std::size_t seed = 0;
  std::size_t count = 0;
  for_each_component(key.path, [&](std::string_view c) {
    mix(seed, std::hash<std::string_view>{}(c));
    ++count;
  });
  mix(seed, count);
  mix(seed, std::hash<std::string>{}(key.tag));
  mix(seed, key.variant);
  return seed;
}

}  // namespace keel::gui::thumbs
