/*
 * Tests registration and login against real files below a fresh working directory. A login first
 * deciphers the user name in the account file with the password and compares it with the name
 * typed; only if they match is the whole password checked against the verifier, an Argon2 hash
 * string. Wrong credentials give an Auth whose verified is false, while a file that cannot be read
 * or understood ends in a FatalError. Tests that give up root or limit memory do so in a child
 * process, because neither can simply be undone.
 */
#include "auth/auth.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "secure/secure.hpp"
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

using Names = std::vector<std::string>;

// Held as std::string because the system calls below need a terminated c_str().
const std::string kAccount(kAccountPath);
const std::string kVerifier(kVerifierPath);

// A working directory with "bob" registered under "secret-one".
class AuthTest : public ::testing::Test {
 protected:
  // Creates the account through the code under test, so the files the tests damage later start out
  // in the form registration really writes.
  void SetUp() override {
    const Auth created = Auth::create("bob", Secret("secret-one"));
    EXPECT_TRUE(created.verified);
    EXPECT_EQ(created.username, "bob");
    EXPECT_EQ(created.key, "secret-one");
  }

  // Built before SetUp() and destroyed after the test body, so the relative paths resolve inside
  // the fresh directory throughout.
  TempDir dir_;
};

TEST_F(AuthTest, CreateWritesVerifierAndAccountFile) {
  EXPECT_TRUE(Auth::exists());
  EXPECT_EQ(list_dir("res"), (Names{"auth.dat", "auth.hash"}));
  EXPECT_EQ(mode_of(kAccount), 0600u);
  EXPECT_EQ(mode_of(kVerifier), 0600u);

  // The user name XORed with the password's first bytes, in Base64, alone.
  std::string x = "bob";
  // "bob" with "sec" gives the bytes 0x11, 0x0A and 0x01, which in Base64 is "EQoB".
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(x[i] ^ "secret-one"[i]);
  const std::string account = slurp(kAccount);
  EXPECT_EQ(account, base64_encode(x));
  const auto bytes = base64_decode(account);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 3u);

  const std::string hash = slurp(kVerifier);
  // Found at position 0 means that the string starts with it.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_EQ(hash.find('\n'), std::string::npos);
}

TEST_F(AuthTest, LoginVerifiesOnlyTheRegisteredCredentials) {
  struct Case {
    const char* user;
    const char* password;
    bool verified;
  } const cases[] = {
      {"bob", "secret-one", true},
      {"alice", "secret-one", false},  // another user name
      {"bob", "secret-two", false},    // wrong tail: only the verifier sees it
      {"bob", "secXXXXXX", false},     // covers the user name's bytes only
      {"bob", "sec", false},
      {"Bob", "secret-one", false},  // lower-casing is the screen's job
      {"bob ", "secret-one", false},
      {"", "secret-one", false},
      {"bob", "", false},
      {"", "", false},
  };
  // Kept to compare with the files after the logins.
  const std::string account = slurp(kAccount);
  const std::string hash = slurp(kVerifier);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    const Auth a = Auth::authenticate(c.user, Secret(c.password));
    EXPECT_EQ(a.verified, c.verified);
    // Name and password come back as typed even when refused, so a caller must look at verified
    // before using either.
    EXPECT_EQ(a.username, c.user);
    EXPECT_EQ(a.key, c.password);
  }
  // Logging in changes neither file.
  EXPECT_EQ(slurp(kAccount), account);
  EXPECT_EQ(slurp(kVerifier), hash);
  EXPECT_EQ(list_dir("res"), (Names{"auth.dat", "auth.hash"}));
}

TEST_F(AuthTest, WithoutVerifierTheAccountFileAloneDecides) {
  ASSERT_EQ(::unlink(kVerifier.c_str()), 0);
  EXPECT_TRUE(Auth::authenticate("bob", Secret("secret-one")).verified);
  // The name has three bytes, so only the first three of the password take part in deciphering it,
  // and a wrong tail goes unnoticed without the verifier.
  EXPECT_TRUE(Auth::authenticate("bob", Secret("secXXXXXX")).verified);
  EXPECT_FALSE(Auth::authenticate("alice", Secret("secret-one")).verified);
  EXPECT_FALSE(Auth::authenticate("bob", Secret("")).verified);
  // A login never writes a verifier.
  EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
}

