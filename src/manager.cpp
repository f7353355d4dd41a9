#include "manager.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

#include "fatal.hpp"
#include "generator.hpp"
#include "resource.hpp"
#include "text.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kSerializeFailed = "Failed to serialize manager";
constexpr std::string_view kBufferFailed = "Failed to buffer file.";
constexpr std::string_view kWriteFailed = "Failed writing to file";
constexpr std::string_view kVaultChanged = "the vault file changed since this session loaded it";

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
  // more() only ever returns the view itself, which throws nothing.
  try {
    return check_vault(file.size(), [file](std::size_t) { return file; });
  } catch (...) {
    return {false, "entry cut short", 0};
  }
}

VaultCheck check_vault(std::uint64_t file_size,
                       const std::function<std::string_view(std::size_t)>& more) {
  std::string_view bytes = more(kIntegerSize);
  // Whether [0, end) is at hand, asking for more when not; end never lies
  // beyond file_size.
  const auto have = [&](std::uint64_t end) {
    if (end > bytes.size()) bytes = more(static_cast<std::size_t>(end));
    return end <= bytes.size();
  };
  std::uint64_t at = 0;
  // The next length-prefixed field, or nothing when the file ends first.
  const auto field = [&]() -> std::optional<std::string_view> {
    if (file_size - at < kIntegerSize || !have(at + kIntegerSize)) return std::nullopt;
    std::string_view len_bytes = bytes.substr(static_cast<std::size_t>(at));
    const std::uint64_t len = *get_u64(len_bytes);
    at += kIntegerSize;
    if (len > file_size - at || !have(at + len)) return std::nullopt;
    const std::string_view s =
        bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(len));
    at += len;
    return s;
  };
  if (file_size < kIntegerSize || !have(kIntegerSize)) return {false, "entry count cut short", 0};
  std::string_view count_bytes = bytes;
  const std::uint64_t count = *get_u64(count_bytes);
  at = kIntegerSize;
  for (std::uint64_t i = 0; i < count; ++i) {
    for (int f = 0; f < 3; ++f) {
      const auto s = field();
      if (!s) return {false, "entry cut short", 0};
      if (!is_utf8(*s)) return {false, "entry field is not valid UTF-8", 0};
    }
  }
  const auto records_end = static_cast<std::size_t>(at);
  const auto key = field();
  if (!key) return {false, "key field cut short", 0};
  if (!is_utf8(*key)) return {false, "key field is not valid UTF-8", 0};
  return {true, {}, count, records_end};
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

namespace {

constexpr std::string_view kChangedSinceCheck = "entries changed since they were checked";

// The records of file that check says end at records_end, after its count;
// fatal stop when file cannot hold them.
std::string_view records_of(std::string_view file, std::size_t records_end, std::uint64_t count) {
  if (records_end < kIntegerSize || records_end > file.size()) {
    fatal(kSerializeFailed, kChangedSinceCheck);
  }
  const std::string_view in = file.substr(kIntegerSize, records_end - kIntegerSize);
  if (count > in.size() / kEntryOverhead) fatal(kSerializeFailed, kChangedSinceCheck);
  return in;
}

// The next field of in; fatal stop when in is too short for it.
std::string_view next_field(std::string_view& in) {
  const auto s = get_string(in);
  if (!s) fatal(kSerializeFailed, kChangedSinceCheck);
  return *s;
}

}  // namespace

std::vector<Password> decode_vault(std::string_view file, std::uint64_t count,
                                   const ValueCipher& cipher) {
  // Every length is checked again as it is read: the bytes may not be the
  // ones check_vault saw.
  std::string_view in = records_of(file, file.size(), count);
  std::vector<Password> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Deciphered in place: a moved Secret wipes both sides, which would cost
    // more than the deciphering.
    Password& p = out.emplace_back();
    cipher.decrypt_to(next_field(in), p.name);
    cipher.decrypt_to(next_field(in), p.user);
    cipher.decrypt_to(next_field(in), p.phrase);
  }
  return out;
}

