#include "manager/entries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {
namespace {

TEST(EntryList, AppendsPopsAndKeepsEveryFieldApart) {
  EntryList list;
  EXPECT_TRUE(list.empty());
  list.push_back("Mail", "bob", "secret");
  list.push_back("", "", "");
  list.push_back("Z\xC3\xA9", "u", std::string(5000, 'x'));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Mail");
  EXPECT_EQ(list[0].user, "bob");
  EXPECT_EQ(list[0].phrase, "secret");
  EXPECT_EQ(list[1].name, "");
  EXPECT_EQ(list[1].phrase, "");
  EXPECT_EQ(list[2].name, "Z\xC3\xA9");
  EXPECT_EQ(list[2].phrase, std::string(5000, 'x'));

  std::vector<std::string> names;
  for (const EntryList::Entry e : list) names.emplace_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mail", "", "Z\xC3\xA9"}));

  list.pop_back();
  ASSERT_EQ(list.size(), 2u);
  list.push_back("next", "n", "p");
  EXPECT_EQ(list[2].name, "next");
  EXPECT_EQ(list[2].phrase, "p");
  EXPECT_EQ(list[0].phrase, "secret");
}

// A field may come out shorter than the room asked for, as a deciphered
// field does; a fill that throws appends nothing.
TEST(EntryList, AppendFieldTakesWhatFillWrote) {
  EntryList list;
  list.reserve(1, 12);
  for (const std::string_view f : {"ab", "", "cdef"}) {
    list.append_field(12, [&](char* out) {
      std::memcpy(out, f.data(), f.size());
      return f.size();
    });
  }
  EXPECT_THROW(list.append_field(4, [](char*) -> std::size_t { throw std::runtime_error("x"); }),
               std::runtime_error);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "ab");
  EXPECT_EQ(list[0].user, "");
  EXPECT_EQ(list[0].phrase, "cdef");
}

// Named for the import it serves; the de-duplication is the vault's own.
TEST(TransferSkipKnown, EqualInAllThreeFieldsIsSkippedOnce) {
  EntryList vault;
  vault.push_back("Mail", "bob", "secret");
  vault.push_back("ab", "c", "d");
  EntryList imported;
  imported.push_back("Mail", "bob", "secret");   // 0: in the vault
  imported.push_back("Mail", "bob", "Secret");   // 1: differs in case
  imported.push_back("a", "bc", "d");            // 2: the same bytes, other fields
  imported.push_back("Mail", "bob", "secret");   // 3: in the vault again
  imported.push_back("New", "", "");             // 4
  imported.push_back("New", "", "");             // 5: equal to 4, added before it
  imported.push_back("Mail ", "bob", "secret");  // 6: a space more
  imported.push_back("New", "", "");             // 7: equal to 4 again
  const KnownSkip k = skip_known(vault, imported);
  EXPECT_EQ(k.fresh, (std::vector<std::size_t>{1, 2, 4, 6}));
  EXPECT_EQ(k.in_vault, 2u);  // 0 and 3, though 3 repeats 0 too
  EXPECT_EQ(k.repeated, 2u);  // 5 and 7

  const KnownSkip none = skip_known(EntryList(), EntryList());
  EXPECT_TRUE(none.fresh.empty());
  EXPECT_EQ(none.skipped(), 0u);
}

// The hash only finds the candidates; equal means equal in all three
// fields, which only entries whose hashes collide can show. With one hash
// for every entry, an entry that differs from one in the vault in its
// passphrase alone (a new passphrase for the same account) is still added.
TEST(TransferSkipKnown, EntriesWhoseHashesCollideAreComparedWhole) {
  EntryList vault;
  vault.push_back("Mail", "bob", "old phrase");
  EntryList imported;
  imported.push_back("Mail", "bob", "new phrase");    // 0: the passphrase alone differs
  imported.push_back("Mail", "bobby", "old phrase");  // 1: the user name alone
  imported.push_back("Mail2", "bob", "old phrase");   // 2: the name alone
  imported.push_back("Mail", "bob", "old phrase");    // 3: in the vault
  imported.push_back("Mail", "bob", "new phrase");    // 4: repeats 0
  for (const EntryHash hash : {+[](const EntryList::Entry&) noexcept -> std::uint64_t { return 0; },
                               +[](const EntryList::Entry& e) noexcept -> std::uint64_t {
                                 return e.name.size();  // collides in part
                               }}) {
    const KnownSkip k = skip_known(vault, imported, hash);
    EXPECT_EQ(k.fresh, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(k.in_vault, 1u);
    EXPECT_EQ(k.repeated, 1u);
  }
}

}  // namespace
}  // namespace moltenbox
