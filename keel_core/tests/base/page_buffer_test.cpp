#include "keel/core/page_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace keel::core {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Whether any page of [p, p + n) is still mapped into the process.
bool mapped(const void* p, std::size_t n) {
  std::vector<unsigned char> pages((n + kPage - 1) / kPage);
  return ::mincore(const_cast<void*>(p), n, pages.data()) == 0 || errno != ENOMEM;
}

std::string pattern(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 61);
  return out;
}

TEST(PageBuffer, AppendsAcrossPageAndGrowthBoundaries) {
  struct Case {
    std::vector<std::size_t> pieces;
  };
  for (const Case& c : {Case{{}}, Case{{1}}, Case{{kPage}}, Case{{kPage - 1, 1, 1}},
                        Case{{3, kPage * 3 + 5, 0, kPage * 40, 17}}}) {
    PageBuffer buf;
    std::string expected;
    char seed = 'a';
    for (const std::size_t n : c.pieces) {
      const std::string piece = pattern(n, seed++);
      buf.append(piece);
      expected += piece;
    }
    EXPECT_EQ(buf.view(), expected);
    EXPECT_EQ(buf.size(), expected.size());
    EXPECT_EQ(buf.capacity() % kPage, 0u);
    buf.shrink_to_fit();
    EXPECT_EQ(buf.view(), expected);
    EXPECT_EQ(buf.capacity(), (expected.size() + kPage - 1) / kPage * kPage);
  }
}

TEST(PageBuffer, TailAndCommitAddOnlyWhatWasWritten) {
  PageBuffer buf;
  buf.append("ab");
  char* room = buf.tail(10 * kPage);
  room[0] = 'c';
  room[1] = 'd';
  buf.commit(2);
  EXPECT_EQ(buf.view(), "abcd");
  EXPECT_GE(buf.capacity(), 10 * kPage + 2);
}

TEST(PageBuffer, ItsPagesGoBackToTheSystem) {
  const char* data = nullptr;
  std::size_t capacity = 0;
  {
    PageBuffer buf;
    buf.append(pattern(kPage * 64 + 3, 'x'));
    buf.shrink_to_fit();
    data = buf.view().data();
    capacity = buf.capacity();
    ASSERT_TRUE(mapped(data, capacity));

    PageBuffer moved(std::move(buf));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.capacity(), 0u);
    EXPECT_EQ(moved.view().data(), data);
    PageBuffer assigned;
    assigned.append("old");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), kPage * 64 + 3);
    EXPECT_TRUE(mapped(data, capacity));
  }
  EXPECT_FALSE(mapped(data, capacity));

  PageBuffer replaced;
  replaced.append("x");
  const char* small = replaced.view().data();
  replaced = PageBuffer();
  EXPECT_FALSE(mapped(small, kPage));
}

// Handed to a file that holds the same bytes, the buffer reads them from the file's pages and
// its own go back to the system; it takes no more writes.
TEST(PageBuffer, SharedWithAFileItReadsTheFilesPages) {
  const std::string bytes = pattern(kPage * 5 + 9, 'k');
  PageBuffer buf;
  buf.append(bytes);
  const char* own = buf.view().data();
  const int fd = ::memfd_create("page buffer test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  ASSERT_TRUE(buf.share_with(fd));
  EXPECT_EQ(buf.view(), bytes);
  EXPECT_NE(buf.view().data(), own);
  // The file's pages: a change to the file shows through the buffer.
  ASSERT_EQ(::pwrite(fd, "Z", 1, 3), 1);
  EXPECT_EQ(buf.view()[3], 'Z');
  EXPECT_THROW(buf.append("x"), std::logic_error);
  EXPECT_THROW(buf.tail(1), std::logic_error);
  EXPECT_FALSE(buf.share_with(fd));

  PageBuffer moved(std::move(buf));
  EXPECT_EQ(moved.size(), bytes.size());
  EXPECT_THROW(moved.append("x"), std::logic_error);
  const char* shared = moved.view().data();
  const std::size_t capacity = moved.capacity();
  moved = PageBuffer();
  EXPECT_FALSE(mapped(shared, capacity));
  ::close(fd);

  // Nothing to share, or a descriptor that maps nothing: the buffer stays as it was.
  PageBuffer empty;
  EXPECT_FALSE(empty.share_with(fd));
  PageBuffer kept;
  kept.append("abc");
  EXPECT_FALSE(kept.share_with(-1));
  kept.append("d");
  EXPECT_EQ(kept.view(), "abcd");
}

}  // namespace
}  // namespace keel::core
