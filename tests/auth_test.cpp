/*
 * Checks that registering writes an account file and a password verifier under res, and how a
 * later login judges credentials against the two. The fixture registers one user in a fresh
 * directory before each of its tests, which then log in against those files as written, damaged,
 * replaced or removed. Refused credentials come back as an unverified result, while unusable files
 * are expected to end in a fatal stop. The last test does without the fixture, since it needs a
 * directory where nothing can be registered.
 */
#include "auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "secure.hpp"
#include "temp_dir.hpp"

namespace moltenbox {
namespace {

using Names = std::vector<std::string>;

const std::string kAccount(kAccountPath);
const std::string kVerifier(kVerifierPath);

// A working directory with "bob" registered under "secret-one".
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Auth created = Auth::create("bob", Secret("secret-one"));
    EXPECT_TRUE(created.verified);
    EXPECT_EQ(created.username, "bob");
    EXPECT_EQ(created.key, "secret-one");
  }

  // Constructed before SetUp runs, so the registration there already finds its res directory.
  TempDir dir_;
};

TEST_F(AuthTest, CreateWritesVerifierAndAccountFile) {
  EXPECT_TRUE(Auth::exists());
  EXPECT_EQ(list_dir("res"), (Names{"auth.dat", "auth.hash"}));
  EXPECT_EQ(mode_of(kAccount), 0600u);
  EXPECT_EQ(mode_of(kVerifier), 0600u);

  // The user name XORed with the password's first bytes, in Base64, alone.
  std::string x = "bob";
  // 'b'^'s', 'o'^'e' and 'b'^'c' give the bytes 11 0a 01 in hex, which Base64 writes as "EQoB",
  // without padding.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(x[i] ^ "secret-one"[i]);
  const std::string account = slurp(kAccount);
  EXPECT_EQ(account, base64_encode(x));
  const auto bytes = base64_decode(account);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 3u);

  const std::string hash = slurp(kVerifier);
  // rfind with position 0 can match only at the start, so this is a prefix test.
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
  const std::string account = slurp(kAccount);
  const std::string hash = slurp(kVerifier);
  // The result carries the given user name and password back even when they are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    const Auth a = Auth::authenticate(c.user, Secret(c.password));
    EXPECT_EQ(a.verified, c.verified);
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
  EXPECT_TRUE(Auth::authenticate("bob", Secret("secXXXXXX")).verified);
  EXPECT_FALSE(Auth::authenticate("alice", Secret("secret-one")).verified);
  // The cipher stops fatally on an empty key with bytes to decipher, yet a login with an empty
  // password must end as a plain refusal.
  EXPECT_FALSE(Auth::authenticate("bob", Secret("")).verified);
  // A login never writes a verifier.
  EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
}

TEST_F(AuthTest, DamagedAccountFileStopsEvenForEmptyCredentials) {
  // One added line feed makes the text five characters long, which strict Base64 does not accept.
  put_file(kAccount, slurp(kAccount) + "\n");
  struct Case {
    const char* user;
    const char* password;
  } const cases[] = {{"bob", "secret-one"}, {"", "secret-one"}, {"bob", ""}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    expect_fatal([&] { (void)Auth::authenticate(c.user, Secret(c.password)); },
                 "(0) Decryption Failed");
  }
  put_file(kAccount, "not base64!");
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "(0) Decryption Failed");
}

// The steps build on each other. The credentials are right throughout, so the first two logins get
// past the account file and fail at the verifier.
TEST_F(AuthTest, UnusableVerifierOrAccountFile) {
  put_file(kVerifier, "not a hash string");
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "Failed to verify password");

  ASSERT_EQ(::unlink(kVerifier.c_str()), 0);
  // mkdir fails on a path that exists, hence the unlink before it.
  ASSERT_EQ(::mkdir(kVerifier.c_str(), 0700), 0);
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "Failed to read file.", "not a regular file");

  ASSERT_EQ(::unlink(kAccount.c_str()), 0);
  EXPECT_FALSE(Auth::exists());
  // The verifier path is still a directory here, so getting ENOENT instead of "not a regular file"
  // shows that the account file is read first.
  expect_fatal([] { (void)Auth::authenticate("bob", Secret("secret-one")); },
               "Failed to read file.", std::strerror(ENOENT));
}

TEST(AuthCreate, WithoutResFailsAndWritesNothing) {
  const TempDir dir(/*with_res=*/false);
  EXPECT_FALSE(Auth::exists());
  expect_fatal([] { (void)Auth::create("bob", Secret("secret-one")); }, "Failed writing to file",
               std::strerror(ENOENT));
  // Also shows that create does not make the res directory itself.
  EXPECT_EQ(list_dir("."), Names{});
}

}  // namespace
}  // namespace moltenbox
