/*
 * Holds bytes in one anonymous mapping that is remapped when it grows. extend() calls grow() when
 * space runs out, grow() picks the new size, and reserve() maps it and then updates the members
 * and the lock. release() undoes this for both destruction and move assignment.
 */
#include "manager/arena.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "base/locked.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Huge pages only pay off for mappings of several of them.
void advise(void* at, std::size_t n) noexcept {
#ifdef MADV_HUGEPAGE
  if (n >= 2 * kHugePage) static_cast<void>(::madvise(at, n, MADV_HUGEPAGE));
#endif
}

}  // namespace

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = std::exchange(other.locked_, 0);
    lock_ = other.lock_;
  }
  return *this;
}

Arena::~Arena() { release(); }

void Arena::release() noexcept {
  if (data_ == nullptr) return;
  // Wiping comes before unlocking, so that locked pages cannot be swapped out with plaintext still
  // in them.
  sodium_memzero(data_, size_);
  unlock_mapping(data_, locked_);
  ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = locked_ = 0;
}

void Arena::reserve(std::size_t n) {
  if (n <= capacity_) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A request for 5 MiB becomes 6 MiB; below 4 MiB it is rounded to ordinary pages.
  const std::size_t want = round_up(n, n >= 2 * kHugePage ? kHugePage : page);
  void* at;
  if (data_ == nullptr) {
    at = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // Unlocked first: a mapping locked in part is two to the kernel, which
    // mremap cannot move as one, and the budget is measured afresh.
    unlock_mapping(data_, std::exchange(locked_, 0));
    at = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  }
  if (at == MAP_FAILED) {
    // A failed mremap leaves the old mapping intact, so it is locked again and the members still
    // describe it.
    if (lock_) locked_ = lock_mapping(data_, capacity_);
    throw std::bad_alloc();
  }
  advise(at, want);
  data_ = static_cast<char*>(at);
  capacity_ = want;
  if (lock_) locked_ = lock_mapping(data_, capacity_);
}

void Arena::grow(std::size_t n) {
  // Keeps size_ + n from wrapping round to a small request.
  if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
  // When full at 8192 bytes, a request for 100 more reserves 12288, not 8292.
  reserve(std::max(size_ + n, capacity_ + capacity_ / 2));
}

void Arena::shrink_to(std::size_t n) noexcept {
  if (n >= size_) return;
  sodium_memzero(data_ + n, size_ - n);
  size_ = n;
}

}  // namespace moltenbox
