#include "auth.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>

#include "fatal.hpp"
#include "resource.hpp"
#include "secure.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kVerifyFailed = "Failed to verify password";

void init_sodium() {
  if (sodium_init() < 0) fatal("Failed to initialise libsodium", "no random source");
}

// True when the verifier accepts password. Fatal stop when it is not a hash
// string libsodium understands.
bool verifier_accepts(std::string_view password) {
  init_sodium();
  const ResourceFile file = ResourceFile::read(kVerifierPath);
  const std::string& hash = file.content;
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES ||
      hash.find('\0') != std::string::npos ||
      crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                     crypto_pwhash_MEMLIMIT_INTERACTIVE) < 0) {
    fatal(kVerifyFailed, "not a valid password hash string");
  }
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace

bool Auth::exists() { return ResourceFile::exists(kAccountPath); }

Auth Auth::authenticate(std::string username, Secret password) {
  const ResourceFile file = ResourceFile::read(kAccountPath);
  bool verified = false;
  if (username.empty() || password.empty()) {
    // Refused, but a damaged account file still shows itself.
    if (!base64_decode(file.content)) fatal("(0) Decryption Failed", "invalid Base64");
  } else {
    // A wrong password may decipher the name to bytes that are not UTF-8;
    // that cannot equal the typed name, so it is a refused login too.
    const std::optional<Secret> plaintext = ValueCipher(password).decrypt_if_utf8(file.content);
    verified = plaintext && *plaintext == username;
    if (verified && ResourceFile::exists(kVerifierPath)) verified = verifier_accepts(password);
  }
  return {std::move(username), std::move(password), verified};
}

Auth Auth::create(std::string username, Secret password) {
  init_sodium();
  std::array<char, crypto_pwhash_STRBYTES> hash{};
  if (crypto_pwhash_str(hash.data(), password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    fatal("Failed to hash password", "out of memory");
  }
  ResourceFile::write(kVerifierPath, std::string(hash.data()));
  ResourceFile::write(kAccountPath, Secure::encrypt(username, password));
  return {std::move(username), std::move(password), true};
}

}  // namespace moltenbox
