/*
 * Takes load_state_file through the outcomes Missing, Read, SetAside and Kept on real files. The
 * size limit of 100 decides whether a file is read, and the callback decides whether its text is
 * accepted. A file that fails either test is set aside, and when even the move is refused it stays
 * where it is.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/state_file.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/forwarding_view.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::core {
namespace {

using testing::TempDir;

// Refuses renames, so a file that cannot be read cannot be moved either.
class NoRename final : public testing::ForwardingFileSystemView {
 public:
  using ForwardingFileSystemView::ForwardingFileSystemView;
  // Fails with EACCES before touching the disk, so the source file stays at its name.
  tl::expected<void, IoError> rename(const std::filesystem::path&,
                                     const std::filesystem::path&) const override {
    return tl::unexpected(IoError::from_errno(EACCES));
  }
};

TEST(StateFile, EachOutcome) {
  TempDir dir;
  OsFileSystem os;
  // Accepts exactly the text "ok"; other content counts as damaged.
  const auto good = [](std::string_view t) { return t == "ok"; };
  EXPECT_EQ(load_state_file(os, dir / "none.json", 100, good), StateFileLoad::Missing);

  const auto ok = dir.write_file("ok.json", "ok");
  EXPECT_EQ(load_state_file(os, ok, 100, good), StateFileLoad::Read);

  testing::CapturedLog log;
  const auto bad = dir.write_file("bad.json", "secret-bytes");
  EXPECT_EQ(load_state_file(os, bad, 100, good, kSecretFileMode), StateFileLoad::SetAside);
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_TRUE(std::filesystem::exists(dir / "bad.json.bad"));
  EXPECT_NE(log.text().find("bad.json is unreadable; it was kept as bad.json.bad"),
            std::string::npos);
  // The log names the files but must not repeat their content, which can be secret.
  EXPECT_EQ(log.text().find("secret-bytes"), std::string::npos);

  // Too large to read: moved as it is.
  const auto big = dir.write_file("big.json", std::string(200, 'x'));
  // 200 bytes against a limit of 100.
  EXPECT_EQ(load_state_file(os, big, 100, good), StateFileLoad::SetAside);
  EXPECT_TRUE(std::filesystem::exists(dir / "big.json.bad"));

  const auto stuck = dir.write_file("stuck.json", std::string(200, 'x'));
  NoRename view(os);
  // The same oversized content as above, but with the rename refused the result is Kept instead of
  // SetAside.
  EXPECT_EQ(load_state_file(view, stuck, 100, good), StateFileLoad::Kept);
  EXPECT_TRUE(std::filesystem::exists(stuck));
}

}  // namespace
}  // namespace keel::core
