#include "manager/manager.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "manager/generator.hpp"
#include "resource/change_lock.hpp"
#include "resource/resource_file.hpp"
#include "resource/tracked_file.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kChangedWhileRead = "the file changed while it was read";

}  // namespace

std::pair<Manager, bool> Manager::init(Secret key, Records records) {
  std::pair<Manager, bool> out{Manager{{}, std::move(key), TrackedFile::absent(kVaultPath)}, false};
  if (ResourceFileBin::exists(kVaultPath)) {
    out.first.load(records);
    out.second = true;
  }
  return out;
}

void Manager::save() {
  const ValueCipher cipher(key);
  if (file.path().empty()) file = TrackedFile::absent(kVaultPath);
  const bool carry = !stored.bytes.empty() && !passwords.stored_runs().empty() &&
                     stored.key.size() == key.size() &&
                     sodium_memcmp(stored.key.data(), key.data(), key.size()) == 0;
  // Readers beside the session wait for the new file, or read the old one.
  const ChangeLock write = ChangeLock::for_writing();
  if (carry && !draft.none()) {
    // The draft holds the stored records at their place: what is new goes
    // after those of the entries that lead the list unchanged.
    std::uint64_t from = 0;
    const std::function<std::string_view()> rest =
        vault_pieces_after_run(passwords, cipher, stored.bytes.view(), from);
    std::string head;
    put_u64(head, passwords.size());
    if (const std::optional<bool> over =
            file.replace_over(draft, head, from, rest, vault_size(passwords))) {
      if (!*over) fatal(kWriteFailed, kVaultChanged);
      return;
    }
  }
  const bool replaced = carry
                            ? file.replace(vault_pieces(passwords, cipher, stored.bytes.view()),
                                           vault_size(passwords))
                            : file.replace(vault_pieces(passwords, cipher), vault_size(passwords));
  if (!replaced) fatal(kWriteFailed, kVaultChanged);
}

Change Manager::rekey(Change change, std::string_view password) const {
  if (!file.present()) return change;
  const ValueCipher cipher(password);
  change.stage(kVaultPath, vault_pieces(passwords, cipher));
  if (!file.unchanged_since_open()) fatal(kWriteFailed, kVaultChanged);
  return change;
}

void Manager::save(std::size_t count, const EntryAt& at) {
  const ValueCipher cipher(key);
  const ChangeLock write = ChangeLock::for_writing();
  if (file.path().empty()) file = TrackedFile::absent(kVaultPath);
  if (!file.replace(vault_pieces(count, at, cipher), vault_size(count, at))) {
    fatal(kWriteFailed, kVaultChanged);
  }
}

void Manager::load(Records records) {
  TrackedFile vault = TrackedFile::open(kVaultPath);
  const std::size_t before = passwords.size();
  FileBytes kept;
  // One pass, the file's reader handing out the bytes asked for (the
  // memory they take is its own, and goes with it, unless they are kept).
  // A file written meanwhile may hold pieces of two versions: that is what
  // is reported then, whatever else it made of the bytes.
  const bool keep = records != Records::dropped;
  TrackedFile::Reader bytes = keep ? vault.keeping_reader() : vault.reader();
  // After the reader whose bytes it writes, so that it ends first.
  TrackedFile::Draft early;
  try {
    // Kept whole when it is not too large (a sparse tail is read as it is
    // asked for): then the records go to the next save's file on another
    // thread, synced, while they are deciphered here. Below a MiB the second
    // sync costs more than the overlap gives.
    constexpr std::uint64_t kDraftLeast = std::uint64_t{1} << 20;
    constexpr std::uint64_t kWholeMost = std::uint64_t{1} << 30;
    const std::optional<std::string_view> whole =
        keep ? bytes.whole_room(kWholeMost) : std::nullopt;
    if (whole) {
      // The draft writes each MiB as soon as it is read.
      if (records == Records::kept && whole->size() >= kDraftLeast) {
        early = vault.draft(whole->substr(kIntegerSize), kIntegerSize, false);
      }
      bytes.read_whole([&early](std::size_t n) { early.ready(n - std::min(n, kIntegerSize)); });
      read_vault(*whole, ValueCipher(key), passwords);
    } else {
      read_vault(
          vault.size(),
          [&bytes](std::uint64_t offset, std::size_t n) { return bytes.window(offset, n); },
          ValueCipher(key), passwords);
    }
    kept = bytes.take_kept();
  } catch (const FatalError&) {
    if (!vault.unchanged_since_open()) fatal(kBufferFailed, kChangedWhileRead);
    throw;
  }
  if (!vault.unchanged_since_open()) fatal(kBufferFailed, kChangedWhileRead);
  file = std::move(vault);
  if (kept.empty()) return;
  // The bytes read are the ones just checked and deciphered: each record
  // is what enciphering its entry gives.
  try {
    passwords.note_stored(before);
    Secret read_under(key);
    stored.bytes = std::move(kept);
    stored.key = std::move(read_under);
    draft = std::move(early);
  } catch (const std::bad_alloc&) {
    early = {};  // only speed depends on them; its thread ends before the bytes go
  }
}

void Manager::password_create(Secret name, Secret user, Secret pass) {
  // The entry takes copies into the vault's arena; what it was given is
  // wiped at once.
  passwords.push_back(name, user, pass);
  wipe(name);
  wipe(user);
  wipe(pass);
  try {
    save();
  } catch (const std::bad_alloc&) {
    passwords.pop_back();
    throw;
  }
}

std::pair<bool, Password> Manager::password_view(std::string_view name) const {
  const std::string needle = lower(name);
  for (const EntryList::Entry p : passwords) {
    if (lowers_to(p.name, needle))
      return {true, Password{Secret(p.name), Secret(p.user), Secret(p.phrase)}};
  }
  return {false, Password{}};
}

std::vector<Password> Manager::password_list() const {
  std::vector<Password> out;
  out.reserve(passwords.size());
  for (const EntryList::Entry p : passwords) {
    out.push_back({Secret(p.name), Secret(p.user), Secret(kRedacted)});
  }
  return out;
}

Secret Manager::password_generate(std::uint32_t length, bool numbers, bool special) {
  Secret result;
  result.resize(length);
  generate_characters(possible_characters(numbers, special), result.data(), result.size());
  return result;
}

void Manager::password_generate_stream(std::uint32_t length, bool numbers, bool special,
                                       const std::function<void(std::string_view)>& sink) {
  generate_pieces(possible_characters(numbers, special), length, 64 * 1024, sink);
}

}  // namespace moltenbox
