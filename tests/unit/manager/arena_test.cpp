// The arena that holds the entries' bytes: growing keeps them, shrinking
// wipes what it drops, and its pages are locked and kept out of core dumps
// within the lock budget.
#include "manager/arena.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "manager/entries.hpp"
#include "support/locked_memory.hpp"

namespace moltenbox {
namespace {

TEST(Arena, GrowingKeepsTheBytes) {
  Arena a;
  EXPECT_EQ(a.size(), 0u);
  std::string expected;
  // Past a few huge pages, so that growing moves the mapping several times.
  for (int i = 0; i < 100000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    std::memcpy(a.extend(piece.size()), piece.data(), piece.size());
    expected += piece;
  }
  ASSERT_EQ(a.size(), expected.size());
  EXPECT_EQ(std::string_view(a.data(), a.size()), expected);
  a.shrink_to(3);
  EXPECT_EQ(std::string_view(a.data(), a.size()), "0,1");
  Arena b = std::move(a);
  EXPECT_EQ(std::string_view(b.data(), b.size()), "0,1");
  EXPECT_EQ(a.size(), 0u);
}

// Bytes dropped from the end (an entry taken back after its save ran out of
// memory) are wiped at once, not left in the mapping behind size().
TEST(Arena, ShrinkingWipesWhatItDrops) {
  Arena a;
  const std::string secret(10000, 'Q');
  std::memcpy(a.extend(secret.size()), secret.data(), secret.size());
  a.shrink_to(100);
  ASSERT_EQ(a.size(), 100u);
  ASSERT_GE(a.capacity(), secret.size());
  const std::string_view dropped(a.data() + 100, secret.size() - 100);
  EXPECT_EQ(dropped.find_first_not_of('\0'), std::string_view::npos);
  EXPECT_EQ(std::string_view(a.data(), 100), secret.substr(0, 100));

  EntryList list;
  list.push_back("kept", "k", "kept-phrase");
  list.push_back("Mail", "bob", "Popped-Phrase-Q7");
  const char* const popped = list[1].name.data();
  list.pop_back();
  EXPECT_EQ(std::string_view(popped, 4 + 3 + 16).find_first_not_of('\0'), std::string_view::npos);
  EXPECT_EQ(list[0].phrase, "kept-phrase");
}

// The entries lie in memory that is locked and left out of core dumps; where
// fields end gives nothing away and takes nothing from the budget.
TEST(Arena, SecretsAreLockedAndNotDumped) {
  EntryList list;
  list.push_back("Mail", "bob", "phrase");
  const Mapping m = mapping_at(list[0].phrase.data());
  ASSERT_NE(m.start, m.end);
  EXPECT_TRUE(m.locked()) << m.flags;
  EXPECT_TRUE(m.not_dumped()) << m.flags;

  Arena plain(Arena::Secrets::no);
  std::memcpy(plain.extend(8), "12345678", 8);
  EXPECT_EQ(plain.locked(), 0u);
  EXPECT_FALSE(mapping_at(plain.data()).locked());
}

// With a small budget, an arena far larger still grows and keeps every
// byte; only its first pages are locked, and the budget comes back when it
// goes.
TEST(Arena, LargerThanTheBudgetStillGrows) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &saved), 0);
  constexpr rlim_t kBudget = 256 << 10;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kBudget) {
    GTEST_SKIP() << "skipped: RLIMIT_MEMLOCK allows less than 256 KiB";
  }
  const rlimit small{kBudget, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &small), 0);
  {
    Arena a;
    std::memcpy(a.extend(1000), std::string(1000, 'a').data(), 1000);
    EXPECT_EQ(a.locked(), a.capacity()) << "a small arena is locked whole";
    std::string expected(1000, 'a');
    for (int i = 0; i < 5000; ++i) {
      const std::string piece(1000, static_cast<char>('b' + i % 20));
      std::memcpy(a.extend(piece.size()), piece.data(), piece.size());
      expected += piece;
    }
    EXPECT_EQ(std::string_view(a.data(), a.size()), expected);
    // A quarter of the budget is kept for small buffers.
    EXPECT_GT(a.locked(), 0u);
    EXPECT_LE(a.locked(), kBudget * 3 / 4);
    EXPECT_TRUE(mapping_at(a.data()).locked());
    EXPECT_FALSE(mapping_at(a.data() + a.capacity() - 1).locked());
    EXPECT_TRUE(mapping_at(a.data() + a.capacity() - 1).not_dumped());
  }
  Arena again;
  static_cast<void>(again.extend(100));
  EXPECT_GT(again.locked(), 0u) << "the budget did not come back";
  ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &saved), 0);
}

}  // namespace
}  // namespace moltenbox
