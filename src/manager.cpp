#include "manager.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>

#include "fatal.hpp"
#include "generator.hpp"
#include "resource.hpp"
#include "text.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kSerializeFailed = "Failed to serialize manager";

char* put_u64_at(char* out, std::uint64_t value) noexcept {
  for (std::size_t i = 0; i < kIntegerSize; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out + kIntegerSize;
}

// The bytes of one entry's record: three lengths and three cipher texts.
std::size_t record_size(std::string_view name, std::string_view user,
                        std::string_view phrase) noexcept {
  return kEntryOverhead + base64_length(name.size()) + base64_length(user.size()) +
         base64_length(phrase.size());
}

// Writes one entry's record at at and returns where it ends. Each field is
// enciphered on its own, so the key starts again for every field.
char* put_record(char* at, const ValueCipher& cipher, std::string_view name, std::string_view user,
                 std::string_view phrase) {
  for (const std::string_view field : {name, user, phrase}) {
    const std::size_t len = base64_length(field.size());
    at = put_u64_at(at, len);
    cipher.encrypt_to(field, at);
    at += len;
  }
  return at;
}

// Lower-case equality with an ASCII entry name, without allocating.
bool ascii_lower_equal(std::string_view ascii_name, std::string_view lowered) noexcept {
  if (ascii_name.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < ascii_name.size(); ++i) {
    char c = ascii_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lowered[i]) return false;
  }
  return true;
}

}  // namespace

void put_u64(std::string& out, std::uint64_t value) {
  char buf[kIntegerSize];
  put_u64_at(buf, value);
  out.append(buf, kIntegerSize);
}

void put_string(std::string& out, std::string_view value) {
  put_u64(out, value.size());
  out.append(value);
}

VaultCheck check_vault(std::string_view file) noexcept {
  std::string_view in = file;
  const auto count = get_u64(in);
  if (!count) return {false, "entry count cut short", 0};
  for (std::uint64_t i = 0; i < *count; ++i) {
    for (int field = 0; field < 3; ++field) {
      const auto s = get_string(in);
      if (!s) return {false, "entry cut short", 0};
      if (!is_utf8(*s)) return {false, "entry field is not valid UTF-8", 0};
    }
  }
  const std::size_t records_end = file.size() - in.size();
  const auto key = get_string(in);
  if (!key) return {false, "key field cut short", 0};
  if (!is_utf8(*key)) return {false, "key field is not valid UTF-8", 0};
  return {true, {}, *count, records_end};
}

std::string encode_vault(const std::vector<Password>& passwords, const ValueCipher& cipher) {
  std::size_t size = kFileOverhead;
  for (const Password& p : passwords) size += record_size(p.name, p.user, p.phrase);
  std::string out(size, '\0');
  char* at = put_u64_at(out.data(), passwords.size());
  for (const Password& p : passwords) at = put_record(at, cipher, p.name, p.user, p.phrase);
  put_u64_at(at, 0);  // the key is never stored
  return out;
}

std::vector<Password> decode_vault(std::string_view file, std::uint64_t count,
                                   const ValueCipher& cipher) {
  std::vector<Password> out;
  // check_vault has seen every entry, so count is backed by the data.
  out.reserve(static_cast<std::size_t>(count));
  std::string_view in = file.substr(kIntegerSize);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Deciphered in place: a moved Secret wipes both sides, which would cost
    // more than the deciphering.
    Password& p = out.emplace_back();
    cipher.decrypt_to(*get_string(in), p.name);
    cipher.decrypt_to(*get_string(in), p.user);
    cipher.decrypt_to(*get_string(in), p.phrase);
  }
  return out;
}

