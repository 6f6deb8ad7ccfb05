#pragma once

#include <map>
#include <optional>
#include <string>

#include "sheenvale/hdr/tone_params.hpp"

namespace sheenvale {

/// What one media request asks for, read from its query.
struct Key {
  std::string item;
  int quality = 2;
  bool hdr = false;
  bool blacks = false;
  bool fi = false;
  bool fi_first = false;
  int fx = 20;
  std::string up;
  ToneParams tone;
  bool tv = false;
  int audio = 0;
  int max_height = 2160;
  int abr = 0;
  int seg = 0;
  bool src_pq = false;
  int rate = 0;
  bool aac = false;
  std::optional<int> pgs;
  /// The rate an adaptive stream starts at; only carried on so the server keeps its live rates.
  std::optional<long long> first;

  /// Same stream: the tone's other fields, `rate` and `first` do not count.
  bool operator==(const Key& other) const;
};

using Query = std::map<std::string, std::string>;

/// The key of a request for `item` with `query`; unreadable values take their defaults.
Key parse_key(const std::string& item, const Query& query);

/// The query that reads back as `key` ("?q=2&hdr=0..."), for the playlist's links.
std::string carried_query(const Key& key);

/// A whole number of the query, nothing when absent or unreadable.
std::optional<long long> query_int(const Query& query, const std::string& name);
/// A floating number of the query (nan and inf read too), nothing when absent or unreadable.
std::optional<double> query_double(const Query& query, const std::string& name);

}  // namespace sheenvale
