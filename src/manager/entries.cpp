/*
 * Appends and removes whole entries, keeping the field bytes, their end offsets and the field
 * count in step.
 */
#include "manager/entries.hpp"

#include <cstring>

namespace moltenbox {

void EntryList::reserve(std::size_t entries, std::size_t bytes) {
  bytes_.reserve(bytes_.size() + bytes);
  ends_.reserve(ends_.size() + 3 * entries * sizeof(std::uint64_t));
}

void EntryList::push_back(std::string_view name, std::string_view user, std::string_view phrase) {
  const std::size_t bytes_before = bytes_.size();
  const std::size_t ends_before = ends_.size();
  try {
    for (const std::string_view f : {name, user, phrase}) {
      append_field(f.size(), [&](char* out) {
        if (!f.empty()) std::memcpy(out, f.data(), f.size());
        return f.size();
      });
    }
  } catch (...) {
    // Fields already copied are wiped and uncounted, since a partial entry would shift every later
    // one.
    bytes_.shrink_to(bytes_before);
    ends_.shrink_to(ends_before);
    fields_ = ends_before / sizeof(std::uint64_t);
    throw;
  }
}

void EntryList::pop_back() noexcept {
  if (fields_ < 3) return;
  fields_ -= 3;
  // With ends 4, 6, 9, 12, 15, 20, six fields become three and the bytes are cut to 9.
  bytes_.shrink_to(fields_ == 0 ? 0 : end_of(fields_ - 1));
  ends_.shrink_to(fields_ * sizeof(std::uint64_t));
}

}  // namespace moltenbox
