// The vault: its entries in memory, its file, the entry operations and the
// password generator. The file's format is manager/vault_format.hpp's.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/secret.hpp"
#include "manager/entries.hpp"
#include "manager/vault_format.hpp"
#include "resource/tracked_file.hpp"
#include "resource/transaction.hpp"

namespace moltenbox {

inline constexpr std::string_view kVaultPath = "res/manager.dat";
// The files of res, in the order a change lists them: what both programs
// hold with the session lock, a backup copies and a restore puts back.
inline constexpr std::initializer_list<std::string_view> kResFiles = {kAccountPath, kVerifierPath,
                                                                      kVaultPath};
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether a load keeps the vault file's bytes as read beside the entries:
// for a run that changes a few entries and saves, which then writes the
// records of the others as they were read instead of enciphering them again
// (see vault_pieces). It costs the file's size in memory. With kept, the
// next save also begins while they are read (its temporary file takes the
// stored records on another thread): for a run that asks nothing once it
// has loaded. kept_until_asked waits for the save itself, for a run that
// still has a question to ask: a run ended at its prompt then leaves no
// file beside the vault.
enum class Records { dropped, kept, kept_until_asked };

struct Manager {
  EntryList passwords;
  Secret key;
  // The vault file as loaded or last saved (or its absence): a save refuses
  // to replace any other.
  TrackedFile file;
  // The vault file as loaded, when kept, and the key it was read under: a
  // save under another key enciphers every entry.
  struct Stored {
    FileBytes bytes;
    Secret key;
  } stored = {};
  // The next save begun while the records were deciphered: the stored
  // records on their way to the disk in the new file (see
  // TrackedFile::Draft), when kept from a file large enough for the early
  // sync to pay. Last, so that it goes before the bytes it writes.
  TrackedFile::Draft draft = {};

  // A vault keyed by key, loaded from the vault file when it exists; the
  // flag tells whether it was, so that the caller can say so.
  [[nodiscard]] static std::pair<Manager, bool> init(Secret key,
                                                     Records records = Records::dropped);

  // Rewrites the vault file from passwords. Fatal stop "Failed writing to
  // file" when the file cannot be replaced, and "Failed writing to file: the
  // vault file changed since this session loaded it" when another program
  // has written or replaced it since this session loaded or saved it; the
  // file is then left as it was. Throws std::bad_alloc, with the file
  // untouched, when the encoding does not fit in memory.
  void save();

  // Adds to change, which it returns, the vault file of passwords enciphered
  // under password as a save writes it, when there is a vault file (none
  // is made where there was none). Fatal stop "Failed writing to file"
  // when it cannot be staged, and "Failed writing to file: the vault file
  // changed since this session loaded it" when another program has
  // written it meanwhile.
  [[nodiscard]] Change rekey(Change change, std::string_view password) const;

  // The same with count entries that at(i) gives in place of passwords,
  // which stay as they are: a merge writes its result straight from the
  // lists it merged.
  void save(std::size_t count, const EntryAt& at);

  // Appends the vault file's entries, and tracks that file from then on.
  // Fatal stops: "Failed to read file." / "Failed to buffer file." (also
  // when another program changes the file while it is read),
  // "Failed to serialize manager" for a malformed file, and those of the
  // cipher. Reads the file only as far as its count, records and key go.
  void load(Records records = Records::dropped);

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

  // Replaces entry i (below passwords.size()) with the three fields, where
  // it lies, and saves; the other entries keep their place and their stored
  // bytes. The fatal stops of save(); on std::bad_alloc nothing has changed.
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
