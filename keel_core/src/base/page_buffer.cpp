/*
 * Keeps a growing run of bytes in pages mapped straight from the kernel, so growth can remap pages
 * instead of copying them. Writers first pass through one reserve step that makes room. Once a
 * file holds the same bytes, the private pages can be swapped for a read-only shared mapping of
 * it, and from then on reserve throws.
 */
#include "keel/core/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace keel::core {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Rounded up to whole pages; 0 when that overflows.
std::size_t whole_pages(std::size_t n) noexcept {
  const std::size_t page = page_size();
  std::size_t rounded = 0;
  if (__builtin_add_overflow(n, page - 1, &rounded)) return 0;
  return rounded / page * page;
}

}  // namespace

PageBuffer::~PageBuffer() { release(); }

// The source is left empty, so only one object unmaps the pages.
PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      read_only_(std::exchange(other.read_only_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    read_only_ = std::exchange(other.read_only_, false);
  }
  return *this;
}

void PageBuffer::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  read_only_ = false;
}

void PageBuffer::reserve(std::size_t total) {
  // Tested before the capacity, because spare room in a shared page is not writable either.
  if (read_only_) throw std::logic_error("the buffer's bytes live in a shared file now");
  if (total <= capacity_) return;
  // Doubling keeps appends amortised; untouched pages cost address space only.
  const std::size_t want = whole_pages(std::max(total, capacity_ * 2));
  if (want == 0) throw std::bad_alloc();
  // Growth may move the mapping, so earlier pointers into the buffer do not survive it. On failure
  // the old mapping and the fields stay as they were.
  void* p = data_ == nullptr
                ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

void PageBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::size_t total = 0;
  if (__builtin_add_overflow(size_, bytes.size(), &total)) throw std::bad_alloc();
  reserve(total);
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = total;
}

// Makes room for n more bytes and returns where they go. size_ does not move, so bytes written
// there do not count yet.
char* PageBuffer::tail(std::size_t n) {
  std::size_t total = 0;
  if (__builtin_add_overflow(size_, n, &total)) throw std::bad_alloc();
  reserve(total);
  return data_ + size_;
}

void PageBuffer::shrink_to_fit() {
  if (data_ == nullptr || read_only_) return;
  if (size_ == 0) {
    release();
    return;
  }
  // With 4096-byte pages, 5000 bytes keep two pages, 8192 bytes.
  const std::size_t keep = whole_pages(size_);
  if (keep >= capacity_) return;
  // Shrinking in place never moves and never fails for a private anonymous mapping.
  if (::mremap(data_, capacity_, keep, 0) != MAP_FAILED) capacity_ = keep;
}

// The file must already hold the buffer's bytes from offset 0: nothing here compares them, and
// readers see the file's contents afterwards. If the mapping fails, the private bytes remain in
// use.
bool PageBuffer::share_with(int fd) {
  if (read_only_ || size_ == 0) return false;
  shrink_to_fit();
  const std::size_t length = whole_pages(size_);
  // A new mapping first: replacing the pages in place could lose them if the call failed.
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  // Saved first, since release() sets size_ to zero.
  const std::size_t size = size_;
  release();
  data_ = static_cast<char*>(p);
  size_ = size;
  capacity_ = length;
  read_only_ = true;
  return true;
}

}  // namespace keel::core
