#pragma once

#include <gtest/gtest.h>

#include <string>

#include "keel/server/plex/model/metadata.hpp"
#include "keel/server/plex/model/reading.hpp"

namespace keel::server::plex::testing {

/// A title read from its Plex JSON, so tables of cases read like Plex answers.
inline Metadata title_from(const std::string& json) {
  auto m = read_answer<Metadata>(json);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text()) << "\n" << json;
  return m ? *m : Metadata{};
}

/// A title with one version of one part holding `streams` (a JSON array's inside).
inline Metadata with_streams(const std::string& streams, const std::string& media_extra = "") {
  return title_from(R"({"ratingKey":"1","type":"movie","title":"T","Media":[{)" + media_extra +
                    (media_extra.empty() ? "" : ",") +
                    R"("Part":[{"id":9,"key":"/library/parts/9/1/file.mkv","Stream":[)" + streams +
                    "]}]}]}");
}

}  // namespace keel::server::plex::testing
