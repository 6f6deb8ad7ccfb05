/*
 * Checks identifiers and folder paths against results worked out by other means. An identifier is
 * a two-character prefix plus 16 base32 characters from the SHA-256 of its input texts joined by
 * zero bytes. The first test pins those bytes, and the next builds expected identifiers from
 * literal bytes with a hash written a second time here. Further tests cover what follows from the
 * scheme, such as the effect of the number n, and the error for text that is not UTF-8. The folder
 * table stands apart and calls no identifier function.
 */
#include "keel/core/rules/ids.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rules/ids/hash_input.hpp"

namespace keel::core::rules::ids {
namespace {

using namespace std::string_literals;

// Computed here without the code under test: SHA-256 straight from OpenSSL, then base32 one
// bit at a time.
std::string independent_hash16(const std::string& input) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  // Sixteen groups of five bits use 80 bits, so digest bytes 0 to 9 decide the text and the rest
  // is dropped.
  for (int group = 0; group < 16; ++group) {
    int value = 0;
    for (int b = 0; b < 5; ++b) {
      const int bit = group * 5 + b;
      // Bits are taken from the high end of a byte first. Group 1 covers bits 5 to 9: the last
      // three bits of digest[0], then the top two of digest[1].
      value = value * 2 + ((digest[bit / 8] >> (7 - bit % 8)) & 1);
    }
    out.push_back(alphabet[value]);
  }
  return out;
}

TEST(IdHashing, HashInputOfTheExample) {
  const std::string expected = "qz2\0if\0/movies\0Film.mkv"s;
  // The s suffix keeps the embedded zero bytes; without it the text would end after "qz2". 3 + 2 +
  // 7 + 8 characters and three separators make 23.
  ASSERT_EQ(expected.size(), 23u);
  // With n = 0 no number is appended, so the input ends with the file name.
  EXPECT_EQ(detail::hash_input({"qz2", "if", "/movies", "Film.mkv"}, 0), expected);

  const auto id = item_id_file("/movies", "Film.mkv");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->text(), "i_" + independent_hash16(expected));
}

