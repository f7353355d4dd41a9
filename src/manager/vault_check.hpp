// A vault file read record by record, to say what is wrong where, and to
// keep what can still be read. Pure: bytes in, a report out; no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manager/entries.hpp"
#include "secure/secure.hpp"

namespace moltenbox {

// One problem: the record's number (from 1, as the list page numbers
// entries; 0 for the entry count and the key field, which belong to no
// record), the byte offset where the record starts (or the field, for 0),
// and what is wrong, in words.
struct VaultProblem {
  std::uint64_t record = 0;
  std::uint64_t offset = 0;
  std::string what;
};

struct VaultInspection {
  std::uint64_t count = 0;     // the entry count the file states (0 when cut short)
  std::uint64_t readable = 0;  // records whose three fields decipher
  std::uint64_t reached = 0;   // records whose bytes are there whole
  std::vector<VaultProblem> problems;
  [[nodiscard]] bool sound() const noexcept { return problems.empty(); }
};

// Reads file as the vault reader does, but goes on past a field that does
// not decipher: each record's fields are checked for their length, for
// strict Base64 and for deciphering under cipher to UTF-8. A length that
// runs past the end stops the walk (no later record can be found). When
// kept is given, every entry whose three fields decipher is appended to it,
// in file order.
[[nodiscard]] VaultInspection inspect_vault(std::string_view file, const ValueCipher& cipher,
                                            EntryList* kept = nullptr);

}  // namespace moltenbox
