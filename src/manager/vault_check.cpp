/*
 * Walks the stored bytes of a vault once, front to back, and collects faults instead of stopping
 * at the first. One view shrinks from the front as fields are taken, and offsets come from how
 * much of it is gone. A bad field spoils only its own record, while a length that cannot be met
 * ends the walk, since nothing else marks where the next record starts.
 */
#include "manager/vault_check.hpp"

#include <array>
#include <optional>
#include <string>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "manager/manager.hpp"

namespace moltenbox {
namespace {

constexpr std::array<std::string_view, 3> kFieldNames = {"name", "user name", "passphrase"};

std::string cut_short(std::string_view field, std::uint64_t length, std::uint64_t left) {
  return std::string(field) + " field cut short: its length says " + std::to_string(length) +
         " bytes, " + std::to_string(left) + " are left";
}

}  // namespace

VaultInspection inspect_vault(std::string_view file, const ValueCipher& cipher, EntryList* kept) {
  VaultInspection out;
  std::string_view in = file;
  // With 100 bytes in the file and 92 still unread this gives 8, the start of record 1.
  const auto at = [&] { return static_cast<std::uint64_t>(file.size() - in.size()); };
  const auto count = get_u64(in);
  if (!count) {
    out.problems.push_back(
        {0, 0, "entry count cut short: the file has " + std::to_string(file.size()) + " bytes"});
    return out;
  }
  out.count = *count;
  std::array<Secret, 3> plain;
  // A huge stated count costs nothing extra: the first field that is not there returns.
  for (std::uint64_t record = 1; record <= *count; ++record) {
    const std::uint64_t start = at();
    bool ok = true;
    for (std::size_t f = 0; f < 3; ++f) {
      // The length is read from a copy, so in still stands at the field when get_string reads it
      // again below; that call therefore cannot come back empty.
      std::string_view before = in;
      const auto length = get_u64(before);
      if (!length || *length > before.size()) {
        out.problems.push_back({record, start,
                                length ? cut_short(kFieldNames[f], *length, before.size())
                                       : std::string(kFieldNames[f]) +
                                             " field cut short: the file ends at byte " +
                                             std::to_string(file.size())});
        out.problems.back().what += "; records " + std::to_string(record) + " to " +
                                    std::to_string(*count) + " cannot be read";
        return out;
      }
      const auto text = get_string(in);
      if (!is_utf8(*text)) {
        out.problems.push_back(
            {record, start, std::string(kFieldNames[f]) + " field is not valid UTF-8 as stored"});
        ok = false;
        // Goes on to the next field, so one record can report up to three problems.
        continue;
      }
      std::optional<Secret> deciphered;
      try {
        deciphered = cipher.decrypt_if_utf8(*text);
      } catch (const FatalError&) {
        out.problems.push_back(
            {record, start, std::string(kFieldNames[f]) + " field is not strict Base64"});
        ok = false;
        continue;
      }
      if (!deciphered) {
        out.problems.push_back(
            {record, start, std::string(kFieldNames[f]) + " field does not decipher to UTF-8"});
        ok = false;
        continue;
      }
      plain[f] = std::move(*deciphered);
    }
    ++out.reached;
    // plain outlives the record, so a failed field's slot may still hold an earlier record's text.
    if (!ok) continue;
    ++out.readable;
    if (kept) kept->push_back(plain[0], plain[1], plain[2]);
  }
  const std::uint64_t key_at = at();
  std::string_view key = in;
  const auto length = get_u64(key);
  // Bytes after the key field are not looked at.
  if (!length || *length > key.size()) {
    out.problems.push_back({0, key_at, "key field cut short"});
  } else if (!is_utf8(key.substr(0, static_cast<std::size_t>(*length)))) {
    out.problems.push_back({0, key_at, "key field is not valid UTF-8"});
  }
  return out;
}

}  // namespace moltenbox
