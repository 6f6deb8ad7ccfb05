/*
 * Checks how the server's id is read from its file, or made and saved when the file is missing or
 * holds something else. Each load runs on real files in a temporary folder, and most tests then
 * compare the returned id with the bytes on disk. The last test covers the id's text form alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/identity.hpp"

namespace keel::server {
namespace {

using core::testing::TempDir;

// Binary mode keeps line ends as they are, so the comparisons see the exact bytes. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServerIdentity, KeepsAValidIdWithSurroundingWhiteSpace) {
  TempDir dir;
  const auto path = dir.write_file("server_id", " 0a1b2c3d\n");
  core::OsFileSystem fs;
  const auto id = ServerIdentity::load_or_create(fs, path, "Den PC");
  EXPECT_EQ(id.id, "0a1b2c3d");
  EXPECT_EQ(id.name, "Den PC");
  EXPECT_FALSE(id.warning);
  EXPECT_EQ(slurp(path), " 0a1b2c3d\n");  // not rewritten
}

TEST(ServerIdentity, ReplacesForeignContents) {
  // Passed as c_str() below because the elements of the braced list must all have one type, const
  // char*.
  const std::string too_big(65, 'a');
  for (const std::string contents :
       {"0A1B2C3D", "0a1b2c3d9", "0a1b2c3", "0a1b-c3d", too_big.c_str(), "\xff\xfe\x30\x31"}) {
    SCOPED_TRACE(contents);
    TempDir dir;
    const auto path = dir.write_file("server_id", contents);
    core::OsFileSystem fs;
    const auto id = ServerIdentity::load_or_create(fs, path, "pc");
    EXPECT_TRUE(is_server_id(id.id)) << id.id;
    // A near miss is replaced, not repaired: upper case is not lowered, and a ninth character is
    // not cut off.
    EXPECT_NE(id.id, "0a1b2c3d");
    EXPECT_FALSE(id.warning);
    EXPECT_EQ(slurp(path), id.id);
  }
}

TEST(ServerIdentity, CreatesTheDataFolderAndWritesEightCharactersWithoutLineEnd) {
  TempDir dir;
  // None of the three nested folders exists yet, so the load has to create them all.
  const auto path = dir / "Library" / "Application Support" / "Vorelan Server" / "server_id";
  core::OsFileSystem fs;
  const auto id = ServerIdentity::load_or_create(fs, path, "pc");
  EXPECT_FALSE(id.warning);
  const auto text = slurp(path);
  EXPECT_EQ(text.size(), 8U);
  EXPECT_EQ(text, id.id);
  EXPECT_TRUE(is_server_id(text));
  // A second start reads the same id back.
  EXPECT_EQ(ServerIdentity::load_or_create(fs, path, "pc").id, id.id);
}

TEST(ServerIdentity, UnwritableFolderGivesTheIdWithAWarning) {
  // A file where the folder should be blocks even root.
  TempDir dir;
  dir.write_file("blocker", "not a folder");
  const auto path = dir / "blocker" / "server_id";
  core::OsFileSystem fs;
  const auto id = ServerIdentity::load_or_create(fs, path, "pc");
  // A failed save still yields a usable id for this run; only the warning tells that it will not
  // last.
  EXPECT_TRUE(is_server_id(id.id));
  ASSERT_TRUE(id.warning);
  // rfind with position 0 tests for a prefix. The system's own error text sits between the
  // parentheses and varies, so only the parts around it are checked.
  EXPECT_EQ(id.warning->rfind("The server id could not be saved (", 0), 0U) << *id.warning;
  EXPECT_NE(id.warning->find("); headsets will see this PC as a new server after a restart"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServerIdentity, IdTextKeepsLeadingZeros) {
  // The text is lower-case hex padded to eight digits, so 0xab becomes 000000ab and still passes
  // is_server_id.
  EXPECT_EQ(server_id_text(0), "00000000");
  EXPECT_EQ(server_id_text(0xab), "000000ab");
  EXPECT_EQ(server_id_text(0xffffffffU), "ffffffff");
  EXPECT_TRUE(is_server_id(new_server_id()));
  EXPECT_NE(new_server_id(), new_server_id());  // 1 in 4 billion
}

}  // namespace
}  // namespace keel::server
