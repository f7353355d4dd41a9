// The master account.
//
// "res/auth.dat" holds the value-cipher text of the master user name under
// the master password, and nothing else: no line end, header or checksum.
// Because that check covers only as many password bytes as the user name has,
// registration also writes "res/auth.hash", the Argon2id string of the whole
// password (libsodium's crypto_pwhash_str, interactive limits). A login must
// pass both unless the verifier does not exist at all; an account without
// one (never written, or removed by hand) is judged by the account file
// alone, and gets one at its next change of password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "resource/transaction.hpp"

namespace moltenbox {

inline constexpr std::string_view kAccountPath = "res/auth.dat";
inline constexpr std::string_view kVerifierPath = "res/auth.hash";

struct Auth {
  std::string username;
  Secret key;
  bool verified = false;

  // True when the account file exists.
  [[nodiscard]] static bool exists();

  // The profile for a login. verified is true only when the account file
  // deciphers under password to username, both are non-empty and, unless the
  // verifier does not exist at all, it accepts password; a decipher that is
  // not UTF-8 is a mismatch like any other. Fatal stops: "Failed to read
  // file." (account file unreadable, or a verifier that is there but cannot
  // be read: a dangling link, a directory, no permission), "(0) Decryption
  // Failed" (account file not strict Base64), "Failed to verify password" (a
  // verifier that is not a hash string of the form registration writes, one
  // whose cost is beyond four times the interactive limits, or one that
  // cannot be computed for want of memory).
  [[nodiscard]] static Auth authenticate(std::string username, Secret password);

  // The account check: the user name that account, an account file's
  // content, holds under password, when it is a name (UTF-8, not empty) and,
  // when username is given, exactly username; nothing otherwise. A wrong
  // password deciphers to other bytes, which may not be UTF-8: that is a
  // refusal too. Fatal stop "(0) Decryption Failed" when account is not
  // strict Base64, and the cipher's when password is empty and account is
  // not.
  [[nodiscard]] static std::optional<Secret> account_holder(
      std::string_view account, std::string_view password,
      std::optional<std::string_view> username = std::nullopt);

  // True when hash_string, a verifier's content, accepts password. The
  // fatal stops of authenticate's verifier check.
  [[nodiscard]] static bool verifier_matches(std::string_view hash_string,
                                             std::string_view password);

  // A new verifier of password, as registration writes it. Fatal stop
  // "Failed to hash password" when it cannot be computed.
  [[nodiscard]] static std::string make_verifier(std::string_view password);

  // Writes the verifier, then the account file; the profile is verified.
  // Fatal stop "Failed writing to file" when either cannot be written.
  [[nodiscard]] static Auth create(std::string username, Secret password);

  // The change that puts the account under password for username: a new
  // verifier and account file staged beside the old ones, nothing
  // committed. The fatal stops of make_verifier and Change::stage.
  [[nodiscard]] static Change rekey(std::string_view username, std::string_view password);
};

}  // namespace moltenbox
