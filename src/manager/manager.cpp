#include "manager/manager.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "manager/generator.hpp"
#include "resource/resource_file.hpp"
#include "resource/tracked_file.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kSerializeFailed = "Failed to serialize manager";
constexpr std::string_view kBufferFailed = "Failed to buffer file.";
constexpr std::string_view kWriteFailed = "Failed writing to file";
constexpr std::string_view kVaultChanged = "the vault file changed since this session loaded it";
constexpr std::string_view kChangedWhileRead = "the file changed while it was read";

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

namespace {

// The whole of file as a window.
VaultWindow whole(std::string_view file) {
  return [file](std::uint64_t offset, std::size_t) {
    return offset < file.size() ? file.substr(static_cast<std::size_t>(offset))
                                : std::string_view{};
  };
}

// Where a reader of fields stands: the bytes it has at hand from at on
// (none beyond end), and the field it took last.
struct ReadState {
  std::string_view in;
  std::uint64_t at = 0;
  std::string_view field;
  bool ok = false;
};

// The next field of [at, end) once in is too short for it: the window is
// asked for what the field needs. Taken and returned by value, so that the
// hot loop's state never leaves its registers.
[[gnu::noinline]] ReadState next_field_slow(const VaultWindow& window, ReadState r,
                                            std::uint64_t end) {
  r.ok = false;
  const auto refill = [&](std::uint64_t n) {
    const std::string_view got = window(r.at, static_cast<std::size_t>(n));
    r.in = got.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), end - r.at)));
  };
  if (end - r.at < kIntegerSize) return r;
  refill(kIntegerSize);
  std::string_view len_bytes = r.in;
  const auto len = get_u64(len_bytes);
  if (!len || *len > end - r.at - kIntegerSize) return r;
  refill(kIntegerSize + *len);
  std::string_view rest = r.in;
  if (const auto s = get_string(rest)) {
    r.at += r.in.size() - rest.size();
    r.in = rest;
    r.field = *s;
    r.ok = true;
  }
  return r;
}

// Reads the length-prefixed fields of [from, end) of a file, a window at a
// time: the window is asked for more only when a field does not lie whole
// in what it gave last.
class FieldReader {
 public:
  FieldReader(const VaultWindow& window, std::uint64_t from, std::uint64_t end)
      : window_(&window), end_(end) {
    state_.at = from;
  }

  [[nodiscard]] std::uint64_t at() const noexcept { return state_.at; }

  // The next integer, or nothing when fewer than 8 bytes are left.
  std::optional<std::uint64_t> next_u64() {
    if (state_.in.size() < kIntegerSize && end_ - state_.at >= kIntegerSize) {
      const std::string_view got = (*window_)(state_.at, kIntegerSize);
      state_.in = got.substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), end_ - state_.at)));
    }
    const auto v = get_u64(state_.in);
    if (v) state_.at += kIntegerSize;
    return v;
  }

  // The next field, or false when what is left does not hold it whole.
  bool next(std::string_view& field) {
    std::string_view rest = state_.in;
    if (const auto s = get_string(rest)) [[likely]] {
      state_.at += state_.in.size() - rest.size();
      state_.in = rest;
      field = *s;
      return true;
    }
    state_ = next_field_slow(*window_, state_, end_);
    field = state_.field;
    return state_.ok;
  }

 private:
  const VaultWindow* window_;
  std::uint64_t end_;
  ReadState state_;
};

}  // namespace

VaultCheck check_vault(std::string_view file) noexcept {
  const VaultWindow window = whole(file);
  FieldReader in(window, 0, file.size());
  const auto count = in.next_u64();
  if (!count) return {false, "entry count cut short", 0};
  std::string_view s;
  for (std::uint64_t i = 0; i < *count; ++i) {
    for (int field = 0; field < 3; ++field) {
      if (!in.next(s)) return {false, "entry cut short", 0};
      if (!is_utf8(s)) return {false, "entry field is not valid UTF-8", 0};
    }
  }
  const auto records_end = static_cast<std::size_t>(in.at());
  if (!in.next(s)) return {false, "key field cut short", 0};
  if (!is_utf8(s)) return {false, "key field is not valid UTF-8", 0};
  return {true, {}, *count, records_end};
}

