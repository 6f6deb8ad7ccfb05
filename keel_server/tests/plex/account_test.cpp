/*
 * Reads JSON answers about pins, users, devices and homes into records and compares both the
 * values and the exact error texts. The records share their reading rules: unknown fields are
 * skipped, missing ones keep their defaults, and an array fills the fields in declaration order.
 * Null is accepted only where a field is optional. Changing the reader's wording or its column
 * counting therefore breaks many of these tests at once.
 */
#include "keel/server/plex/model/account.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/server/plex/model/reading.hpp"
#include "plex/expect_read.hpp"

namespace plex = keel::server::plex;

namespace {

// T has to be named by the caller, since it cannot be deduced from two strings.
template <class T>
void expect_failure(const std::string& doc, const std::string& text) {
  plex::testing::expect_failures<T>({{doc, text}});
}

TEST(PlexAccount, Pin) {
  const auto full = plex::read_answer<plex::Pin>(
      R"({"id": 1234567, "code": "ABCD", "product": "x", "trusted": false, "expiresIn": 1800,
          "authToken": "t0k", "createdAt": "2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(*full, (plex::Pin{1234567, "ABCD", 1800u, "t0k"}));

  // A missing field, an explicit null and an array that ends early must all give the same Pin.
  for (const char* doc :
       {R"({"id": 5, "code": "C0DE"})",
        R"({"id": 5, "code": "C0DE", "expiresIn": null, "authToken": null})", R"([5, "C0DE"])"}) {
    const auto p = plex::read_answer<plex::Pin>(doc);
    ASSERT_TRUE(p) << doc;
    EXPECT_EQ(*p, (plex::Pin{5, "C0DE", std::nullopt, std::nullopt})) << doc;
  }
  // Columns count from 1 and point at the first character of the bad value, here the opening quote
  // at column 8. Numbers are quoted in the message, strings are only named by their type.
  expect_failure<plex::Pin>(R"({"id": "5"})",
                            "field `id`: invalid type: string, expected u64 at line 1 column 8");
  expect_failure<plex::Pin>(R"({"id": 5.0})",
                            "field `id`: invalid type: floating point `5.0`, expected u64 at line "
                            "1 column 8");
  // A negative integer has the right JSON type but does not fit u64, hence `invalid value` and not
  // `invalid type`.
  expect_failure<plex::Pin>(R"({"expiresIn": -1})",
                            "field `expiresIn`: invalid value: integer `-1`, expected u64 at line "
                            "1 column 15");
  expect_failure<plex::Pin>(R"({"code": null})",
                            "field `code`: invalid type: null, expected a string at line 1 column "
                            "10");
  // Arrays may be shorter than the record but not longer. Column 18 is the fifth element, the
  // first one without a field.
  expect_failure<plex::Pin>(R"([1, "c", 2, "t", 3])",
                            "invalid length, expected struct Pin with at most 4 elements at line "
                            "1 column 18");
}

TEST(PlexAccount, User) {
  EXPECT_EQ(
      *plex::read_answer<plex::User>(R"({"id": 1, "username": "u", "title": "U", "email": "e"})"),
      (plex::User{"u", "U"}));
  EXPECT_EQ(*plex::read_answer<plex::User>(R"({"title": "U"})"), (plex::User{std::nullopt, "U"}));
  EXPECT_EQ(*plex::read_answer<plex::User>("{}"), plex::User{});
  // The empty array is already a complete User and the two spaces after it are allowed; only the
  // `x` at column 5 fails.
  expect_failure<plex::User>("[]  x", "trailing characters at line 1 column 5");
}

// Objects and arrays may be mixed at each level: the second connection lists uri, local and relay
// by position, and the third device is an empty array that yields a default Resource.
TEST(PlexAccount, DeviceList) {
  const auto list = plex::read_answer_list<plex::Resource>(R"([
    {"name": "Den", "product": "Plex Media Server", "productVersion": "1.40.0",
     "clientIdentifier": "m1", "provides": "server", "owned": true, "accessToken": "a",
     "connections": [{"protocol": "https", "uri": "https://10-0-0-2.x.plex.direct:32400",
                      "local": true, "relay": false},
                     ["https://1-2-3-4.x.plex.direct:32400", false, true]]},
    {"name": "Phone", "clientIdentifier": "p1", "provides": "client,player", "owned": false},
    []
  ])");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (plex::Resource{"Den",
                                        "1.40.0",
                                        "m1",
                                        "server",
                                        true,
                                        "a",
                                        {{"https://10-0-0-2.x.plex.direct:32400", true, false},
                                         {"https://1-2-3-4.x.plex.direct:32400", false, true}}}));
  // Leaving out `connections` gives an empty list, whereas writing it as null is an error, as the
  // failures below show.
  EXPECT_EQ(
      (*list)[1],
      (plex::Resource{"Phone", std::nullopt, "p1", "client,player", false, std::nullopt, {}}));
  EXPECT_EQ((*list)[2], plex::Resource{});
  EXPECT_TRUE(plex::read_answer_list<plex::Resource>(" [] ")->empty());

  // The message names the innermost field being read, so a bad uri is reported as `uri`, not
  // `connections`, while the column still counts from the start of the document. A list element
  // that is no record has no field of its own: inside `connections` that field is named, at the
  // top level none is.
  plex::testing::expect_list_failures<plex::Resource>({
      {R"([{"owned": 1}])",
       "field `owned`: invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"name": "Den"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"connections": [{"uri": null}]}])",
       "field `uri`: invalid type: null, expected a string at line 1 column 27"},
      {R"([{"connections": [{"local": "true"}]}])",
       "field `local`: invalid type: string, expected a boolean at line 1 column 29"},
      {R"([{"connections": [1]}])",
       "field `connections`: invalid type: integer `1`, expected struct Connection at line 1 "
       "column 19"},
      {R"([{"connections": null}])",
       "field `connections`: invalid type: null, expected a sequence at line 1 column 18"},
      {R"([{}, "Den"])", "invalid type: string, expected struct Resource at line 1 column 6"},
      {R"([{"name": "a", "name": "a"}])", "duplicate field `name` at line 1 column 21"},
  });
}

