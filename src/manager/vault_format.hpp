// The vault file's format: the one reader and the one writer of its bytes,
// the ones the program loads and saves through. Pure: bytes in, entries out
// and back; the file itself is the resource layer's.
//
// Vault file format ("res/manager.dat"). Every integer is an unsigned 64-bit
// little-endian number; every string is its byte length as such a number,
// then that many bytes of UTF-8, no terminator; no gaps, no alignment, no
// magic number, version or checksum:
//
//   entry count                 8 bytes   N
//   N entry records:
//     name length, name         8 + L1    value-cipher text of the name
//     user length, user         8 + L2    value-cipher text of the user name
//     phrase length, phrase     8 + L3    value-cipher text of the passphrase
//   key length, key bytes       8 + K     written as 8 zero bytes (K = 0)
//
// Each L is 4 * ceil(b / 3) for a field of b bytes, so a file is
// 16 + sum(24 + L1 + L2 + L3) bytes long. Reading ignores bytes after the key
// field and ignores the key field itself, but it must be UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "manager/entries.hpp"
#include "secure/secure.hpp"

namespace moltenbox {

inline constexpr std::size_t kIntegerSize = 8;
inline constexpr std::size_t kEntryOverhead = 3 * kIntegerSize;  // three length fields
inline constexpr std::size_t kFileOverhead = 2 * kIntegerSize;   // count and key length

// One vault entry, plaintext, as the adapters below and the lookup hand it
// out.
struct Password {
  Secret name;
  Secret user;
  Secret phrase;
};

// Codec pieces, for tools and tests that build or walk files field by
// field. put_* append to out; get_* read from the front of in and advance
// it, or return nothing (leaving in unspecified) when in is too short.
void put_u64(std::string& out, std::uint64_t value);
void put_string(std::string& out, std::string_view value);

[[nodiscard]] inline std::optional<std::uint64_t> get_u64(std::string_view& in) noexcept {
  if (in.size() < kIntegerSize) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kIntegerSize; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  in.remove_prefix(kIntegerSize);
  return v;
}

[[nodiscard]] inline std::optional<std::string_view> get_string(std::string_view& in) noexcept {
  const auto len = get_u64(in);
  if (!len || *len > in.size()) return std::nullopt;  // checked before anything is copied
  const std::string_view s = in.substr(0, static_cast<std::size_t>(*len));
  in.remove_prefix(s.size());
  return s;
}

// The bytes of a vault file as the reader asks for them: window(offset, n)
// is the file's bytes from offset on, at least n of them (fewer only where
// the file ends), valid until the next call.
using VaultWindow = std::function<std::string_view(std::uint64_t offset, std::size_t n)>;

// A file already in memory as a window; file must outlive it.
[[nodiscard]] VaultWindow whole_file(std::string_view file);

// Reads a file of file_size bytes in one pass, through window only as far
// as its count, records and key field go: checks the whole stored form
// (every count and length present, no length beyond the end, every string
// UTF-8) and appends the entries, deciphered under cipher, to out. Fatal
// stop "Failed to serialize manager" for a malformed file; otherwise those
// of ValueCipher::decrypt_into for the first field that does not decipher,
// reported only once the whole stored form is known to be well formed.
void read_vault(std::uint64_t file_size, const VaultWindow& window, const ValueCipher& cipher,
                EntryList& out);

// The same for a file wholly in memory, which a large one's records
// deciphered on three threads at once: the same entries, and for a file
// that is not well formed or does not decipher the same fatal stops (it is
// then read again the one way above, which finds its first fault).
void read_vault(std::string_view file, const ValueCipher& cipher, EntryList& out);

// Its threaded part, whatever the file's size: true when it read the file
// so; false, with out as it was, for a file with anything amiss, which it
// leaves to the one-way reader.
[[nodiscard]] bool read_vault_on_threads(std::string_view file, const ValueCipher& cipher,
                                         EntryList& out);

// The layout of the stored form as the reader walks it, without
// deciphering anything: the entry count and where the records end when it
// is well formed, otherwise why not (the detail of read_vault's "Failed to
// serialize manager"). What is wrong record by record is
// manager/vault_check.hpp's inspect_vault.
struct VaultLayout {
  bool ok = false;
  std::string_view error;
  std::uint64_t count = 0;
  std::size_t records_end = 0;  // offset of the key field: the records are [8, records_end)
};
[[nodiscard]] VaultLayout vault_layout(std::string_view file) noexcept;

// The vault file of entries under cipher, a piece at a time: each call
// returns the next piece (about 1 MiB), an empty one at the end. Every
// record is what the create page writes for its entry. entries and cipher
// must outlive the function, and stay as they are until it is dropped: from
// the second call on, a second thread (which takes no signals) enciphers the
// next piece while the caller writes this one. Throws std::bad_alloc when a
// piece does not fit in memory.
[[nodiscard]] std::function<std::string_view()> vault_pieces(const EntryList& entries,
                                                             const ValueCipher& cipher);

// The same file, written from stored as far as entries' stored runs allow:
// stored is the vault file those runs were read from (its bytes from the
// count on, as read and checked, under cipher's key), and the records of the
// entries still as read are copied from it instead of enciphered again.
// A record deciphers to its entry and enciphers back to the same bytes (the
// cipher text depends only on the value and the key, and strict Base64 has
// one text per value), so the file is byte for byte what vault_pieces
// writes. Each record copied is first checked against its entry: its three
// lengths must be the ones the entry's fields encipher to; from the first
// that is not, the entries are enciphered. The pieces are views into stored
// (which must outlive the function and stay as it is) or into a buffer of
// the function's own, valid until the next call.
[[nodiscard]] std::function<std::string_view()> vault_pieces(const EntryList& entries,
                                                             const ValueCipher& cipher,
                                                             std::string_view stored);

// The same file from the end of the entries' leading stored run on, for a
// file that holds the stored records already: when their first run starts
// at entry 0 and record 0, its records (checked as above) are bytes
// [8, from) of stored and of the new file alike, and the pieces start after
// them; from is 8 otherwise. The pieces leave out the count, the file's
// first 8 bytes.
[[nodiscard]] std::function<std::string_view()> vault_pieces_after_run(const EntryList& entries,
                                                                       const ValueCipher& cipher,
                                                                       std::string_view stored,
                                                                       std::uint64_t& from);

// The bytes in all of the file vault_pieces writes for entries.
[[nodiscard]] std::uint64_t vault_size(const EntryList& entries) noexcept;

// The same for count entries from elsewhere, the i-th of them at(i) (views
// that stay valid while the file is written); at must outlive the
// function, and is called on that second thread too (one call at a time).
using EntryAt = std::function<EntryList::Entry(std::size_t)>;
[[nodiscard]] std::function<std::string_view()> vault_pieces(std::size_t count, const EntryAt& at,
                                                             const ValueCipher& cipher);
[[nodiscard]] std::uint64_t vault_size(std::size_t count, const EntryAt& at);

// Adapters for callers that hold the whole file and a list of Passwords
// (tests, tools, the fuzz target), over the reader and the writer above.
// encode_vault: the file vault_pieces writes for passwords, in one buffer
// sized once. decode_vault: the entries read_vault reads from file, with
// its fatal stops.
[[nodiscard]] std::string encode_vault(const std::vector<Password>& passwords,
                                       const ValueCipher& cipher);
[[nodiscard]] std::vector<Password> decode_vault(std::string_view file, const ValueCipher& cipher);

}  // namespace moltenbox
