#include "manager/manager.hpp"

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

std::pair<Manager, bool> Manager::init(Secret key) {
  std::pair<Manager, bool> out{Manager{{}, std::move(key), TrackedFile::absent(kVaultPath)}, false};
  if (ResourceFileBin::exists(kVaultPath)) {
    out.first.load();
    out.second = true;
  }
  return out;
}

void Manager::save() {
  const ValueCipher cipher(key);
  if (file.path().empty()) file = TrackedFile::absent(kVaultPath);
  // Readers beside the session wait for the new file, or read the old one.
  const ChangeLock write = ChangeLock::for_writing();
  if (!file.replace(vault_pieces(passwords, cipher), vault_size(passwords))) {
    fatal(kWriteFailed, kVaultChanged);
  }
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

void Manager::load() {
  TrackedFile vault = TrackedFile::open(kVaultPath);
  // One pass, the file's reader handing out the bytes asked for (the
  // memory they take is its own, and goes with it). A file written
  // meanwhile may hold pieces of two versions: that is what is reported
  // then, whatever else it made of the bytes.
  try {
    TrackedFile::Reader bytes = vault.reader();
    read_vault(
        vault.size(),
        [&bytes](std::uint64_t offset, std::size_t n) { return bytes.window(offset, n); },
        ValueCipher(key), passwords);
  } catch (const FatalError&) {
    if (!vault.unchanged_since_open()) fatal(kBufferFailed, kChangedWhileRead);
    throw;
  }
  if (!vault.unchanged_since_open()) fatal(kBufferFailed, kChangedWhileRead);
  file = std::move(vault);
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
