#include "manager/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace moltenbox {

// Shown when a test fails.
std::ostream& operator<<(std::ostream& os, const MergeConflict& c) {
  return os << "{at " << c.at << ", ours " << c.ours << ", theirs " << c.theirs << ", base "
            << c.base_at << "+" << c.base << "}";
}

namespace {

struct Value {
  std::string name, user, phrase;
  bool operator==(const Value&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Value& v) {
  return os << "{" << v.name << "," << v.user << "," << v.phrase << "}";
}

EntryList list_of(const std::vector<Value>& values) {
  EntryList out;
  for (const Value& v : values) out.push_back(v.name, v.user, v.phrase);
  return out;
}

std::vector<Value> values_of(const EntryList& list) {
  std::vector<Value> out;
  for (const EntryList::Entry e : list) {
    out.push_back({std::string(e.name), std::string(e.user), std::string(e.phrase)});
  }
  return out;
}

// One letter an entry: "a" is {a, u, a}; "A" is a's entry with another
// passphrase, the same name and user name.
std::vector<Value> letters(std::string_view text) {
  std::vector<Value> out;
  for (const char c : text) {
    const char lower = static_cast<char>(c | 0x20);
    out.push_back({std::string(1, lower), "u", std::string(1, c)});
  }
  return out;
}

struct Outcome {
  std::vector<Value> result;
  std::vector<MergeConflict> conflicts;
};

Outcome merge_values(const std::optional<std::vector<Value>>& base, const std::vector<Value>& ours,
                     const std::vector<Value>& theirs) {
  const EntryList o = list_of(ours);
  const EntryList t = list_of(theirs);
  const std::optional<EntryList> b = base ? std::optional<EntryList>(list_of(*base)) : std::nullopt;
  const MergePlan plan = plan_merge(b ? &*b : nullptr, o, t);
  return {values_of(merged_entries(plan, o, t)), plan.conflicts};
}

// The rules, one small case each (letters as above; no base: "-").
TEST(Merge, TheRulesCaseByCase) {
  struct Case {
    std::string_view base, ours, theirs, result;
    std::vector<MergeConflict> conflicts;
    std::string_view why;
  };
  const Case cases[] = {
      {"abc", "abc", "abc", "abc", {}, "nothing changed"},
      {"abc", "ac", "abc", "ac", {}, "removed on one side"},
      {"abc", "abc", "ac", "ac", {}, "removed on the other"},
      {"abc", "aBc", "abc", "aBc", {}, "changed on one side (the passphrase only)"},
      {"abc", "abc", "aBc", "aBc", {}, "changed on the other"},
      {"abc", "axc", "axc", "axc", {}, "changed the same way on both"},
      {"abc", "ac", "ac", "ac", {}, "removed on both"},
      {"abc", "axc", "ayc", "axyc", {{1, 1, 1, 1, 1}}, "changed differently"},
      {"abc", "aBc", "ayc", "aByc", {{1, 1, 1, 1, 1}}, "a passphrase against a new entry"},
      {"abc", "ac", "ayc", "ayc", {{1, 0, 1, 1, 1}}, "removed here, changed there"},
      {"abc", "axc", "ac", "axc", {{1, 1, 0, 1, 1}}, "changed here, removed there"},
      {"abcd", "axcd", "abyd", "axyd", {}, "neighbours changed on each side"},
      {"abcd", "acd", "abd", "ad", {}, "neighbours removed on each side"},
      {"abc", "abx", "abcd", "abxd", {}, "the last changed, one added after it"},
      {"abc", "xabc", "aBc", "xaBc", {}, "one added first, another changed"},
      {"ab", "abx", "aby", "abxy", {}, "both added at the end: ours first"},
      {"ab", "abx", "abx", "abx", {}, "both added the same"},
      {"ab", "abxz", "abzw", "abxzw", {}, "both added, some the same"},
      {"ab", "abxx", "abx", "abxx", {}, "ours' own repeats stay"},
      {"abcd", "ad", "abxcd", "abxcd", {{1, 0, 3, 1, 2}}, "added inside a run removed there"},
      {"abcd", "axd", "abycd", "axbycd", {{1, 1, 3, 1, 2}}, "a region both sides changed"},
      {"abcd", "axd", "abcyd", "axyd", {}, "added right after a region changed there"},
      {"", "ab", "ba", "ab", {}, "an empty base: both added"},
      {"ab", "", "ab", "", {}, "all removed here"},
      {"-", "abc", "dbe", "abcde", {}, "no base: a union, ours first"},
      {"-", "aab", "bca", "aabc", {}, "no base: ours' repeats stay, theirs' known ones go"},
      {"-", "", "xyx", "xy", {}, "no base, nothing here: theirs, each value once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why));
    const std::optional<std::vector<Value>> base =
        c.base == "-" ? std::nullopt : std::optional(letters(c.base));
    const Outcome out = merge_values(base, letters(c.ours), letters(c.theirs));
    EXPECT_EQ(out.result, letters(c.result));
    EXPECT_EQ(out.conflicts, c.conflicts);
  }
}

// An entry changed in any one byte of any field, whatever its place in
// the words the comparison takes at a time, is a change.
TEST(Merge, AnEntryChangedInAnyOneByteIsChanged) {
  const Value was{"name-0123", "user-456789", std::string(30, 'p')};
  for (int field = 0; field < 3; ++field) {
    const std::size_t size = field == 0 ? was.name.size() : field == 1 ? was.user.size() : 30;
    for (std::size_t at = 0; at < size; ++at) {
      Value changed = was;
      std::string& f = field == 0 ? changed.name : field == 1 ? changed.user : changed.phrase;
      f[at] = static_cast<char>(f[at] ^ 1);
      SCOPED_TRACE("field " + std::to_string(field) + " byte " + std::to_string(at));
      const std::vector<Value> base = {{"a", "u", "a"}, was, {"c", "u", "c"}};
      const std::vector<Value> theirs = {{"a", "u", "a"}, changed, {"c", "u", "c"}};
      EXPECT_EQ(merge_values(base, base, theirs).result, theirs);
      EXPECT_EQ(merge_values(std::nullopt, base, theirs).result.size(), 4u);
    }
  }
}

// --- The model: the same merge, said another way ------------------------
//
// Each entry of a side knows where it came from: a base entry it kept
// untouched, or none. A side's hunks are the stretches between the base
// entries it kept. On the line of cells "gap 0, entry 0, gap 1, ..., entry
// n - 1, gap n", a hunk covers its base entries and the gaps between them,
// an insertion its gap alone; hunks that share a cell are one region.

struct Item {
  Value value;
  int origin = -1;  // the base entry kept, or -1
};

struct ModelHunk {
  std::size_t b0, b1;
  bool theirs;
};

Outcome model_merge(const std::vector<Value>& base, const std::vector<Item>& ours,
                    const std::vector<Item>& theirs) {
  const std::size_t n = base.size();
  std::vector<ModelHunk> hunks;
  const std::vector<Item>* sides[2] = {&ours, &theirs};
  for (int side = 0; side < 2; ++side) {
    // The kept base entries with their places in the side, between two
    // ends that are kept by definition.
    std::vector<std::pair<long, long>> anchors = {{-1, -1}};
    for (std::size_t at = 0; at < sides[side]->size(); ++at) {
      const int o = (*sides[side])[at].origin;
      if (o >= 0) anchors.emplace_back(o, static_cast<long>(at));
    }
    anchors.emplace_back(static_cast<long>(n), static_cast<long>(sides[side]->size()));
    for (std::size_t a = 1; a < anchors.size(); ++a) {
      const auto [b, s] = anchors[a - 1];
      const auto [nb, ns] = anchors[a];
      if (nb > b + 1 || ns > s + 1) {
        hunks.push_back({static_cast<std::size_t>(b + 1), static_cast<std::size_t>(nb), side == 1});
      }
    }
  }
  // Regions: hunks joined through the cells they share.
  std::vector<std::size_t> parent(hunks.size());
  std::iota(parent.begin(), parent.end(), 0);
  const auto root = [&](std::size_t h) {
    while (parent[h] != h) h = parent[h];
    return h;
  };
  const auto first_cell = [](const ModelHunk& h) { return h.b0 == h.b1 ? 2 * h.b0 : 2 * h.b0 + 1; };
  const auto last_cell = [](const ModelHunk& h) { return h.b0 == h.b1 ? 2 * h.b0 : 2 * h.b1 - 1; };
  for (std::size_t cell = 0; cell <= 2 * n; ++cell) {
    std::optional<std::size_t> owner[2];
    for (std::size_t h = 0; h < hunks.size(); ++h) {
      if (first_cell(hunks[h]) <= cell && cell <= last_cell(hunks[h])) owner[hunks[h].theirs] = h;
    }
    // Two insertions at one gap are a region as well, of their own kind.
    if (owner[0] && owner[1]) parent[root(*owner[0])] = root(*owner[1]);
  }
  struct Region {
    std::size_t first_cell, g0, g1;
    bool in[2] = {false, false};
    std::vector<std::size_t> members;
  };
  std::map<std::size_t, Region> regions;  // by root
  for (std::size_t h = 0; h < hunks.size(); ++h) {
    auto [it, fresh] = regions.try_emplace(root(h));
    Region& r = it->second;
    if (fresh) r = {first_cell(hunks[h]), hunks[h].b0, hunks[h].b1, {false, false}, {}};
    r.first_cell = std::min(r.first_cell, first_cell(hunks[h]));
    r.g0 = std::min(r.g0, hunks[h].b0);
    r.g1 = std::max(r.g1, hunks[h].b1);
    r.in[hunks[h].theirs] = true;
    r.members.push_back(h);
  }
  // A side's version of a region: its entries that stand for the region's
  // base entries or lie in its own hunks there.
  const auto version = [&](const Region& r, int side) {
    std::vector<Value> out;
    const std::vector<Item>& items = *sides[side];
    // Where in the side the region's hunks put their entries: between the
    // kept entries around each.
    std::vector<int> mine(items.size(), 0);
    for (const std::size_t h : r.members) {
      if (static_cast<int>(hunks[h].theirs) != side) continue;
      long lo = -1;
      long hi = static_cast<long>(items.size());
      for (std::size_t at = 0; at < items.size(); ++at) {
        const int o = items[at].origin;
        if (o >= 0 && static_cast<std::size_t>(o) < hunks[h].b0) lo = static_cast<long>(at);
        if (o >= 0 && static_cast<std::size_t>(o) >= hunks[h].b1 &&
            hi == static_cast<long>(items.size())) {
          hi = static_cast<long>(at);
        }
      }
      for (long at = lo + 1; at < hi; ++at) mine[static_cast<std::size_t>(at)] = 1;
    }
    for (std::size_t at = 0; at < items.size(); ++at) {
      const int o = items[at].origin;
      const bool inside =
          o >= 0 && static_cast<std::size_t>(o) >= r.g0 && static_cast<std::size_t>(o) < r.g1;
      if (inside || mine[at] != 0) out.push_back(items[at].value);
    }
    return out;
  };
  // The result, cell by cell: an entry no hunk touches as it was, a
  // region where its first cell is.
  std::map<std::size_t, const Region*> by_cell;
  for (const auto& [unused, r] : regions) by_cell[r.first_cell] = &r;
  std::vector<int> covered(n, 0);
  for (const auto& [unused, r] : regions) {
    for (std::size_t b = r.g0; b < r.g1; ++b) covered[b] = 1;
  }
  Outcome out;
  for (std::size_t cell = 0; cell <= 2 * n; ++cell) {
    if (const auto it = by_cell.find(cell); it != by_cell.end()) {
      const Region& r = *it->second;
      const std::vector<Value> mine = version(r, 0);
      const std::vector<Value> other = version(r, 1);
      if (!r.in[1] || (r.in[0] && mine == other)) {
        out.result.insert(out.result.end(), mine.begin(), mine.end());
      } else if (!r.in[0]) {
        out.result.insert(out.result.end(), other.begin(), other.end());
      } else if (r.g0 == r.g1) {
        out.result.insert(out.result.end(), mine.begin(), mine.end());
        std::vector<Value> seen = mine;
        for (const Value& v : other) {
          if (std::find(seen.begin(), seen.end(), v) == seen.end()) {
            seen.push_back(v);
            out.result.push_back(v);
          }
        }
      } else {
        out.conflicts.push_back({out.result.size(), mine.size(), other.size(), r.g0, r.g1 - r.g0});
        out.result.insert(out.result.end(), mine.begin(), mine.end());
        out.result.insert(out.result.end(), other.begin(), other.end());
      }
    }
    if (cell % 2 == 1 && covered[cell / 2] == 0) out.result.push_back(base[cell / 2]);
  }
  return out;
}

// A random edit script on a random base, for both sides: each base entry
// kept, removed or changed (its passphrase alone, or a new entry), new
// entries at any gap; theirs now and then does just what ours did there.
struct Scenario {
  std::vector<Value> base;
  std::vector<Item> ours, theirs;
};

Scenario random_scenario(std::mt19937& rng, std::size_t n) {
  int fresh = 0;
  const auto chance = [&rng](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  const auto users = [&rng] { return std::string(1, static_cast<char>('p' + rng() % 3)); };
  Scenario s;
  for (std::size_t i = 0; i < n; ++i) {
    s.base.push_back({"b" + std::to_string(i), users(), "pass" + std::to_string(i)});
  }
  enum class Act { keep, remove, phrase, replace };
  struct Script {
    std::vector<Act> acts;
    std::vector<Value> edits;
    std::vector<std::vector<Value>> inserts;
  };
  const auto random_script = [&](const Script* copy) {
    Script sc;
    sc.acts.resize(n);
    sc.edits.resize(n);
    sc.inserts.resize(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (copy && chance(30)) {
        sc.acts[i] = copy->acts[i];
        sc.edits[i] = copy->edits[i];
        continue;
      }
      const int r = std::uniform_int_distribution<int>(0, 99)(rng);
      sc.acts[i] = r < 55 ? Act::keep : r < 70 ? Act::remove : r < 85 ? Act::phrase : Act::replace;
      const std::string tag = std::to_string(++fresh);
      if (sc.acts[i] == Act::phrase) {
        sc.edits[i] = {s.base[i].name, s.base[i].user, "new" + tag};
      } else if (sc.acts[i] == Act::replace) {
        sc.edits[i] = {"e" + tag, users(), "new" + tag};
      }
    }
    for (std::size_t g = 0; g <= n; ++g) {
      if (copy && chance(30)) {
        sc.inserts[g] = copy->inserts[g];
        continue;
      }
      const int k = chance(75) ? 0 : 1 + static_cast<int>(rng() % 2);
      for (int t = 0; t < k; ++t) {
        const std::string tag = std::to_string(++fresh);
        sc.inserts[g].push_back({"i" + tag, users(), "add" + tag});
      }
    }
    return sc;
  };
  const auto apply = [&](const Script& sc) {
    std::vector<Item> side;
    for (std::size_t g = 0; g <= n; ++g) {
      for (const Value& v : sc.inserts[g]) side.push_back({v, -1});
      if (g == n) break;
      if (sc.acts[g] == Act::keep) side.push_back({s.base[g], static_cast<int>(g)});
      if (sc.acts[g] == Act::phrase || sc.acts[g] == Act::replace)
        side.push_back({sc.edits[g], -1});
    }
    return side;
  };
  const Script ours = random_script(nullptr);
  const Script theirs = random_script(&ours);
  s.ours = apply(ours);
  s.theirs = apply(theirs);
  return s;
}

std::vector<Value> plain(const std::vector<Item>& items) {
  std::vector<Value> out;
  for (const Item& i : items) out.push_back(i.value);
  return out;
}

TEST(Merge, RandomEditScriptsMergeAsTheModelSays) {
  std::mt19937 rng(20261226);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t n = round < 3000 ? rng() % 10 : rng() % 60;
    const Scenario s = random_scenario(rng, n);
    const Outcome want = model_merge(s.base, s.ours, s.theirs);
    const Outcome got = merge_values(s.base, plain(s.ours), plain(s.theirs));
    ASSERT_EQ(got.result, want.result) << "round " << round;
    ASSERT_EQ(got.conflicts, want.conflicts) << "round " << round;
  }
}

// Lists with repeated entries, where the diffs may choose among several
// alignments: whatever they choose, a side merged with itself or with an
// unchanged side is that side.
std::vector<Value> random_list(std::mt19937& rng, std::size_t n, int kinds) {
  std::vector<Value> out;
  for (std::size_t i = 0; i < n; ++i) {
    const int k = static_cast<int>(rng() % static_cast<unsigned>(kinds));
    out.push_back({"n" + std::to_string(k % 7), "u", "p" + std::to_string(k)});
  }
  return out;
}

TEST(Merge, ASideWithItselfOrWithAnUnchangedSideIsThatSide) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    const int kinds = 1 + static_cast<int>(rng() % 12);
    const std::vector<Value> base = random_list(rng, rng() % 30, kinds);
    const std::vector<Value> a = random_list(rng, rng() % 30, kinds);
    const EntryList b = list_of(base);
    const EntryList x = list_of(a);
    for (const EntryList* with : {&b, static_cast<const EntryList*>(nullptr)}) {
      const MergePlan same = plan_merge(with, x, x);
      EXPECT_TRUE(same.keeps_ours(x.size()));
      EXPECT_TRUE(same.conflicts.empty());
    }
    // theirs unchanged: ours as it is; ours unchanged: theirs, entry for entry.
    const MergePlan kept = plan_merge(&b, x, b);
    EXPECT_TRUE(kept.keeps_ours(x.size()));
    EXPECT_TRUE(kept.conflicts.empty());
    const MergePlan taken = plan_merge(&b, b, x);
    EXPECT_EQ(values_of(merged_entries(taken, b, x)), a);
    EXPECT_TRUE(taken.conflicts.empty());
  }
}

// Past the edits the shortest-edit search takes on (a reversed list, a
// thousand entries in a new place), the merge still holds to its rules.
TEST(Merge, ListsFarApartStillMergeByTheRules) {
  std::vector<Value> base;
  for (int i = 0; i < 5000; ++i) base.push_back({"n" + std::to_string(i), "u", "p"});
  std::vector<Value> reversed(base.rbegin(), base.rend());
  Outcome out = merge_values(base, reversed, base);
  EXPECT_EQ(out.result, reversed);
  EXPECT_TRUE(out.conflicts.empty());
  out = merge_values(base, base, reversed);
  EXPECT_EQ(out.result, reversed);

  // Three thousand new entries at the end and one changed near the start,
  // against a change near the end: the new entries are no edit of what
  // the base holds.
  std::vector<Value> ours = base;
  ours[10].phrase = "ours";
  for (int i = 0; i < 3000; ++i) ours.push_back({"new" + std::to_string(i), "u", "p"});
  std::vector<Value> theirs = base;
  theirs[4990].phrase = "theirs";
  std::vector<Value> want = ours;
  want[4990].phrase = "theirs";
  out = merge_values(base, ours, theirs);
  EXPECT_EQ(out.result, want);
  EXPECT_TRUE(out.conflicts.empty());
}

TEST(Merge, TakenRunsSayWhatChangedAgainstOurs) {
  const EntryList base = list_of(letters("abcde"));
  const EntryList ours = list_of(letters("abcde"));
  const EntryList theirs = list_of(letters("aXcdfg"));  // b changed, e removed, f g added
  const MergePlan plan = plan_merge(&base, ours, theirs);
  const std::vector<MergeTaken> want = {{1, 1, 1, 1}, {4, 1, 4, 2}};
  EXPECT_EQ(plan.taken, want);
  EXPECT_FALSE(plan.keeps_ours(ours.size()));
}

}  // namespace
}  // namespace moltenbox
