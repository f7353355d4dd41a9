// The vault: its entries in memory, its file, the entry operations and the
// password generator.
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
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "manager/entries.hpp"
#include "resource/tracked_file.hpp"
#include "secure/secure.hpp"

namespace moltenbox {

inline constexpr std::string_view kVaultPath = "res/manager.dat";
inline constexpr std::size_t kIntegerSize = 8;
inline constexpr std::size_t kEntryOverhead = 3 * kIntegerSize;  // three length fields
inline constexpr std::size_t kFileOverhead = 2 * kIntegerSize;   // count and key length
inline constexpr std::string_view kRedacted = "[REDACTED]";

// One vault entry, plaintext, as the codec and the lookup hand it out.
struct Password {
  Secret name;
  Secret user;
  Secret phrase;
};

// Codec pieces. put_* append to out; get_* read from the front of in and
// advance it, or return nothing (leaving in unspecified) when in is too short.
// The readers are inline: they run for every field of every load.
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

// What checking a vault file found: the entry count when it is well formed,
// otherwise why not.
struct VaultCheck {
  bool ok = false;
  std::string_view error;
  std::uint64_t count = 0;
  std::size_t records_end = 0;  // offset of the key field: the records are [8, records_end)
};

// Checks the whole stored form without deciphering anything: every count and
// length present, no length beyond the end, every string UTF-8.
[[nodiscard]] VaultCheck check_vault(std::string_view file) noexcept;

// The bytes of a vault file as a reader asks for them: window(offset, n) is
// the file's bytes from offset on, at least n of them (fewer only where the
// file ends), valid until the next call.
using VaultWindow = std::function<std::string_view(std::uint64_t offset, std::size_t n)>;

// Checks and deciphers a file of file_size bytes in one pass, reading it
// through window only as far as its count, records and key go, and appends
// its entries to out. The same fatal stops, in the same order of
// precedence, as check_vault ("Failed to serialize manager") followed by
// decode_entries: a deciphering failure is reported only once the whole
// stored form is known to be well formed.
void read_vault(std::uint64_t file_size, const VaultWindow& window, const ValueCipher& cipher,
                EntryList& out);

// The file bytes of passwords under cipher. The buffer is sized exactly once.
[[nodiscard]] std::string encode_vault(const std::vector<Password>& passwords,
                                       const ValueCipher& cipher);

// The entries of a file that check_vault accepted with count entries,
// deciphered under cipher. Fatal stops of ValueCipher::decrypt, and
// "Failed to serialize manager" when file does not hold them after all.
[[nodiscard]] std::vector<Password> decode_vault(std::string_view file, std::uint64_t count,
                                                 const ValueCipher& cipher);

// The entries of a file that check_vault accepted (check), deciphered under
// cipher and appended to out, every field in file order. Fatal stops of
// ValueCipher::decrypt, and "Failed to serialize manager" when the file is
// not the one check describes (each length is checked again where it is
// read, so that other bytes cannot make a read go wrong).
void decode_entries(std::string_view file, const VaultCheck& check, const ValueCipher& cipher,
                    EntryList& out);

// The vault file of entries under cipher, a piece at a time: each call
// returns the next piece (about 1 MiB), an empty one at the end. Every
// record is what the create page writes for its entry. entries and cipher
// must outlive the function. Throws std::bad_alloc when a piece does not
// fit in memory.
[[nodiscard]] std::function<std::string_view()> vault_pieces(const EntryList& entries,
                                                             const ValueCipher& cipher);

struct Manager {
  EntryList passwords;
  Secret key;
  // The vault file as loaded or last saved (or its absence): a save refuses
  // to replace any other.
  TrackedFile file;

  // A vault keyed by key, loaded from the vault file when it exists; the
  // flag tells whether it was, so that the caller can say so.
  [[nodiscard]] static std::pair<Manager, bool> init(Secret key);

  // Rewrites the vault file from passwords. Fatal stop "Failed writing to
  // file" when the file cannot be replaced, and "Failed writing to file: the
  // vault file changed since this session loaded it" when another program
  // has written or replaced it since this session loaded or saved it; the
  // file is then left as it was. Throws std::bad_alloc, with the file
  // untouched, when the encoding does not fit in memory.
  void save();

  // Appends the vault file's entries, and tracks that file from then on.
  // Fatal stops: "Failed to read file." / "Failed to buffer file." (also
  // when another program changes the file while it is read),
  // "Failed to serialize manager" for a malformed file, and those of the
  // cipher. Reads the file only as far as its count, records and key go.
  void load();

  // Appends the entry and saves; the file is on disk when it returns. When
  // the save runs out of memory the entry is taken back out and
  // std::bad_alloc propagates.
  void password_create(Secret name, Secret user, Secret pass);

  // The first entry, in vault order, whose name has the same Unicode
  // lower-case form as name; (false, empty entry) when none has.
  [[nodiscard]] std::pair<bool, Password> password_view(std::string_view name) const;

  // The positions (from 0, in vault order) of every entry whose name has
  // the same Unicode lower-case form as name, which must be UTF-8.
  [[nodiscard]] std::vector<std::size_t> password_find(std::string_view name) const;

  // Replaces entry i (below passwords.size()) with the three fields and
  // saves; the other entries keep their place and their stored bytes. The
  // fatal stops of save(); on std::bad_alloc nothing has changed.
  void password_replace(std::size_t i, std::string_view name, std::string_view user,
                        std::string_view phrase);

  // Removes entry i (below passwords.size()) and saves, as above.
  void password_remove(std::size_t i);

  // Copies of every entry with the passphrase replaced by "[REDACTED]". The
  // list screen reads passwords in place instead.
  [[nodiscard]] std::vector<Password> password_list() const;

  // A new password of length characters from the set chosen by numbers and
  // special. Throws std::bad_alloc when it does not fit in memory.
  [[nodiscard]] static Secret password_generate(std::uint32_t length, bool numbers, bool special);

  // The same password handed to sink in pieces, in constant memory.
  static void password_generate_stream(std::uint32_t length, bool numbers, bool special,
                                       const std::function<void(std::string_view)>& sink);
};

}  // namespace moltenbox