TEST_F(AuthTest, DamagedAccountFileStopsEvenForEmptyCredentials) {
  // One newline after the Base64 text already counts as damage: the decoder takes nothing beyond
  // the text itself.
  put_file(kAccount, slurp(kAccount) + "\n");
  struct Case {
    const char* user;
    const char* password;
  } const cases[] = {{"bob", "secret-one"}, {"", "secret-one"}, {"bob", ""}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    // The account file is decoded before empty credentials are turned away, so damage is reported
    // whatever was typed.
    expect_fatal([&] { (void)Auth::authenticate(c.user, Secret(c.password)); },
                 "(0) Decryption Failed");
  }
  put_file(kAccount, "not base64!");
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "(0) Decryption Failed");
}

// The steps build on each other: a verifier that is no hash string, then a directory in its place,
// and last no account file either.
TEST_F(AuthTest, UnusableVerifierOrAccountFile) {
  put_file(kVerifier, "not a hash string");
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "Failed to verify password");

  ASSERT_EQ(::unlink(kVerifier.c_str()), 0);
  ASSERT_EQ(::mkdir(kVerifier.c_str(), 0700), 0);
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "Failed to read file.", "not a regular file");

  ASSERT_EQ(::unlink(kAccount.c_str()), 0);
  // The directory in the verifier's place is still there, so exists() needs the account file. The
  // stop that follows names ENOENT and not the directory, because the account file is read first.
  EXPECT_FALSE(Auth::exists());
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "Failed to read file.", std::strerror(ENOENT));
}

// A verifier that is there but cannot be read is no "missing verifier": the
// password that only begins like the right one must not get in.
TEST_F(AuthTest, VerifierThereButUnreadableStops) {
  struct Case {
    const char* what;
    // Puts the unusable thing where the verifier was; the old one must be gone by then, or symlink
    // and mkdir would fail.
    void (*make)();
    const char* cause;
  } const cases[] = {
      {"dangling link", [] { ASSERT_EQ(::symlink("away/auth.hash", kVerifier.c_str()), 0); },
       std::strerror(ENOENT)},
      {"link to itself", [] { ASSERT_EQ(::symlink("auth.hash", kVerifier.c_str()), 0); },
       std::strerror(ELOOP)},
      {"directory", [] { ASSERT_EQ(::mkdir(kVerifier.c_str(), 0700), 0); }, "not a regular file"},
  };
  const std::string hash = slurp(kVerifier);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // unlink removes a file or the link itself but no directory, so rmdir takes over for a
    // directory.
    ASSERT_EQ(::unlink(kVerifier.c_str()) == 0 || ::rmdir(kVerifier.c_str()) == 0, true);
    c.make();
    // Both passwords decipher the name correctly and so reach the verifier. If the verifier
    // counted as missing, the second would log in.
    for (const char* password : {"secret-one", "secXXXXXX"}) {
      expect_fatal([&] { (void)Auth::authenticate("bob", Secret(password)); },
                   "Failed to read file.", c.cause);
    }
    // A wrong account check never gets as far as the verifier.
    EXPECT_FALSE(Auth::authenticate("bob", Secret("other")).verified);
  }
}

TEST_F(AuthTest, VerifierUnreadableToTheUserStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to run as another user";
  // Everything becomes nobody's but the verifier, which stays root's 0600.
  constexpr uid_t kNobody = 65534;
  // The child needs to enter the directories and read the account file as the other user, so that
  // the verifier is the only thing it cannot open.
  for (const std::string& path : {std::string("."), std::string("res"), kAccount}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
  const int status = in_child([] {
    // The groups must go before the user: after setuid the process no longer has the right to
    // change them. Status 92 stands for a failed setup, apart from the results 0 to 3.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      return 92;
    }
    try {
      // The password fits the name but not the hash, so 1 would mean that the unreadable verifier
      // was passed over.
      return Auth::authenticate("bob", Secret("secXXXXXX")).verified ? 1 : 2;
    } catch (const FatalError& e) {
      return std::string(e.what()) == std::string("Failed to read file.: ") + std::strerror(EACCES)
                 ? 0
                 : 3;
    }
  });
  EXPECT_EQ(status, 0) << "1: logged in, 2: refused, 3: another stop";
}

