// Test helper: vault files laid out field by field without the encoder under
// test, the faults to put in them, and conversions between the entry types.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "manager/manager.hpp"
#include "manager/vault_format.hpp"
#include "secure/secure.hpp"

namespace moltenbox {

using Fields = std::array<std::string, 3>;  // name, user, phrase
using Names = std::vector<std::string>;

inline constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

inline std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

inline std::uint64_t u64_at(std::string_view bytes, std::size_t offset) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(bytes.at(offset + i))} << (8 * i);
  }
  return v;
}

inline std::vector<Password> to_passwords(const std::vector<Fields>& entries) {
  std::vector<Password> out;
  for (const Fields& f : entries) out.push_back({Secret(f[0]), Secret(f[1]), Secret(f[2])});
  return out;
}

inline std::vector<Fields> to_fields(const std::vector<Password>& passwords) {
  std::vector<Fields> out;
  for (const Password& p : passwords) out.push_back({p.name, p.user, p.phrase});
  return out;
}

inline std::vector<Fields> to_fields(const EntryList& entries) {
  std::vector<Fields> out;
  for (const EntryList::Entry e : entries) {
    out.push_back({std::string(e.name), std::string(e.user), std::string(e.phrase)});
  }
  return out;
}

inline EntryList to_entries(const std::vector<Fields>& entries) {
  EntryList out;
  for (const Fields& f : entries) out.push_back(f[0], f[1], f[2]);
  return out;
}

// Golden vault bytes, laid out field by field without the encoder under test,
// and the faults to put in them.
class VaultFile {
 public:
  // stored holds the fields as they are stored (cipher text or anything else).
  explicit VaultFile(const std::vector<Fields>& stored, std::string_view key = "",
                     std::string_view tail = "") {
    bytes_ = le64(stored.size());
    for (const Fields& f : stored) {
      for (const std::string& s : f) bytes_ += le64(s.size()) + s;
    }
    bytes_ += le64(key.size());
    bytes_ += key;
    bytes_ += tail;
  }

  // The file of entries enciphered under cipher_key.
  static VaultFile of(const std::vector<Fields>& entries, std::string_view cipher_key,
                      std::string_view key = "", std::string_view tail = "") {
    std::vector<Fields> stored;
    for (const Fields& f : entries) {
      stored.push_back({Secure::encrypt(f[0], cipher_key), Secure::encrypt(f[1], cipher_key),
                        Secure::encrypt(f[2], cipher_key)});
    }
    return VaultFile(stored, key, tail);
  }

  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

  VaultFile& truncate(std::size_t n) {
    bytes_.resize(n);
    return *this;
  }
  VaultFile& set_u64_at(std::size_t offset, std::uint64_t v) {
    bytes_.replace(offset, 8, le64(v));
    return *this;
  }
  VaultFile& flip_byte(std::size_t i) {
    bytes_.at(i) = static_cast<char>(bytes_.at(i) ^ 0xFF);
    return *this;
  }

 private:
  std::string bytes_;
};

// The entries of a well-formed file under key.
inline std::vector<Fields> decoded(std::string_view file, std::string_view key) {
  const VaultLayout check = vault_layout(file);
  EXPECT_TRUE(check.ok) << check.error;
  if (!check.ok) return {};
  return to_fields(decode_vault(file, ValueCipher(key)));
}

inline const std::vector<Fields> kTwo = {{"Mail", "bob", "pw-one"}, {"Bank", "ann", "pw-two"}};

}  // namespace moltenbox
