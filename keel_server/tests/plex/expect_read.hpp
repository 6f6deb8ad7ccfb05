#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/server/plex/model/reading.hpp"

namespace keel::server::plex::testing {

/// An answer and the exact error text its read must give.
struct Failing {
  std::string doc;
  std::string text;
};

/// Reads each answer as one T (`read_answer`) and checks it fails with its text.
template <class T>
void expect_failures(const std::vector<Failing>& cases) {
  for (const auto& c : cases) {
    const auto r = read_answer<T>(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().text(), c.text) << c.doc;
  }
}

/// The same for answers that are a list of T (`read_answer_list`).
template <class T>
void expect_list_failures(const std::vector<Failing>& cases) {
  for (const auto& c : cases) {
    const auto r = read_answer_list<T>(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().text(), c.text) << c.doc;
  }
}

}  // namespace keel::server::plex::testing
