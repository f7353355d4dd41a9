// The record-by-record inspection: each damage named with its record and
// the offset where that record starts, the walk going on past a field that
// does not decipher, and the entries that can still be read kept in order.
#include "manager/vault_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "secure/secure.hpp"
#include "support/vault_file.hpp"

namespace moltenbox {
namespace {

const std::vector<Fields> kThree = {
    {"Mail", "bob", "pw-one"}, {"Bank", "ann", "pw-two"}, {"Shop", "cy", "pw-three"}};

// Where record n (from 1) of a file of kThree under "k" starts.
std::uint64_t record_at(const VaultFile& file, std::uint64_t n) {
  std::uint64_t at = 8;
  for (std::uint64_t r = 1; r < n; ++r) {
    for (int f = 0; f < 3; ++f) at += 8 + u64_at(file.bytes(), static_cast<std::size_t>(at));
  }
  return at;
}

TEST(VaultInspection, ASoundFileHasNoProblemAndKeepsEveryEntry) {
  const VaultFile file = VaultFile::of(kThree, "k");
  EntryList kept;
  const VaultInspection report = inspect_vault(file.bytes(), ValueCipher("k"), &kept);
  EXPECT_TRUE(report.sound());
  EXPECT_EQ(report.count, 3U);
  EXPECT_EQ(report.readable, 3U);
  EXPECT_EQ(to_fields(kept), kThree);
}

TEST(VaultInspection, EachDamageIsNamedWithItsRecordAndOffset) {
  const VaultFile base = VaultFile::of(kThree, "k");
  const std::uint64_t second = record_at(base, 2);
  const std::uint64_t third = record_at(base, 3);
  const std::uint64_t key_at = record_at(base, 4);
  const auto with_byte = [](const VaultFile& file, std::uint64_t at, char c) {
    std::string bytes = file.bytes();
    bytes.at(static_cast<std::size_t>(at)) = c;
    return bytes;
  };
  // Stored text that is strict Base64 but whose plain text is no UTF-8.
  std::vector<Fields> stored;
  for (const Fields& f : kThree) {
    stored.push_back(
        {Secure::encrypt(f[0], "k"), Secure::encrypt(f[1], "k"), Secure::encrypt(f[2], "k")});
  }
  stored[0][2] = Secure::encrypt("\xff\xfe", "k");
  const std::string not_utf8_phrase = VaultFile(stored).bytes();
  struct Case {
    const char* trace;
    std::string bytes;
    std::uint64_t record;
    std::uint64_t offset;
    std::string what;          // the start of the problem's words
    std::uint64_t readable;    // records still read whole
    std::vector<Fields> kept;  // what salvage would keep
  } const cases[] = {
      {"no count",
       std::string(5, '\0'),
       0,
       0,
       "entry count cut short: the file has 5 bytes",
       0,
       {}},
      // The second record's name: a byte of its Base64 that is no Base64.
      {"name not Base64",
       VaultFile(base).flip_byte(second + 8).bytes(),
       2,
       second,
       "name field is not",
       2,
       {kThree[0], kThree[2]}},
      {"user not Base64",
       with_byte(base, third + 16 + u64_at(base.bytes(), third), '!'),
       3,
       third,
       "user name field is not strict Base64",
       2,
       {kThree[0], kThree[1]}},
      {"phrase deciphers to no UTF-8",
       not_utf8_phrase,
       1,
       8,
       "passphrase field does not decipher to UTF-8",
       2,
       {kThree[1], kThree[2]}},
      {"cut in the third record",
       VaultFile(base).truncate(third + 10).bytes(),
       3,
       third,
       "name field cut short: its length says",
       2,
       {kThree[0], kThree[1]}},
      {"no key field", VaultFile(base).truncate(key_at).bytes(), 0, key_at, "key field cut short",
       3, kThree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EntryList kept;
    const VaultInspection report = inspect_vault(c.bytes, ValueCipher("k"), &kept);
    ASSERT_EQ(report.problems.size(), 1U);
    EXPECT_EQ(report.problems[0].record, c.record);
    EXPECT_EQ(report.problems[0].offset, c.offset);
    EXPECT_EQ(report.problems[0].what.rfind(c.what, 0), 0U) << report.problems[0].what;
    EXPECT_EQ(report.readable, c.readable);
    EXPECT_EQ(to_fields(kept), c.kept);
  }
}

// A length that runs past the end stops the walk: the records after it are
// named as lost in the same problem, and none is invented.
TEST(VaultInspection, ALengthPastTheEndNamesTheRecordsLost) {
  VaultFile file = VaultFile::of(kThree, "k");
  const std::uint64_t second = record_at(file, 2);
  file.set_u64_at(second, kMax64);
  const VaultInspection report = inspect_vault(file.bytes(), ValueCipher("k"));
  ASSERT_EQ(report.problems.size(), 1U);
  EXPECT_EQ(report.problems[0].record, 2U);
  EXPECT_NE(report.problems[0].what.find("records 2 to 3 cannot be read"), std::string::npos)
      << report.problems[0].what;
  EXPECT_EQ(report.reached, 1U);
}

}  // namespace
}  // namespace moltenbox