// `thumb` may be null but `title` and the flags may not. The third user is a short array, so its
// thumb is empty and both flags are false.
TEST(PlexAccount, Home) {
  const auto home = plex::read_answer<plex::Home>(R"({"id": 1, "name": "Home", "users": [
    {"id": 11, "uuid": "u11", "title": "Ann", "thumb": "https://x/a.png", "admin": true,
     "protected": false, "restricted": false},
    {"id": 12, "uuid": "u12", "title": "Kid", "thumb": null, "protected": true},
    [13, "u13", "Guest"]
  ]})");
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(home->users,
            (std::vector<plex::HomeUser>{{11, "u11", "Ann", "https://x/a.png", true, false},
                                         {12, "u12", "Kid", std::nullopt, false, true},
                                         {13, "u13", "Guest", std::nullopt, false, false}}));
  EXPECT_EQ(*plex::read_answer<plex::Home>("{}"), plex::Home{});
  // One bad user fails the whole answer, even when the users before it were read without error.
  expect_failure<plex::Home>(R"({"users": [{"id": 1}, {"title": null}]})",
                             "field `title`: invalid type: null, expected a string at line 1 "
                             "column 33");
  expect_failure<plex::Home>(R"({"users": [{"admin": null}]})",
                             "field `admin`: invalid type: null, expected a boolean at line 1 "
                             "column 22");
  expect_failure<plex::Home>(R"({"users": [{"id": "11"}]})",
                             "field `id`: invalid type: string, expected u64 at line 1 column 19");
}

// token() prefers `authToken` over `authenticationToken` whatever their order in the document, and
// a null `authToken` falls back to the other. Field names are case-sensitive, so `AuthToken` is
// skipped as unknown.
TEST(PlexAccount, Switched) {
  const struct {
    const char* doc;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"authenticationToken": "b"})", "b"},
      {R"({"authToken": "a", "authenticationToken": "b"})", "a"},
      {R"({"authenticationToken": "b", "authToken": "a"})", "a"},
      {R"({"authToken": null, "authenticationToken": "b"})", "b"},
      {R"({"AuthToken": "c"})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = plex::read_answer<plex::Switched>(c.doc);
    ASSERT_TRUE(s) << c.doc;
    EXPECT_EQ(s->token(), c.token) << c.doc;
  }
  const auto both = plex::read_answer<plex::Switched>(R"(["a", "b"])");
  EXPECT_EQ(*both, (plex::Switched{"a", "b"}));
  // Repeating a field fails even with an equal value. The column, 30, is the closing quote of the
  // second name, because the repeat is known once the name has been read.
  expect_failure<plex::Switched>(R"({"authToken": "a", "authToken": "a"})",
                                 "duplicate field `authToken` at line 1 column 30");
}

// A token can sit in a string of the wrong type, and error texts tend to end up in logs, so the
// reader must describe such a string without its content.
TEST(PlexAccount, MessagesNeverQuoteTokens) {
  const std::string secret = "zXy9SeCrEt";
  const auto pin = plex::read_answer<plex::Pin>(R"({"id": ")" + secret + R"("})");
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().text().find(secret), std::string::npos);
  // The secret appears twice: in `uri`, which reads correctly, and in `local`, which fails because
  // it wants a boolean. Neither may show up in the message.
  const auto list = plex::read_answer_list<plex::Resource>(
      R"([{"connections": [{"uri": "https://h:32400/?X-Plex-Token=)" + secret +
      R"(", "local": "https://h/?X-Plex-Token=)" + secret + R"("}]}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text().find(secret), std::string::npos) << list.error().text();
}

}  // namespace
