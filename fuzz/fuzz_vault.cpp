// The vault file reader on hostile bytes: the input is a whole vault file.
//
// The reader and the writer are the program's own (vault_layout is the walk
// read_vault makes, decode_vault and encode_vault adapters over read_vault
// and vault_pieces).
// - vault_layout agrees with a reader written here from the byte layout.
// - A file it accepts with an empty key field and nothing after it re-encodes
//   field by field to the same bytes.
// - decode_vault under a key either stops with the cipher's message for the
//   first field that does not decipher, or gives exactly the fields that
//   base64_decode and the XOR give, and encode_vault of them is the file in
//   its written form (empty key field, nothing after it).
// The key is the file's key field when that holds bytes (reading ignores it,
// so the fuzzer may as well steer the key through it), otherwise kFixedKey.
// Memory must stay bounded whatever the count says: scripts/fuzz runs this
// with a malloc limit far below what trusting a count of 2^64-1 would take.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "manager/manager.hpp"
#include "secure/secure.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kFixedKey = "correct horse";

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_vault: property failed: %s\n", what);
    std::abort();
  }
}

// The layout read straight from the bytes, independently of get_u64 and
// get_string.
struct Layout {
  bool ok = false;
  std::uint64_t count = 0;
  std::vector<std::string_view> fields;  // 3 per entry
  std::string_view key;
  std::size_t end = 0;  // offset just after the key field
};

Layout read_layout(std::string_view file) {
  Layout out;
  std::size_t at = 0;
  const auto number = [&](std::uint64_t& v) {
    if (file.size() - at < 8) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) {
      v = (v << 8) | static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]);
    }
    at += 8;
    return true;
  };
  const auto string = [&](std::string_view& s) {
    std::uint64_t len = 0;
    if (!number(len) || len > file.size() - at) return false;
    s = file.substr(at, static_cast<std::size_t>(len));
    at += s.size();
    return is_utf8(s);
  };
  if (!number(out.count)) return out;
  // Every entry takes at least 24 bytes, so this loop ends with the data.
  for (std::uint64_t i = 0; i < out.count; ++i) {
    for (int f = 0; f < 3; ++f) {
      std::string_view s;
      if (!string(s)) return out;
      out.fields.push_back(s);
    }
  }
  if (!string(out.key)) return out;
  out.ok = true;
  out.end = at;
  return out;
}

// What decode_vault must give for the fields under key: the plaintexts, or
// the message of the first fatal stop.
struct Expected {
  std::vector<std::string> plain;
  std::optional<std::string_view> failure;
};

Expected expect_decoded(const std::vector<std::string_view>& fields, std::string_view key) {
  Expected out;
  for (const std::string_view field : fields) {
    std::optional<std::string> bytes = base64_decode(field);
    if (!bytes) {
      out.failure = "(0) Decryption Failed";
      return out;
    }
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      (*bytes)[i] = static_cast<char>((*bytes)[i] ^ key[i % key.size()]);
    }
    if (!is_utf8(*bytes)) {
      out.failure = "(1) Decryption Failed";
      return out;
    }
    out.plain.push_back(std::move(*bytes));
  }
  return out;
}

// The fields of an accepted file walked with get_u64/get_string and written
// back with put_u64/put_string, up to and including the key field.
std::string rewalked(std::string_view file) {
  std::string out;
  std::string_view in = file;
  const std::uint64_t count = *get_u64(in);
  put_u64(out, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    for (int f = 0; f < 3; ++f) put_string(out, *get_string(in));
  }
  const std::string_view key = *get_string(in);
  put_string(out, key);
  return out;
}

void check(std::string_view file) {
  const VaultLayout check = vault_layout(file);
  const Layout layout = read_layout(file);
  require(check.ok == layout.ok, "vault_layout agrees with the layout reader");
  if (!check.ok) {
    require(!check.error.empty(), "a rejected file has a reason");
    return;
  }
  require(check.count == layout.count, "vault_layout gives the entry count");
  require(check.count <= file.size() / kEntryOverhead, "the count is backed by the data");

  const std::string walked = rewalked(file);
  require(walked == file.substr(0, layout.end), "the get/put walk re-encodes the fields");
  if (layout.key.empty() && layout.end == file.size()) {
    require(walked == file, "a file in written form re-encodes to the same bytes");
  }

  const std::string_view key = layout.key.empty() ? kFixedKey : layout.key;
  const ValueCipher cipher(key);
  const Expected expected = expect_decoded(layout.fields, key);
  std::vector<Password> decoded;
  try {
    decoded = decode_vault(file, cipher);
  } catch (const FatalError& e) {
    require(expected.failure.has_value(), "decode_vault stops only on a bad field");
    require(e.message() == *expected.failure, "decode_vault stops with the cipher's message");
    return;
  }
  require(!expected.failure, "decode_vault stops on a bad field");
  require(decoded.size() == check.count, "decode_vault gives every entry");
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    require(decoded[i].name == expected.plain[3 * i], "name deciphers");
    require(decoded[i].user == expected.plain[3 * i + 1], "user deciphers");
    require(decoded[i].phrase == expected.plain[3 * i + 2], "phrase deciphers");
  }
  // The file as the system writes it: the same entries, an empty key field
  // and nothing after it.
  std::string written = walked.substr(0, walked.size() - kIntegerSize - layout.key.size());
  put_u64(written, 0);
  require(encode_vault(decoded, cipher) == written,
          "encode_vault of the decoded entries is the file in written form");
}

}  // namespace
}  // namespace moltenbox

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  moltenbox::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