void decode_entries(std::string_view file, const VaultCheck& check, const ValueCipher& cipher,
                    EntryList& out, const std::function<void(std::size_t)>& done_to) {
  constexpr std::size_t kReportEvery = std::size_t{8} << 20;
  // check_vault has seen every entry, so count is backed by the data; each
  // field deciphers to at most three bytes for every four.
  const auto count = static_cast<std::size_t>(check.count);
  std::string_view in = file.substr(kIntegerSize, check.records_end - kIntegerSize);
  out.reserve(count, (in.size() - count * kEntryOverhead) / 4 * 3);
  std::size_t reported = 0;
  for (std::size_t i = 0; i < 3 * count; ++i) {
    const std::string_view text = *get_string(in);
    out.append_field(text.size() / 4 * 3, [&](char* to) { return cipher.decrypt_into(text, to); });
    if (done_to && check.records_end - in.size() - reported >= kReportEvery) {
      reported = check.records_end - in.size();
      done_to(reported);
    }
  }
}

std::pair<Manager, bool> Manager::init(Secret key) {
  std::pair<Manager, bool> out{Manager{{}, std::move(key), {}}, false};
  if (ResourceFileBin::exists(kVaultPath)) {
    out.first.load();
    out.second = true;
  }
  return out;
}

void Manager::save() {
  // Only the entries that have no stored record yet are enciphered.
  const ValueCipher cipher(key);
  const std::size_t added_before = stored.added.size();
  try {
    std::size_t size = added_before;
    for (std::size_t i = stored.count; i < passwords.size(); ++i) {
      const EntryList::Entry e = passwords[i];
      size += record_size(e.name, e.user, e.phrase);
    }
    stored.added.resize(size);
    char* at = stored.added.data() + added_before;
    for (std::size_t i = stored.count; i < passwords.size(); ++i) {
      const EntryList::Entry e = passwords[i];
      at = put_record(at, cipher, e.name, e.user, e.phrase);
    }
    char count[kIntegerSize];
    put_u64_at(count, passwords.size());
    const char no_key[kIntegerSize] = {};  // the key is never stored
    const std::string_view pieces[] = {
        {count, kIntegerSize}, stored.loaded, stored.added, {no_key, kIntegerSize}};
    // The load let the stored records' pages go; they are mapped back at
    // once rather than faulted in page by page under the write.
    if (!stored.loaded.empty()) {
      const auto from = static_cast<std::size_t>(stored.loaded.data() - stored.file.bytes().data());
      stored.file.populate(from, from + stored.loaded.size());
    }
    ResourceFileBin::write_pieces(kVaultPath, pieces);
  } catch (...) {
    stored.added.resize(added_before);
    throw;
  }
  stored.count = passwords.size();
}

void Manager::load() {
  MappedFile file = MappedFile::open(kVaultPath);
  const std::string_view bytes = file.bytes();
  const VaultCheck check = check_vault(bytes);
  if (!check.ok) fatal(kSerializeFailed, check.error);
  const bool adopt = passwords.empty() && stored.count == 0;
  // The cipher text already deciphered leaves memory as the plaintext
  // grows, so the peak stays near the larger of the two, not their sum.
  decode_entries(bytes, check, ValueCipher(key), passwords,
                 [&](std::size_t done) { file.release_before(done); });
  // The records stand for the entries only when they are the whole vault.
  if (adopt) {
    stored.loaded = bytes.substr(kIntegerSize, check.records_end - kIntegerSize);
    stored.count = static_cast<std::size_t>(check.count);
    stored.file = std::move(file);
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
    // Non-ASCII names may lower-case to ASCII (the Kelvin sign to "k"), so
    // only ASCII names take the fast path.
    const bool match =
        is_ascii(p.name) ? ascii_lower_equal(p.name, needle) : lower(p.name) == needle;
    if (match) return {true, Password{Secret(p.name), Secret(p.user), Secret(p.phrase)}};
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
  const std::string_view set = possible_characters(numbers, special);
  std::array<char, 64 * 1024> piece;
  for (std::size_t left = length; left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    generate_characters(set, piece.data(), n);
    sink(std::string_view(piece.data(), n));
    left -= n;
  }
  sodium_memzero(piece.data(), piece.size());
}

}  // namespace moltenbox
