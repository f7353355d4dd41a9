#include "secret.hpp"

#include <sodium.h>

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
  bigger.append(s);
  s = std::move(bigger);  // the move assignment wipes what s held
}

}  // namespace moltenbox
