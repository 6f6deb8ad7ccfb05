#pragma once

#include <cstddef>
#include <string_view>

namespace keel::core {

/// A growable byte buffer in an anonymous memory mapping of its own, for large texts that are
/// made once and dropped whole (the library answer of a revision). Its pages go back to the
/// system when it is destroyed: a multi-megabyte string from the heap would stay behind in
/// the allocating thread's malloc arena, and one such hole per thread adds up to hundreds of
/// megabytes. Grows with mremap, without copying. Move-only; not safe for concurrent writes.
/// Throws std::bad_alloc when the system refuses memory.
class PageBuffer {
 public:
  PageBuffer() noexcept = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  void append(std::string_view bytes);
  /// At least `n` writable bytes after the end; `commit` then adds what was written there.
  char* tail(std::size_t n);
  /// Adds `n` bytes (at most what `tail` offered) to the end.
  void commit(std::size_t n) noexcept { size_ += n; }
  /// Gives the pages past the end back to the system.
  void shrink_to_fit();
  /// Hands the bytes over to `fd`, a file that holds exactly them (a sealed copy): the buffer
  /// then reads them from a read-only mapping of that file and its own pages go back to the
  /// system, so the bytes are held once. No writes are taken afterwards (std::logic_error).
  /// False, and the buffer unchanged, when the file cannot be mapped or is empty.
  bool share_with(int fd);

  std::string_view view() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  /// The mapped bytes (a whole number of pages; 0 when nothing is mapped).
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  void reserve(std::size_t total);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool read_only_ = false;
};

}  // namespace keel::core
