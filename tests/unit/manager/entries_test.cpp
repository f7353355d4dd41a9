#include "manager/entries.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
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

// Named for the import it serves; the de-duplication is the vault's own.
using Triple = std::array<std::string, 3>;

std::vector<Triple> all_of(const EntryList& list) {
  std::vector<Triple> out;
  for (const EntryList::Entry e : list) {
    out.push_back({std::string(e.name), std::string(e.user), std::string(e.phrase)});
  }
  return out;
}

using Runs = std::vector<std::array<std::size_t, 3>>;  // first, count, record

Runs runs_of(const EntryList& list) {
  Runs out;
  for (const EntryList::StoredRun& r : list.stored_runs())
    out.push_back({r.first, r.count, r.record});
  return out;
}

// An entry is changed, removed or put in where it lies: the others keep
// their fields and order, whatever the new fields' length, and the stored
// runs part around the entry that is no longer as read.
TEST(EntryList, ChangesInPlaceKeepTheOthersAndPartTheStoredRuns) {
  const std::vector<Triple> start = {
      {"a", "ua", "pa"}, {"bb", "ub", "pb"}, {"c", "", "pc"}, {"d", "ud", ""}, {"e", "ue", "pe"}};
  const std::string longer(3000, 'L');  // grows the arena past its room
  struct Case {
    const char* trace;
    char op;  // r replace, e erase, i insert
    std::size_t at;
    Triple fields;
    Runs runs;
  } const cases[] = {
      {"replace first, longer", 'r', 0, {longer, "x", "y"}, {{1, 4, 1}}},
      {"replace middle, shorter", 'r', 2, {"", "", ""}, {{0, 2, 0}, {3, 2, 3}}},
      {"replace last, same length", 'r', 4, {"E", "UE", "PE"}, {{0, 4, 0}}},
      {"erase first", 'e', 0, {}, {{0, 4, 1}}},
      {"erase middle", 'e', 2, {}, {{0, 2, 0}, {2, 2, 3}}},
      {"erase last", 'e', 4, {}, {{0, 4, 0}}},
      {"insert first", 'i', 0, {"n", "un", longer}, {{1, 5, 0}}},
      {"insert middle", 'i', 2, {"n", "", ""}, {{0, 2, 0}, {3, 3, 2}}},
      {"insert at the end", 'i', 5, {"n", "un", "pn"}, {{0, 5, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EntryList list;
    for (const Triple& t : start) list.push_back(t[0], t[1], t[2]);
    list.note_stored(0);
    std::vector<Triple> want = start;
    if (c.op == 'r') {
      list.replace(c.at, c.fields[0], c.fields[1], c.fields[2]);
      want[c.at] = c.fields;
    } else if (c.op == 'e') {
      list.erase(c.at);
      want.erase(want.begin() + static_cast<std::ptrdiff_t>(c.at));
    } else {
      list.insert(c.at, c.fields[0], c.fields[1], c.fields[2]);
      want.insert(want.begin() + static_cast<std::ptrdiff_t>(c.at), c.fields);
    }
    EXPECT_EQ(all_of(list), want);
    EXPECT_EQ(runs_of(list), c.runs);
  }
}

// Fields given as views into the list itself (an entry copied over another)
// are read before anything under them moves.
TEST(EntryList, ChangesFromViewsIntoTheListItself) {
  EntryList list;
  list.push_back("first", "u1", std::string(100, 'p'));
  list.push_back("second", "u2", "q");
  list.push_back("third", "u3", "r");
  const EntryList::Entry last = list[2];
  list.replace(0, last.name, last.user, last.phrase);
  const EntryList::Entry first = list[0];
  list.insert(3, first.phrase, first.name, std::string(5000, 'z'));
  const EntryList::Entry again = list[3];
  list.replace(1, again.user, again.phrase, again.name);
  EXPECT_EQ(all_of(list), (std::vector<Triple>{{"third", "u3", "r"},
                                               {"third", std::string(5000, 'z'), "r"},
                                               {"third", "u3", "r"},
                                               {"r", "third", std::string(5000, 'z')}}));
}

// A list noted as stored loses from its runs every entry changed, removed
// or popped, and the runs stay in order of entry and of record through a
// long random sequence of changes (checked against a model of which record
// each entry is).
TEST(EntryList, StoredRunsFollowRandomChanges) {
  std::uint32_t seed = 12345;
  const auto draw = [&seed](std::size_t n) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::size_t>(seed >> 8) % n;
  };
  EntryList list;
  std::vector<long> model;  // the stored record of each entry, or -1
  for (long r = 0; r < 40; ++r) {
    list.push_back("n" + std::to_string(r), "u", "p");
    model.push_back(r);
  }
  list.note_stored(0);
  for (int step = 0; step < 400; ++step) {
    const std::size_t op = draw(5);
    if (op == 0 && !model.empty()) {
      const std::size_t i = draw(model.size());
      list.replace(i, "x", "y", "z");
      model[i] = -1;
    } else if (op == 1 && !model.empty()) {
      const std::size_t i = draw(model.size());
      list.erase(i);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (op == 2) {
      const std::size_t i = draw(model.size() + 1);
      list.insert(i, "new", "", "");
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(i), -1);
    } else if (op == 3) {
      list.push_back("end", "", "");
      model.push_back(-1);
    } else if (!model.empty()) {
      list.pop_back();
      model.pop_back();
    }
    std::vector<long> seen(model.size(), -1);
    std::size_t last_entry = 0, last_record = 0;
    for (const EntryList::StoredRun& r : list.stored_runs()) {
      ASSERT_GT(r.count, 0u);
      ASSERT_GE(r.first, last_entry);
      ASSERT_GE(r.record, last_record);
      ASSERT_LE(r.first + r.count, model.size());
      for (std::size_t k = 0; k < r.count; ++k) seen[r.first + k] = static_cast<long>(r.record + k);
      last_entry = r.first + r.count;
      last_record = r.record + r.count;
    }
    // Every entry still as read is in a run (none is lost to a needless
    // split), and every run holds only such entries, as the records they are.
    ASSERT_EQ(seen, model) << "step " << step;
  }
  ASSERT_EQ(list.size(), model.size());
}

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
