// Memory for many secrets at once: one private anonymous mapping that holds
// bytes back to back.
//
// Contract:
// - data() stays valid until the next reserve() or extend() that grows the
//   capacity; growing moves the pages with mremap instead of copying them,
//   so no copy of the bytes is ever left behind unwiped.
// - Large arenas are advised to use transparent huge pages (where the
//   kernel has them in madvise mode, as is common, only advised mappings get
//   them): far fewer page faults, and one wipe covers the whole of it.
// - The used bytes are wiped once, when the arena is destroyed or shrunk;
//   bytes beyond size() were never written or have been wiped.
// - An arena for secrets (the default) is kept out of core dumps and locked
//   in memory as far as the budget of locked.hpp allows: all of it when it
//   fits, else its first pages. Growing unlocks it and locks the new
//   capacity again, so a vault larger than the budget still loads.
// - Running out of address space throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <utility>

namespace moltenbox {

class Arena {
 public:
  // secrets: no for bytes that give nothing away (where fields end), which
  // need not take from the budget of locked memory.
  enum class Secrets { yes, no };

  Arena() noexcept = default;
  explicit Arena(Secrets secrets) noexcept : lock_(secrets == Secrets::yes) {}
  Arena(Arena&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        locked_(std::exchange(other.locked_, 0)),
        lock_(other.lock_) {}
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  [[nodiscard]] char* data() noexcept { return data_; }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // How many of the first bytes are locked in memory.
  [[nodiscard]] std::size_t locked() const noexcept { return locked_; }

  // Makes the capacity at least n bytes.
  void reserve(std::size_t n);

  // Adds n bytes at the end (growing by at least half when full) and returns
  // where they start. Their content is whatever the caller writes there.
  [[nodiscard]] char* extend(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
    char* const at = data_ + size_;
    size_ += n;
    return at;
  }

  // Drops the last n bytes of an extend() that the caller did not write
  // (so there is nothing to wipe).
  void drop_unwritten(std::size_t n) noexcept { size_ -= n; }

  // Drops the bytes from n on, wiping them.
  void shrink_to(std::size_t n) noexcept;

 private:
  void grow(std::size_t n);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t locked_ = 0;
  bool lock_ = true;
};

}  // namespace moltenbox
