// The vault's entries in memory, plaintext.
//
// Contract:
// - The three fields of every entry lie back to back, in vault order, in one
//   Arena, and a second Arena holds where each field ends. No entry is a
//   string of its own: a million entries are two allocations, not three
//   million, and dropping the list is one wipe, not three million.
// - An Entry is three views into the arena. They stay valid until the list
//   next grows or is dropped; copy what must live longer.
// - Everything is wiped when the list is destroyed (see Arena). The fields
//   are kept out of core dumps and locked in memory as far as the budget
//   allows; where they end gives nothing away and is not locked.
// - An entry is changed or removed where it lies: the entries after it move
//   up or down in the same arena, and no copy of the others is made.
// - A list read from a stored form can note which of its entries are still
//   the records read (stored runs, below): every change to an entry takes it
//   out of its run, so that a writer may copy the stored bytes of the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "manager/arena.hpp"

namespace moltenbox {

class EntryList {
 public:
  struct Entry {
    std::string_view name;
    std::string_view user;
    std::string_view phrase;
  };

  class Iterator {
   public:
    Iterator(const EntryList& list, std::size_t i) noexcept : list_(&list), i_(i) {}
    Entry operator*() const noexcept { return (*list_)[i_]; }
    Iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const noexcept { return i_ == other.i_; }

   private:
    const EntryList* list_;
    std::size_t i_;
  };

  [[nodiscard]] std::size_t size() const noexcept { return fields_ / 3; }
  [[nodiscard]] bool empty() const noexcept { return fields_ == 0; }
  [[nodiscard]] Entry operator[](std::size_t i) const noexcept {
    return {field(3 * i), field(3 * i + 1), field(3 * i + 2)};
  }
  [[nodiscard]] Iterator begin() const noexcept { return {*this, 0}; }
  [[nodiscard]] Iterator end() const noexcept { return {*this, size()}; }

  // Room for entries more entries whose fields take bytes more bytes in all,
  // so that appending them never grows the arenas.
  void reserve(std::size_t entries, std::size_t bytes);

  // Appends an entry with copies of the three fields.
  void push_back(std::string_view name, std::string_view user, std::string_view phrase);

  // Removes the last entry, wiping its bytes.
  void pop_back() noexcept;

  // Entry i (below size()) with copies of the three fields in place of its
  // own, which are overwritten or wiped; the others keep their place. The
  // fields may be views into this list. On std::bad_alloc nothing changed.
  void replace(std::size_t i, std::string_view name, std::string_view user,
               std::string_view phrase);

  // Removes entry i (below size()); the entries after it move up one place,
  // and the bytes freed at the end are wiped. On std::bad_alloc (from the
  // stored runs alone) nothing changed.
  void erase(std::size_t i);

  // A new entry i (at most size()), the entries from i on moving down one
  // place. On std::bad_alloc nothing changed; where an erase made the room,
  // nothing is allocated.
  void insert(std::size_t i, std::string_view name, std::string_view user, std::string_view phrase);

  // Room at the end for entries more entries whose fields take bytes bytes
  // in all, which the caller fills in place, from several threads at once
  // if it likes, before it closes the room: the fields go back to back from
  // fields on, and end(k, e) says that new field k (from 0) ends e bytes
  // after fields. The list does not grow while a room is open. Throws
  // std::bad_alloc, with nothing changed.
  class Room {
   public:
    char* fields = nullptr;
    void end(std::size_t k, std::size_t e) const noexcept {
      const std::uint64_t v = base_ + e;
      std::memcpy(ends_ + k * sizeof v, &v, sizeof v);
    }

   private:
    friend class EntryList;
    char* ends_ = nullptr;
    std::size_t base_ = 0;
    std::size_t entries_ = 0;
  };
  [[nodiscard]] Room open_room(std::size_t entries, std::size_t bytes);

  // The room's entries appended, every byte and end of them written; or,
  // not filled, dropped and wiped.
  void close_room(const Room& room, bool filled) noexcept;

  // Entries [first, first + count) are, in order, the records from record
  // number `record` on of the stored form this list was read from.
  struct StoredRun {
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t record = 0;
  };

  // Notes every entry from first on as the records from record 0 on, and
  // forgets every earlier note. Throws std::bad_alloc.
  void note_stored(std::size_t first);

  // The runs noted and not changed since, in order of entry and of record.
  [[nodiscard]] const std::vector<StoredRun>& stored_runs() const noexcept { return stored_; }

  // Appends one field of at most max bytes: fill(char* out) writes it to out
  // and returns its length. Three calls append one entry. When fill throws,
  // the field is not appended.
  template <class Fill>
  void append_field(std::size_t max, Fill&& fill) {
    char* const at = bytes_.extend(max);
    std::size_t n;
    try {
      n = fill(at);
    } catch (...) {
      bytes_.drop_unwritten(max);
      throw;
    }
    bytes_.drop_unwritten(max - n);
    const std::uint64_t end = bytes_.size();
    std::memcpy(ends_.extend(sizeof end), &end, sizeof end);
    ++fields_;
  }

 private:
  [[nodiscard]] std::size_t end_of(std::size_t f) const noexcept {
    std::uint64_t e;
    std::memcpy(&e, ends_.data() + f * sizeof e, sizeof e);
    return static_cast<std::size_t>(e);
  }
  [[nodiscard]] std::string_view field(std::size_t f) const noexcept {
    const std::size_t start = f == 0 ? 0 : end_of(f - 1);
    return {bytes_.data() + start, end_of(f) - start};
  }

  void set_end(std::size_t f, std::size_t e) noexcept {
    const std::uint64_t v = e;
    std::memcpy(ends_.data() + f * sizeof v, &v, sizeof v);
  }
  // Adds delta (mod 2^64) to where each field from f on ends.
  void shift_ends(std::size_t f, std::uint64_t delta) noexcept;
  // Entry i out of its run, if it is in one. Throws std::bad_alloc.
  void unnote(std::size_t i);

  Arena bytes_;
  Arena ends_{Arena::Secrets::no};  // one std::uint64_t per field
  std::size_t fields_ = 0;
  std::vector<StoredRun> stored_;
};

// Which imported entries to add to vault: those not equal in all three
// fields, byte for byte, to an entry of the vault or to one added before
// them from the same import, so that importing a file twice adds nothing the
// second time. Each skipped entry is counted once: as in the vault when
// equal to one there, else as repeated in the file.
struct KnownSkip {
  std::vector<std::size_t> fresh;  // indices into imported, in order
  std::size_t in_vault = 0;
  std::size_t repeated = 0;

  [[nodiscard]] std::size_t skipped() const noexcept { return in_vault + repeated; }
};
[[nodiscard]] KnownSkip skip_known(const EntryList& vault, const EntryList& imported);

// skip_known with hash in place of its own hash of an entry's three fields:
// the answer must be the same whatever the hash, even one that makes every
// entry collide (which is how the tests reach the full comparison).
using EntryHash = std::uint64_t (*)(const EntryList::Entry&) noexcept;
[[nodiscard]] KnownSkip skip_known(const EntryList& vault, const EntryList& imported,
                                   EntryHash hash);

}  // namespace moltenbox
