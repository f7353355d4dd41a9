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

// Room reserved ahead of reading is capped at what fits in 1 MiB, whatever
// the stored count claims.
constexpr std::size_t kMaxReserve = (1u << 20) / sizeof(Password);

char* put_u64_at(char* out, std::uint64_t value) noexcept {
  for (std::size_t i = 0; i < kIntegerSize; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out + kIntegerSize;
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

std::optional<std::uint64_t> get_u64(std::string_view& in) noexcept {
  if (in.size() < kIntegerSize) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kIntegerSize; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  in.remove_prefix(kIntegerSize);
  return v;
}

std::optional<std::string_view> get_string(std::string_view& in) noexcept {
  const auto len = get_u64(in);
  if (!len || *len > in.size()) return std::nullopt;  // checked before anything is copied
  const std::string_view s = in.substr(0, static_cast<std::size_t>(*len));
  in.remove_prefix(s.size());
  return s;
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
  const auto key = get_string(in);
  if (!key) return {false, "key field cut short", 0};
  if (!is_utf8(*key)) return {false, "key field is not valid UTF-8", 0};
  return {true, {}, *count};
}

std::string encode_vault(const std::vector<Password>& passwords, const ValueCipher& cipher) {
  std::size_t size = kFileOverhead;
  for (const Password& p : passwords) {
    size += kEntryOverhead + base64_length(p.name.size()) + base64_length(p.user.size()) +
            base64_length(p.phrase.size());
  }
  std::string out(size, '\0');
  char* at = put_u64_at(out.data(), passwords.size());
  for (const Password& p : passwords) {
    for (const Secret* field : {&p.name, &p.user, &p.phrase}) {
      const std::size_t len = base64_length(field->size());
      at = put_u64_at(at, len);
      cipher.encrypt_to(*field, at);
      at += len;
    }
  }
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

std::pair<Manager, bool> Manager::init(Secret key) {
  std::pair<Manager, bool> out{Manager{{}, std::move(key)}, false};
  if (ResourceFileBin::exists(kVaultPath)) {
    out.first.load();
    out.second = true;
  }
  return out;
}

void Manager::save() const {
  ResourceFileBin::write(kVaultPath, encode_vault(passwords, ValueCipher(key)));
}

void Manager::load() {
  const ResourceFileBin file = ResourceFileBin::read(kVaultPath);
  const VaultCheck check = check_vault(file.content);
  if (!check.ok) fatal(kSerializeFailed, check.error);
  std::vector<Password> loaded = decode_vault(file.content, check.count, ValueCipher(key));
  if (passwords.empty()) {
    passwords = std::move(loaded);
  } else {
    passwords.reserve(passwords.size() + std::min<std::size_t>(loaded.size(), kMaxReserve));
    std::move(loaded.begin(), loaded.end(), std::back_inserter(passwords));
  }
}

void Manager::password_create(Secret name, Secret user, Secret pass) {
  passwords.push_back({std::move(name), std::move(user), std::move(pass)});
  try {
    save();
  } catch (const std::bad_alloc&) {
    passwords.pop_back();
    throw;
  }
}

std::pair<bool, Password> Manager::password_view(std::string_view name) const {
  const std::string needle = lower(name);
  for (const Password& p : passwords) {
    // Non-ASCII names may lower-case to ASCII (the Kelvin sign to "k"), so
    // only ASCII names take the fast path.
    const bool match =
        is_ascii(p.name) ? ascii_lower_equal(p.name, needle) : lower(p.name) == needle;
    if (match) return {true, p};
  }
  return {false, Password{}};
}

std::vector<Password> Manager::password_list() const {
  std::vector<Password> out;
  out.reserve(passwords.size());
  for (const Password& p : passwords) out.push_back({p.name, p.user, Secret(kRedacted)});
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