void decode_entries(std::string_view file, const VaultCheck& check, const ValueCipher& cipher,
                    EntryList& out, const std::function<void(std::size_t)>& done_to) {
  constexpr std::size_t kReportEvery = std::size_t{8} << 20;
  // Each length is checked again as it is read, so that bytes other than
  // those check_vault saw cannot make a read go wrong; each field deciphers
  // to at most three bytes for every four.
  std::string_view in = records_of(file, check.records_end, check.count);
  const auto count = static_cast<std::size_t>(check.count);
  out.reserve(count, (in.size() - count * kEntryOverhead) / 4 * 3);
  std::size_t reported = 0;
  for (std::size_t i = 0; i < 3 * count; ++i) {
    const std::string_view text = next_field(in);
    out.append_field(text.size() / 4 * 3, [&](char* to) { return cipher.decrypt_into(text, to); });
    if (done_to && check.records_end - in.size() - reported >= kReportEvery) {
      reported = check.records_end - in.size();
      done_to(reported);
    }
  }
  if (!in.empty()) fatal(kSerializeFailed, kChangedSinceCheck);
}

std::pair<Manager, bool> Manager::init(Secret key) {
  std::pair<Manager, bool> out{Manager{{}, std::move(key), TrackedFile::absent(kVaultPath)}, false};
  if (ResourceFileBin::exists(kVaultPath)) {
    out.first.load();
    out.second = true;
  }
  return out;
}

void Manager::save() {
  // Every entry is enciphered again, from the plaintext in memory: the
  // session never writes bytes it did not make itself, and a stored record
  // deciphers to its entry and enciphers back to the same bytes (the cipher
  // text depends only on the value and the key, and strict Base64 has one
  // text per value), so the file is byte for byte what it would be had the
  // stored records been copied. It goes to the file a piece at a time.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const ValueCipher cipher(key);
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t next = 0;
  bool started = false;
  bool finished = false;
  const std::function<std::string_view()> pieces = [&]() -> std::string_view {
    if (finished) return {};
    std::size_t used = 0;
    const auto room = [&](std::size_t n) {
      if (capacity - used >= n) return;
      const std::size_t grown = std::max(kPiece + kIntegerSize, used + n);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (used > 0) std::memcpy(bigger.get(), buffer.get(), used);
      buffer = std::move(bigger);
      capacity = grown;
    };
    if (!started) {
      room(kIntegerSize);
      put_u64_at(buffer.get(), passwords.size());
      used = kIntegerSize;
      started = true;
    }
    for (; next < passwords.size() && used < kPiece; ++next) {
      const EntryList::Entry e = passwords[next];
      const std::size_t n = record_size(e.name, e.user, e.phrase);
      room(n);
      put_record(buffer.get() + used, cipher, e.name, e.user, e.phrase);
      used += n;
    }
    if (next == passwords.size()) {
      room(kIntegerSize);
      put_u64_at(buffer.get() + used, 0);  // the key is never stored
      used += kIntegerSize;
      finished = true;
    }
    return {buffer.get(), used};
  };
  if (file.path().empty()) file = TrackedFile::absent(kVaultPath);
  if (!file.replace(pieces)) fatal(kWriteFailed, kVaultChanged);
}

void Manager::load() {
  TrackedFile vault = TrackedFile::open(kVaultPath);
  const VaultCheck check =
      check_vault(vault.size(), [&vault](std::size_t end) { return vault.read_to(end); });
  // Written to while it was read, it may hold pieces of two versions.
  if (!vault.unchanged_since_open()) fatal(kBufferFailed, "the file changed while it was read");
  if (!check.ok) fatal(kSerializeFailed, check.error);
  // The cipher text already deciphered leaves memory as the plaintext
  // grows, so the peak stays near the larger of the two, not their sum.
  decode_entries(vault.bytes(), check, ValueCipher(key), passwords,
                 [&vault](std::size_t done) { vault.release_before(done); });
  vault.drop_bytes();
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
