/*
 * Checks that an EntryList gives back each name, user and phrase unchanged, whether push_back adds
 * a whole entry or append_field builds one field by field.
 */
#include "manager/entries.hpp"

#include <gtest/gtest.h>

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
  // Three empty fields still count as an entry: the size below must be 3.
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
  // The new entry takes index 2 again, so nothing of the popped 5000-byte phrase may show in its
  // fields.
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
    // Each call asks for 12 bytes but keeps the 2, 0 and 4 returned; the three calls fill name,
    // user and phrase in turn.
    list.append_field(12, [&](char* out) {
      std::memcpy(out, f.data(), f.size());
      return f.size();
    });
  }
  // The first entry is complete, so this field would have begun a second.
  EXPECT_THROW(list.append_field(4, [](char*) -> std::size_t { throw std::runtime_error("x"); }),
               std::runtime_error);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "ab");
  EXPECT_EQ(list[0].user, "");
  EXPECT_EQ(list[0].phrase, "cdef");
}

}  // namespace
}  // namespace moltenbox
