#include "base/secret.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/locked.hpp"

namespace moltenbox {

void wipe(std::string& s) noexcept {
  // resize() within the capacity never reallocates, so the zeros land in the
  // buffer that held the secret; sodium_memzero then cannot be optimised away.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

void resize_fresh(std::string& s, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kPopulateFrom = std::size_t{4} << 20;
  if (n >= kPopulateFrom && n > s.capacity()) {
    s.reserve(n);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    char* const at = s.data();
    const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(at) % page) % page;
    if (skip < n && (n - skip) >= page) {
      static_cast<void>(::madvise(at + skip, (n - skip) / page * page, MADV_POPULATE_WRITE));
    }
  }
#endif
  s.resize(n);
}

void reserve_wiped(Secret& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return;
  Secret bigger;
  bigger.reserve(capacity);
  lock_pages(bigger.data(), bigger.capacity() + 1);
  bigger.append(s);
  s = std::move(bigger);  // the move assignment wipes what s held
}

void make_room_wiped(Secret& s, std::size_t n) {
  if (s.capacity() - s.size() >= n) return;
  reserve_wiped(s, std::max(s.size() + n, 2 * s.capacity()));
}

void lock_in_memory(Secret& s) {
  // Past the capacity a string keeps inside itself, whatever the library.
  const std::size_t inline_capacity = std::string().capacity();
  if (s.capacity() <= inline_capacity) {
    reserve_wiped(s, inline_capacity + 1);
  } else {
    lock_pages(s.data(), s.capacity() + 1);
  }
}

}  // namespace moltenbox