// The string registration wrote, with the parameter text between "$m=" and
// the salt replaced.
std::string with_params(const std::string& hash, const std::string& params) {
  // Replaces everything from "m=" up to the next "$", so salt and hash stay as they were: with
  // "m=7,t=2,p=1" only the text "m=65536,t=2,p=1" changes.
  const std::size_t from = hash.find("m=");
  const std::size_t to = hash.find('$', from);
  return hash.substr(0, from) + params + hash.substr(to);
}

TEST_F(AuthTest, VerifierMustBeAHashStringOfTheFormWritten) {
  const std::string hash = slurp(kVerifier);
  // Pins the prefix to 31 characters, which the offsets below rely on. The salt is 16 bytes, 22
  // characters in unpadded Base64, so the tail starts at 31 + 22 = 53 with the "$" before the
  // hash.
  ASSERT_EQ(hash.substr(0, 31), "$argon2id$v=19$m=65536,t=2,p=1$");
  const std::string salt = hash.substr(31, 22);
  const std::string tail = hash.substr(53);
  // "m=065536" is the same number with a leading zero and still refused, so the text must match
  // the written form and not just its value. "m=99999999999" does not fit 32 bits and counts as
  // malformed, not as too costly.
  const std::string cases[] = {
      "",
      "not a hash string",
      hash + "\n",
      hash.substr(0, hash.size() - 1) + "!",
      "$argon2d$v=19$m=65536,t=2,p=1$" + salt + tail,
      "$argon2id$v=16$m=65536,t=2,p=1$" + salt + tail,
      "$argon2id$m=65536,t=2,p=1$" + salt + tail,
      with_params(hash, "m=65536,t=2,p=2"),
      with_params(hash, "m=065536,t=2,p=1"),
      with_params(hash, "m=65536,t=2"),
      with_params(hash, "m=65536,t=0,p=1"),  // below libsodium's minimum
      with_params(hash, "m=7,t=2,p=1"),
      with_params(hash, "m=99999999999,t=2,p=1"),
      "$argon2id$v=19$m=65536,t=2,p=1$" + salt.substr(0, 11) + tail,  // 8-byte salt
      "$argon2id$v=19$m=65536,t=2,p=1$" + salt + "=" + tail,
      "$argon2id$v=19$m=65536,t=2,p=1$" + salt + "$AAAA",  // hash too short
      hash.substr(0, 53),
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    put_file(kVerifier, bad);
    // The password is the right one, so the account check passes and the stop can come only from
    // the verifier.
    expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
                 "Failed to verify password", "not a valid password hash string");
  }
}

// Registration writes 64 MiB and 2 passes; a verifier may cost four times
// either, and beyond that it is refused before anything is computed.
TEST_F(AuthTest, VerifierCostBeyondTheLimitsIsRefused) {
  const std::string hash = slurp(kVerifier);
  // Memory is counted in KiB: four times 65536 is 262144, and four times 2 passes is 8. The values
  // 262145 and 9 are each one past a limit while the other parameter stays in range.
  for (const char* params : {"m=4194304,t=2,p=1", "m=262145,t=2,p=1", "m=65536,t=9,p=1",
                             "m=65536,t=1000,p=1", "m=4294967295,t=4294967295,p=1"}) {
    SCOPED_TRACE(params);
    put_file(kVerifier, with_params(hash, params));
    expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
                 "Failed to verify password");
  }
  put_file(kVerifier, with_params(hash, "m=4194304,t=1000,p=1"));
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "Failed to verify password",
               "hash cost too high (m=4194304, t=1000; at most m=262144, t=8)");

  // Within the limits, hashes made with other costs and by the older
  // algorithm are checked as libsodium checks them.
  struct Case {
    int alg;
    unsigned long long passes;
    // In bytes, unlike the KiB in the hash string: 256 << 20 is written as m=262144, exactly the
    // limit, just as 8 passes is the limit for t.
    std::size_t memory;
  } const cases[] = {
      {crypto_pwhash_ALG_ARGON2ID13, 8, std::size_t{64} << 20},
      {crypto_pwhash_ALG_ARGON2ID13, 1, std::size_t{256} << 20},
      {crypto_pwhash_ALG_ARGON2I13, 4, std::size_t{32} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alg) + " t=" + std::to_string(c.passes));
    std::array<char, crypto_pwhash_STRBYTES> made{};
    // 10 is the length of "secret-one" without its terminator.
    ASSERT_EQ(crypto_pwhash_str_alg(made.data(), "secret-one", 10, c.passes, c.memory, c.alg), 0);
    // Converting from a char pointer stops at the first zero byte, so the unused rest of the array
    // does not reach the file.
    put_file(kVerifier, made.data());
    EXPECT_TRUE(Auth::authenticate("bob", Secret("secret-one")).verified);
    // Only the last byte differs, so the account check passes and the hash alone refuses it.
    EXPECT_FALSE(Auth::authenticate("bob", Secret("secret-onf")).verified);
  }
}

