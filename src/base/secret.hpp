// A string that wipes its bytes when it is dropped.
//
// Master passwords, deciphered vault fields and typed answers live in Secret.
// It is a std::string in every other respect, so the text rules and the cipher
// take it as they take any string. Moving out of a Secret wipes the source as
// well, since a short string's bytes stay behind in its inline buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace moltenbox {

// Overwrites the whole buffer of s, spare capacity included, with zeros and
// leaves s empty.
void wipe(std::string& s) noexcept;

// Sizes s to n bytes. A large size is new memory, and faulting it in a page
// at a time costs more than what is then written there, so it is populated
// in one call first. Kernels before 5.14 refuse the advice; it changes
// nothing but speed.
void resize_fresh(std::string& s, std::size_t n);

class Secret;

// Makes room for at least capacity bytes. Unlike reserve(), the buffer that
// is given up is wiped first, so growing a secret leaves no copy behind, and
// the new buffer's pages are locked in memory as far as the budget of
// locked.hpp allows.
void reserve_wiped(Secret& s, std::size_t capacity);

// Room for n bytes more in s, at least doubling its capacity when it must
// grow (so appending piece by piece stays linear), through reserve_wiped.
void make_room_wiped(Secret& s, std::size_t n);

// Keeps s in locked memory for as long as it lives without growing: a short
// secret held inside the object itself moves to a buffer of its own (its
// bytes wiped behind it), and that buffer's pages are locked as far as the
// budget allows. For the secrets kept for a whole session, such as the
// master password; a move keeps the buffer.
void lock_in_memory(Secret& s);

class Secret : public std::string {
 public:
  Secret() = default;
  Secret(const char* s) : std::string(s) {}
  explicit Secret(std::string_view s) : std::string(s) {}
  Secret(std::string&& s) noexcept : std::string(std::move(s)) { wipe(s); }
  Secret(const Secret&) = default;
  Secret(Secret&& other) noexcept : std::string(std::move(other)) { wipe(other); }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe(*this);
      std::string::operator=(other);
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe(*this);
      std::string::operator=(std::move(other));
      wipe(other);
    }
    return *this;
  }
  ~Secret() { wipe(*this); }
};

}  // namespace moltenbox
