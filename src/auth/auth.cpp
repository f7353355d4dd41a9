#include "auth/auth.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "base/sodium.hpp"
#include "resource/resource_file.hpp"
#include "secure/secure.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kNotAHash = "not a valid password hash string";

// Registration writes the interactive limits; a verifier may cost at most
// this many times as much memory and as many passes. Far beyond that (a
// planted m=4194304 takes 4 GiB and seconds at every login) it is refused.
constexpr unsigned long long kCostFactor = 4;

// A verifier in the form crypto_pwhash_str writes:
// $argon2id$v=19$m=<KiB>,t=<passes>,p=1$<salt>$<hash>, the salt and hash in
// unpadded Base64 (argon2i strings of older libsodium releases too).
struct HashString {
  int alg = 0;
  unsigned long long passes = 0;
  unsigned long long memory_kib = 0;
  std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
  std::array<unsigned char, 64> hash{};
  std::size_t hash_size = 0;
};

// Takes a decimal number without leading zeros, and the separator after it.
bool take_number(std::string_view& s, char end, unsigned long long& out) {
  std::size_t i = 0;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (i == 10 || (i == 1 && s[0] == '0')) return false;
    out = out * 10 + static_cast<unsigned long long>(s[i] - '0');
    ++i;
  }
  if (i == 0 || i == s.size() || s[i] != end) return false;
  s.remove_prefix(i + 1);
  return true;
}

bool take_prefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Decodes all of text into out exactly.
bool take_base64(std::string_view text, unsigned char* out, std::size_t max, std::size_t& size) {
  const char* end = nullptr;
  return !text.empty() &&
         sodium_base642bin(out, max, text.data(), text.size(), nullptr, &size, &end,
                           sodium_base64_VARIANT_ORIGINAL_NO_PADDING) == 0 &&
         end == text.data() + text.size();
}

std::optional<HashString> parse_hash(std::string_view s) {
  HashString h;
  if (take_prefix(s, "$argon2id$")) {
    h.alg = crypto_pwhash_ALG_ARGON2ID13;
  } else if (take_prefix(s, "$argon2i$")) {
    h.alg = crypto_pwhash_ALG_ARGON2I13;
  } else {
    return std::nullopt;
  }
  unsigned long long lanes = 0;
  if (!take_prefix(s, "v=19$") || !take_prefix(s, "m=") || !take_number(s, ',', h.memory_kib) ||
      !take_prefix(s, "t=") || !take_number(s, ',', h.passes) || !take_prefix(s, "p=") ||
      !take_number(s, '$', lanes) || lanes != 1) {
    return std::nullopt;
  }
  const std::size_t dollar = s.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  std::size_t salt_size = 0;
  if (!take_base64(s.substr(0, dollar), h.salt.data(), h.salt.size(), salt_size) ||
      salt_size != h.salt.size() ||
      !take_base64(s.substr(dollar + 1), h.hash.data(), h.hash.size(), h.hash_size) ||
      h.hash_size < crypto_pwhash_BYTES_MIN) {
    return std::nullopt;
  }
  const bool id = h.alg == crypto_pwhash_ALG_ARGON2ID13;
  const unsigned long long min_passes =
      id ? crypto_pwhash_argon2id_OPSLIMIT_MIN : crypto_pwhash_argon2i_OPSLIMIT_MIN;
  // Both algorithms need the same least memory.
  if (h.passes < min_passes || h.memory_kib * 1024 < crypto_pwhash_MEMLIMIT_MIN) {
    return std::nullopt;
  }
  return h;
}

// True when the verifier accepts password. Fatal stop when it cannot be read
// (only a verifier that is not there at all means "none"), is not a hash
// string this program writes, costs far more than registration ever sets,
// or cannot be computed.
bool verifier_accepts(std::string_view password) {
  return Auth::verifier_matches(ResourceFile::read(kVerifierPath).content, password);
}

}  // namespace

bool Auth::verifier_matches(std::string_view hash_string, std::string_view password) {
  require_sodium();
  const std::optional<HashString> h = parse_hash(hash_string);
  if (!h) fatal(kVerifyFailed, kNotAHash);
  const bool id = h->alg == crypto_pwhash_ALG_ARGON2ID13;
  const unsigned long long max_passes =
      kCostFactor * (id ? crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE
                        : crypto_pwhash_argon2i_OPSLIMIT_INTERACTIVE);
  const unsigned long long max_memory_kib = kCostFactor *
                                            (id ? crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE
                                                : crypto_pwhash_argon2i_MEMLIMIT_INTERACTIVE) /
                                            1024;
  if (h->passes > max_passes || h->memory_kib > max_memory_kib) {
    fatal(kVerifyFailed, "hash cost too high (m=" + std::to_string(h->memory_kib) +
                             ", t=" + std::to_string(h->passes) +
                             "; at most m=" + std::to_string(max_memory_kib) +
                             ", t=" + std::to_string(max_passes) + ")");
  }
  // crypto_pwhash_str_verify returns -1 both for a wrong password and for a
  // computation that failed, so the hash is recomputed from the string's own
  // salt and limits with crypto_pwhash, which fails only when it cannot
  // compute, and compared in constant time.
  std::array<unsigned char, 64> computed{};
  if (crypto_pwhash(computed.data(), h->hash_size, password.data(), password.size(), h->salt.data(),
                    h->passes, static_cast<std::size_t>(h->memory_kib * 1024), h->alg) != 0) {
    fatal(kVerifyFailed, "out of memory");
  }
  const bool same = sodium_memcmp(computed.data(), h->hash.data(), h->hash_size) == 0;
  sodium_memzero(computed.data(), computed.size());
  return same;
}

std::string Auth::make_verifier(std::string_view password) {
  require_sodium();
  std::array<char, crypto_pwhash_STRBYTES> hash{};
  if (crypto_pwhash_str(hash.data(), password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    fatal(kHashFailed, "out of memory");
  }
  return std::string(hash.data());
}

std::optional<Secret> Auth::account_holder(std::string_view account, std::string_view password,
                                           std::optional<std::string_view> username) {
  std::optional<Secret> name = ValueCipher(password).decrypt_if_utf8(account);
  if (!name || name->empty() || (username && *name != *username)) return std::nullopt;
  return name;
}

bool Auth::exists() { return ResourceFile::exists(kAccountPath); }

Auth Auth::authenticate(std::string username, Secret password) {
  const ResourceFile file = ResourceFile::read(kAccountPath);
  bool verified = false;
  if (username.empty() || password.empty()) {
    // Refused, but a damaged account file still shows itself.
    if (!base64_decode(file.content)) fatal(kDecodeFailed, "invalid Base64");
  } else {
    verified = account_holder(file.content, password, username).has_value();
    // Only a verifier that does not exist at all is an older account's
    // "none": one that is there but cannot be read must not let a password
    // that merely begins like the right one in.
    if (verified && !resource_known_absent(kVerifierPath)) verified = verifier_accepts(password);
  }
  lock_in_memory(password);  // the session's key from now on
  return {std::move(username), std::move(password), verified};
}

Auth Auth::create(std::string username, Secret password) {
  ResourceFile::write(kVerifierPath, make_verifier(password));
  ResourceFile::write(kAccountPath, Secure::encrypt(username, password));
  lock_in_memory(password);
  return {std::move(username), std::move(password), true};
}

Change Auth::rekey(std::string_view username, std::string_view password) {
  Change change;
  change.stage(kVerifierPath, make_verifier(password));
  change.stage(kAccountPath, Secure::encrypt(username, password));
  return change;
}

}  // namespace moltenbox