// A verifier that cannot be computed is a stop, not "Invalid Credentials".
TEST_F(AuthTest, VerifierThatCannotBeComputedStops) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "skipped: an address-space limit means nothing under AddressSanitizer";
  }
  // The limit covers the whole process and could make later tests fail, so it is set in the child.
  const int status = in_child([] {
    // What the process maps now and 16 MiB more: the 64 MiB the hash needs
    // cannot be had.
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    // The first number in statm is the size of the address space in pages. With 50,000 pages of
    // 4096 bytes the limit becomes 204,800,000 + 16,777,216 = 221,577,216 bytes.
    statm >> pages;
    const auto limit = static_cast<rlim_t>(
        pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (16u << 20));
    const rlimit as{limit, limit};
    // A count of 0 means statm could not be read, and a limit worked out from it would be
    // meaningless.
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) return 92;
    try {
      return Auth::authenticate("bob", Secret("secret-one")).verified ? 1 : 2;
    } catch (const FatalError& e) {
      // The cause must be the lack of memory; any other text gives 3, so a different failure does
      // not pass for this one.
      return std::string(e.what()) == "Failed to verify password: out of memory" ? 0 : 3;
    }
  });
  EXPECT_EQ(status, 0) << "1: logged in, 2: refused as a mismatch, 3: another stop";
}

// The account check alone, on bytes: no file is read.
TEST(AccountHolder, NamesTheHolderOrRefuses) {
  // The same text registration puts in the account file. The "€" used below starts with 0xE2, and
  // the account's first byte is 0x11, which gives 0xF3, the lead byte of a four-byte character.
  const std::string account = Secure::encrypt("bob", "secret-one");
  // "€" deciphers the name's first byte to a lead of four bytes that the
  // three-byte name cannot complete.
  ASSERT_FALSE(ValueCipher("\u20acuro").decrypt_if_utf8(account).has_value());
  struct Case {
    std::string account;
    const char* password;
    // Without a value the name found is returned as it is; with one it must match exactly, upper
    // and lower case included.
    std::optional<std::string_view> username;
    // Empty when the holder is refused. An account with an empty name has no holder, even if the
    // name asked for is empty too.
    std::optional<std::string> holder;
  } const cases[] = {
      {account, "secret-one", std::nullopt, "bob"},
      {account, "secret-one", "bob", "bob"},
      {account, "secXXXXXX", "bob", "bob"},  // covers the name's bytes only
      {account, "secret-one", "alice", std::nullopt},
      {account, "secret-one", "Bob", std::nullopt},
      {account, "public", "bob", std::nullopt},
      {account, "\u20acuro", std::nullopt, std::nullopt},  // not UTF-8
      {account, "\u20acuro", "bob", std::nullopt},
      {Secure::encrypt("", "secret-one"), "secret-one", std::nullopt, std::nullopt},
      {Secure::encrypt("", "secret-one"), "secret-one", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " / " + std::string(c.username.value_or("(any)")));
    const std::optional<Secret> holder = Auth::account_holder(c.account, c.password, c.username);
    EXPECT_EQ(holder, c.holder);
  }
  // A wrong password without a name to compare names someone else.
  const std::optional<Secret> other = Auth::account_holder(account, "public");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, "bob");
  expect_fatal([] { (void)Auth::account_holder("not base64!", "secret-one"); },
               "(0) Decryption Failed");
}

TEST(AuthCreate, WithoutResFailsAndWritesNothing) {
  const TempDir dir(TempDir::Res::none);
  EXPECT_FALSE(Auth::exists());
  expect_fatal([] { (void)Auth::create("bob", Secret("secret-one")); }, "Failed writing to file",
               std::strerror(ENOENT));
  // Neither res itself nor a half-written file is left behind after the failure.
  EXPECT_EQ(list_dir("."), Names{});
}

}  // namespace
}  // namespace moltenbox
