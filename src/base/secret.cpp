#include "base/secret.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/locked.hpp"

namespace moltenbox {

void wipe(std::string& s) noexcept {
  // resize() within the capacity never reallocates, so the zeros land in the
  // buffer that held the secret; sodium_memzero then cannot be optimised away.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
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