void read_vault(std::uint64_t file_size, const VaultWindow& window, const ValueCipher& cipher,
                EntryList& out) {
  FieldReader in(window, 0, file_size);
  const auto count = in.next_u64();
  if (!count) fatal(kSerializeFailed, "entry count cut short");
  // Room for what the file can hold at most (each entry takes 24 bytes or
  // more; each field deciphers to at most three bytes for every four),
  // within reason: a sparse tail must not reserve its size.
  constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 30;
  const std::uint64_t room = file_size < kFileOverhead ? 0 : file_size - kFileOverhead;
  const std::uint64_t entries = std::min(*count, room / kEntryOverhead);
  const std::uint64_t text = (room - entries * kEntryOverhead) / 4 * 3;
  out.reserve(static_cast<std::size_t>(std::min(entries, kMostReserved / kEntryOverhead)),
              static_cast<std::size_t>(std::min(text, kMostReserved)));
  // The first field that does not decipher stops the deciphering, and is
  // reported once the rest is known to be well formed.
  std::optional<FatalError> deferred;
  std::string_view s;
  for (std::uint64_t i = 0; i < *count; ++i) {
    for (int field = 0; field < 3; ++field) {
      if (!in.next(s)) [[unlikely]] {
        fatal(kSerializeFailed, "entry cut short");
      }
      if (!is_utf8(s)) [[unlikely]] {
        fatal(kSerializeFailed, "entry field is not valid UTF-8");
      }
      if (deferred) [[unlikely]] {
        continue;
      }
      try {
        out.append_field(s.size() / 4 * 3, [&](char* to) { return cipher.decrypt_into(s, to); });
      } catch (const FatalError& e) {
        deferred = e;
      }
    }
  }
  if (!in.next(s)) fatal(kSerializeFailed, "key field cut short");
  if (!is_utf8(s)) fatal(kSerializeFailed, "key field is not valid UTF-8");
  if (deferred) throw *deferred;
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
                    EntryList& out) {
  if (check.records_end < kIntegerSize || check.records_end > file.size()) {
    fatal(kSerializeFailed, kChangedSinceCheck);
  }
  const std::size_t records = check.records_end - kIntegerSize;
  if (check.count > records / kEntryOverhead) fatal(kSerializeFailed, kChangedSinceCheck);
  // Each field deciphers to at most three bytes for every four.
  const auto count = static_cast<std::size_t>(check.count);
  out.reserve(count, (records - count * kEntryOverhead) / 4 * 3);
  const VaultWindow window = whole(file);
  FieldReader in(window, kIntegerSize, check.records_end);
  std::string_view text;
  for (std::size_t i = 0; i < 3 * count; ++i) {
    if (!in.next(text)) [[unlikely]] {
      fatal(kSerializeFailed, kChangedSinceCheck);
    }
    out.append_field(text.size() / 4 * 3, [&](char* to) { return cipher.decrypt_into(text, to); });
  }
  if (in.at() != check.records_end) fatal(kSerializeFailed, kChangedSinceCheck);
}

std::pair<Manager, bool> Manager::init(Secret key) {
  std::pair<Manager, bool> out{Manager{{}, std::move(key), TrackedFile::absent(kVaultPath)}, false};
  if (ResourceFileBin::exists(kVaultPath)) {
    out.first.load();
    out.second = true;
  }
  return out;
}

std::function<std::string_view()> vault_pieces(const EntryList& entries,
                                               const ValueCipher& cipher) {
  // Every entry is enciphered again, from the plaintext in memory: the
  // session never writes bytes it did not make itself, and a stored record
  // deciphers to its entry and enciphers back to the same bytes (the cipher
  // text depends only on the value and the key, and strict Base64 has one
  // text per value), so the file is byte for byte what it would be had the
  // stored records been copied.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  struct State {
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t next = 0;
    bool started = false;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  return [state, &entries, &cipher]() -> std::string_view {
    State& st = *state;
    if (st.finished) return {};
    std::size_t used = 0;
    const auto room = [&](std::size_t n) {
      if (st.capacity - used >= n) return;
      const std::size_t grown = std::max(kPiece + kIntegerSize, used + n);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (used > 0) std::memcpy(bigger.get(), st.buffer.get(), used);
      st.buffer = std::move(bigger);
      st.capacity = grown;
    };
    if (!st.started) {
      room(kIntegerSize);
      put_u64_at(st.buffer.get(), entries.size());
      used = kIntegerSize;
      st.started = true;
    }
    for (; st.next < entries.size() && used < kPiece; ++st.next) {
      const EntryList::Entry e = entries[st.next];
      const std::size_t n = record_size(e.name, e.user, e.phrase);
      room(n);
      put_record(st.buffer.get() + used, cipher, e.name, e.user, e.phrase);
      used += n;
    }
    if (st.next == entries.size()) {
      room(kIntegerSize);
      put_u64_at(st.buffer.get() + used, 0);  // the key is never stored
      used += kIntegerSize;
      st.finished = true;
    }
    return {st.buffer.get(), used};
  };
}

void Manager::save() {
  const ValueCipher cipher(key);
  if (file.path().empty()) file = TrackedFile::absent(kVaultPath);
  if (!file.replace(vault_pieces(passwords, cipher))) fatal(kWriteFailed, kVaultChanged);
}

void Manager::load() {
  TrackedFile vault = TrackedFile::open(kVaultPath);
  const VaultWindow window = [&vault](std::uint64_t offset, std::size_t n) {
    return vault.window(offset, n);
  };
  // One pass, a window at a time. A file written meanwhile may hold pieces
  // of two versions: that is what is reported then, whatever else it made
  // of the bytes.
  try {
    read_vault(vault.size(), window, ValueCipher(key), passwords);
  } catch (const FatalError&) {
    if (!vault.unchanged_since_open()) fatal(kBufferFailed, kChangedWhileRead);
    throw;
  }
  if (!vault.unchanged_since_open()) fatal(kBufferFailed, kChangedWhileRead);
  vault.drop_buffer();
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