TEST(IdHashing, EveryFunctionMatchesItsInput) {
  // input holds the full expected identifier, prefix included, not the bytes that are hashed.
  struct Case {
    std::string produced;
    std::string input;
  };
  const std::string nfd_name = "E\u0301te\u0301.mkv";
  const std::string nfc_name = "\u00C9t\u00E9.mkv";
  // A number other than 0 is appended in decimal after one more separator. The literals are broken
  // before it because "\01" would be read as one octal escape, a single byte of value 1. Empty
  // texts still add their separator, so two of them leave "pt" followed by two zero bytes.
  const std::vector<Case> cases = {
      {item_id_file("/movies", "Film.mkv", 1)->text(),
       "i_" + independent_hash16("qz2\0if\0/movies\0Film.mkv\0"
                                 "1"s)},
      {item_id_file("/movies", "Film.mkv", 10)->text(),
       "i_" + independent_hash16("qz2\0if\0/movies\0Film.mkv\0"
                                 "10"s)},
      {item_id_file("/m", nfd_name)->text(),
       "i_" + independent_hash16("qz2\0if\0/m\0"s + nfc_name)},
      {item_id_group("/movies", "movie", "mkv")->text(),
       "i_" + independent_hash16("qz2\0ig\0/movies\0movie\0mkv"s)},
      {item_id_group("/movies", "movie", "mkv", 4294967295u)->text(),
       "i_" + independent_hash16("qz2\0ig\0/movies\0movie\0mkv\0"
                                 "4294967295"s)},
      // The group function takes its texts unchanged, also decomposed ones.
      {item_id_group("/m", "e\u0301", "")->text(),
       "i_" + independent_hash16("qz2\0ig\0/m\0e\u0301\0"s)},
      {part_id("/movies", "Film.mkv")->text(),
       "p_" + independent_hash16("qz2\0pt\0/movies\0Film.mkv"s)},
      {part_id("/movies", "Film.mkv", 2)->text(),
       "p_" + independent_hash16("qz2\0pt\0/movies\0Film.mkv\0"
                                 "2"s)},
      {part_id("", "")->text(), "p_" + independent_hash16("qz2\0pt\0\0"s)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.produced, c.input);
}

TEST(IdHashing, Properties) {
  const std::string composed = "\u00C9t\u00E9.mkv";
  const std::string decomposed = "E\u0301te\u0301.mkv";
  EXPECT_EQ(item_id_file("/m", composed), item_id_file("/m", decomposed));
  EXPECT_EQ(part_id("/m", composed), part_id("/m", decomposed));
  // Cutting off the two-character prefix compares the hashes alone: the tags "if" and "pt" in the
  // input must make them differ.
  EXPECT_NE(item_id_file("/m", "Film.mkv")->text().substr(2),
            part_id("/m", "Film.mkv")->text().substr(2));
  EXPECT_EQ(item_id_file("/m", "Film.mkv", 0), item_id_file("/m", "Film.mkv"));
  EXPECT_NE(item_id_file("/m", "Film.mkv", 1), item_id_file("/m", "Film.mkv", 0));
  EXPECT_NE(item_id_file("/m", "Film.mkv"), item_id_file("/n", "Film.mkv"));
  EXPECT_NE(item_id_file("/m", "Film.mkv"), item_id_file("/m", "film.mkv"));
  // The separator keeps neighbouring texts apart.
  EXPECT_NE(item_id_group("/m", "ab", "c"), item_id_group("/m", "a", "bc"));

  // Two item identifiers for each of 200 numbers must give 400 distinct texts. Part identifiers
  // are checked for form only.
  std::set<std::string> seen;
  for (std::uint32_t n = 0; n < 200; ++n) {
    for (const auto& text : {item_id_file("/m", "Film.mkv", n)->text(),
                             item_id_group("/m", "film", "mkv", n)->text()}) {
      EXPECT_TRUE(dto::ids::is_valid_id(text, "i_")) << text;
      seen.insert(text);
    }
    const auto p = part_id("/m", "Film.mkv", n)->text();
    EXPECT_TRUE(dto::ids::is_valid_id(p, "p_")) << p;
  }
  EXPECT_EQ(seen.size(), 400u);
}

TEST(IdHashing, NamesThatAreNotUtf8GetNoId) {
  // Four ways to break UTF-8: a byte that cannot occur, a lead byte with nothing after it, an
  // encoded surrogate, and a continuation byte without a lead. One bad text is enough to refuse
  // the identifier, be it folder, name or extension.
  EXPECT_EQ(item_id_file("/m", "Film\xFF.mkv"), tl::unexpected(IdError::InvalidUtf8));
  EXPECT_EQ(item_id_file("/m\xC3", "Film.mkv"), tl::unexpected(IdError::InvalidUtf8));
  EXPECT_EQ(part_id("/m", "\xED\xA0\x80"), tl::unexpected(IdError::InvalidUtf8));
  EXPECT_EQ(item_id_group("/m", "film", "mk\x80"), tl::unexpected(IdError::InvalidUtf8));
  EXPECT_EQ(id_error_text(IdError::InvalidUtf8), "name is not valid UTF-8");
}

TEST(CanonicalFolder, Table) {
  struct Case {
    std::string path;
    // No value means that the path is refused.
    std::optional<std::string> canonical;
  };
  // Plain paths lose "." segments and repeated slashes, though exactly two leading slashes stay
  // while three become one. Drive and share paths also get forward slashes, a capital drive letter
  // and segments without trailing spaces and full stops. A ".." segment is refused rather than
  // resolved, and so is a path that does not start at a root, such as "C:Films".
  const std::vector<Case> cases = {
      {"/Users/me//Movies/./", "/Users/me/Movies"},
      {"/", "/"},
      {"//", "//"},
      {"///", "/"},
      {"///srv//x", "/srv/x"},
      {"Movies", std::nullopt},
      {"", std::nullopt},
      {"./Movies", std::nullopt},
      {"/Movies/../x", std::nullopt},
      {"/Movies/..", std::nullopt},
      {"/Movies/...", "/Movies/..."},
      {"/Movies/.x/", "/Movies/.x"},
      {"c:\\Films\\Action.", "C:/Films/Action"},
      {"C:/Films/Action", "C:/Films/Action"},
      {"\\\\?\\C:\\Films", "C:/Films"},
      {"\\\\?\\UNC\\nas\\share\\Films", "//nas/share/Films"},
      {"\\\\nas\\share\\Films", "//nas/share/Films"},
      {"//nas/share/Films", "//nas/share/Films"},
      {"//nas/share/Films/", "//nas/share/Films"},
      {"\\\\nas\\share\\Films. . \\x ", "//nas/share/Films/x"},
      {"C:\\Films\\...\\x", "C:/Films/x"},  // only full stops: skipped
      {"C:\\Films\\..\\x", std::nullopt},
      {"C:", std::nullopt},
      {"C:Films", std::nullopt},
      {"C:\\", "C:/"},
      {"1:\\x", std::nullopt},
      {"/Movies /x", "/Movies /x"},
      {"/Movies./x", "/Movies./x"},
      {"/a\\b\\..", "/a\\b\\.."},  // plain paths keep backslashes
      {"/Films/E\u0301te\u0301", "/Films/\u00C9t\u00E9"},
      {"/Films/MiXeD", "/Films/MiXeD"},
      {"\\\\?\\c:\\films", "C:/films"},
      {"/Films\xFF", std::nullopt},
      {"C:\\Films\xC3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_folder(c.path), c.canonical) << c.path;
}

}  // namespace
}  // namespace keel::core::rules::ids
