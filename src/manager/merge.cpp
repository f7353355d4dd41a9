#include "manager/merge.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/sodium.hpp"

namespace moltenbox {
namespace {

using Entry = EntryList::Entry;
using Match = std::pair<std::size_t, std::size_t>;

// Beyond this many single-entry edits the diff stops looking for the
// shortest: its record of the search grows with the square of the edits.
constexpr std::size_t kMaxEdits = 2048;

// Whether n bytes at a and b are equal, found in a time that depends on n
// alone, as sodium_memcmp finds it, but a word at a time: a merge compares
// every entry of the base with one of each side, and a byte at a time that
// is most of its work.
bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  std::uint64_t differ = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    differ |= x ^ y;
  }
  for (; i < n; ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// Whether the three fields of e lie back to back, as EntryList keeps them.
bool back_to_back(const Entry& e) noexcept {
  return e.user.data() == e.name.data() + e.name.size() &&
         e.phrase.data() == e.user.data() + e.user.size();
}

bool same_entry(const Entry& a, const Entry& b) noexcept {
  if (a.name.size() != b.name.size() || a.user.size() != b.user.size() ||
      a.phrase.size() != b.phrase.size()) {
    return false;
  }
  if (back_to_back(a) && back_to_back(b)) {
    return same_bytes(a.name.data(), b.name.data(),
                      a.name.size() + a.user.size() + a.phrase.size());
  }
  return same_bytes(a.name.data(), b.name.data(), a.name.size()) &&
         same_bytes(a.user.data(), b.user.data(), a.user.size()) &&
         same_bytes(a.phrase.data(), b.phrase.data(), a.phrase.size());
}

// Entries hashed under a key drawn for one merge, so that the numbers in
// the tables say nothing about a passphrase to whoever lacks the key.
class KeyedHash {
 public:
  KeyedHash() {
    require_sodium();
    randombytes_buf(key_, sizeof key_);
  }
  KeyedHash(const KeyedHash&) = delete;
  KeyedHash& operator=(const KeyedHash&) = delete;
  ~KeyedHash() { sodium_memzero(key_, sizeof key_); }

  std::uint64_t operator()(const Entry& e) const noexcept {
    std::uint64_t h = 0;
    // The three fields lie back to back (EntryList's contract): one pass
    // over them, their lengths mixed in to tell "ab" "c" from "a" "bc".
    if (back_to_back(e)) {
      h = of(e.name.data(), e.name.size() + e.user.size() + e.phrase.size());
    } else {
      h = of(e.name.data(), e.name.size()) ^ std::rotl(of(e.user.data(), e.user.size()), 21) ^
          std::rotl(of(e.phrase.data(), e.phrase.size()), 42);
    }
    return h ^ (e.name.size() * 0x9E3779B97F4A7C15ULL) ^ (e.user.size() * 0xC2B2AE3D27D4EB4FULL);
  }

 private:
  std::uint64_t of(const char* p, std::size_t n) const noexcept {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(p), n, key_);
    std::uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
  }

  unsigned char key_[crypto_shorthash_KEYBYTES];
};

// Entries by value: each distinct value gets a number, from 0 in the order
// values first come.
class EntryTable {
 public:
  EntryTable(const KeyedHash& hash, std::size_t expected) : hash_(hash) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected + 1) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    firsts_.reserve(expected);
  }

  // The number of e's value, and whether it is new.
  std::pair<std::size_t, bool> insert(const Entry& e) {
    const std::uint64_t h = hash_(e);
    for (std::size_t at = static_cast<std::size_t>(h) & mask_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.id == kEmpty) {
        s = Slot{h, firsts_.size()};
        firsts_.push_back(e);
        return {s.id, true};
      }
      if (s.hash == h && same_entry(firsts_[s.id], e)) return {s.id, false};
    }
  }

  [[nodiscard]] std::size_t size() const noexcept { return firsts_.size(); }

 private:
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t id = kEmpty;
  };
  const KeyedHash& hash_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<Entry> firsts_;  // views into the lists, by number
};

// The pairs (i, j), increasing, of a longest common subsequence of two
// sequences of n and m items, where same(i, j) says whether item i of the
// first equals item j of the second: Myers' greedy search, the furthest
// point on each diagonal after d edits, for d = 0, 1, ... False, with out
// untouched, when more than max_d edits are needed.
template <class Same>
bool shortest_edit(std::size_t n, std::size_t m, const Same& same, std::size_t max_d,
                   std::vector<Match>& out) {
  const auto N = static_cast<std::ptrdiff_t>(n);
  const auto M = static_cast<std::ptrdiff_t>(m);
  const std::ptrdiff_t dmax = std::min(static_cast<std::ptrdiff_t>(max_d), N + M);
  const std::ptrdiff_t off = dmax + 1;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * dmax + 3), 0);
  // After step d, the furthest x on the diagonals k = -d, -d + 2, ..., d.
  std::vector<std::ptrdiff_t> trace;
  const auto reached = [&trace](std::ptrdiff_t d, std::ptrdiff_t k) {
    return trace[static_cast<std::size_t>(d * (d + 1) / 2 + (k + d) / 2)];
  };
  const auto at = [&v, off](std::ptrdiff_t k) -> std::ptrdiff_t& {
    return v[static_cast<std::size_t>(off + k)];
  };
  for (std::ptrdiff_t d = 0; d <= dmax; ++d) {
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < N && y < M && same(static_cast<std::size_t>(x), static_cast<std::size_t>(y))) {
        ++x;
        ++y;
      }
      at(k) = x;
      trace.push_back(x);
      if (x < N || y < M) continue;
      // Back from the end, each step's snake gives its matches.
      const std::size_t first = out.size();
      for (std::ptrdiff_t e = d; e > 0; --e) {
        const std::ptrdiff_t kk = x - y;
        const bool down = kk == -e || (kk != e && reached(e - 1, kk - 1) < reached(e - 1, kk + 1));
        const std::ptrdiff_t pk = down ? kk + 1 : kk - 1;
        const std::ptrdiff_t px = reached(e - 1, pk);
        const std::ptrdiff_t start = down ? px : px + 1;
        while (x > start) {
          --x;
          --y;
          out.emplace_back(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
        }
        x = px;
        y = px - pk;
      }
      while (x > 0) {
        --x;
        --y;
        out.emplace_back(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
      }
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
      return true;
    }
  }
  return false;
}

// A run of base entries [b0, b1) that a side replaced with its own [s0, s1).
struct Hunk {
  std::size_t b0, b1, s0, s1;
  [[nodiscard]] bool insertion() const noexcept { return b0 == b1; }
};

// The common subsequence of base[bp, bp + bn) and side[sp, sp + sn) found
// among the entries that occur in both: the others cannot be in any, and
// without them the two mostly agree (the search above gave up on them).
// Nothing when even that takes too many edits.
std::vector<Match> common_by_value(const EntryList& base, std::size_t bp, std::size_t bn,
                                   const EntryList& side, std::size_t sp, std::size_t sn,
                                   const KeyedHash& hash) {
  EntryTable table(hash, bn + sn);
  std::vector<std::size_t> base_id(bn);
  std::vector<std::size_t> side_id(sn);
  for (std::size_t i = 0; i < bn; ++i) base_id[i] = table.insert(base[bp + i]).first;
  for (std::size_t j = 0; j < sn; ++j) side_id[j] = table.insert(side[sp + j]).first;
  std::vector<unsigned char> in_base(table.size(), 0);
  std::vector<unsigned char> in_side(table.size(), 0);
  for (const std::size_t id : base_id) in_base[id] = 1;
  for (const std::size_t id : side_id) in_side[id] = 1;
  std::vector<std::size_t> kept_base;
  std::vector<std::size_t> kept_side;
  for (std::size_t i = 0; i < bn; ++i) {
    if (in_side[base_id[i]] != 0) kept_base.push_back(i);
  }
  for (std::size_t j = 0; j < sn; ++j) {
    if (in_base[side_id[j]] != 0) kept_side.push_back(j);
  }
  std::vector<Match> reduced;
  std::vector<Match> out;
  if (shortest_edit(
          kept_base.size(), kept_side.size(),
          [&](std::size_t i, std::size_t j) {
            return base_id[kept_base[i]] == side_id[kept_side[j]];
          },
          kMaxEdits, reduced)) {
    out.reserve(reduced.size());
    for (const auto& [i, j] : reduced) out.emplace_back(kept_base[i], kept_side[j]);
  }
  return out;
}

// How side differs from base: its hunks, in base order, each separated
// from the next by at least one entry the two share.
std::vector<Hunk> side_hunks(const EntryList& base, const EntryList& side, const KeyedHash& hash) {
  const std::size_t nb = base.size();
  const std::size_t ns = side.size();
  std::size_t p = 0;
  while (p < nb && p < ns && same_entry(base[p], side[p])) ++p;
  std::size_t s = 0;
  while (s < nb - p && s < ns - p && same_entry(base[nb - 1 - s], side[ns - 1 - s])) ++s;
  const std::size_t bn = nb - p - s;
  const std::size_t sn = ns - p - s;
  std::vector<Match> matches;
  if (bn > 0 && sn > 0 &&
      !shortest_edit(
          bn, sn,
          [&](std::size_t i, std::size_t j) { return same_entry(base[p + i], side[p + j]); },
          kMaxEdits, matches)) {
    matches = common_by_value(base, p, bn, side, p, sn, hash);
  }
  std::vector<Hunk> hunks;
  std::size_t b = p;  // the first base entry not yet matched or in a hunk
  std::size_t x = p;  // the same in side
  for (const auto& [i, j] : matches) {
    if (p + i > b || p + j > x) hunks.push_back({b, p + i, x, p + j});
    b = p + i + 1;
    x = p + j + 1;
  }
  if (b < nb - s || x < ns - s) hunks.push_back({b, nb - s, x, ns - s});
  return hunks;
}

void put_range(MergePlan& plan, std::size_t from, std::size_t to, bool theirs) {
  for (std::size_t i = from; i < to; ++i) plan.result.push_back({i, theirs});
}

// Appends theirs[t0, t1), less each entry whose value is in ours[o0, o1)
// or was appended before it here: what theirs added that ours did not, put
// after ours' entries at ours position o1.
void put_unseen(MergePlan& plan, const EntryList& ours, std::size_t o0, std::size_t o1,
                const EntryList& theirs, std::size_t t0, std::size_t t1, const KeyedHash& hash) {
  if (t0 == t1) return;
  EntryTable seen(hash, (o1 - o0) + (t1 - t0));
  for (std::size_t i = o0; i < o1; ++i) static_cast<void>(seen.insert(ours[i]));
  const std::size_t at = plan.result.size();
  for (std::size_t j = t0; j < t1; ++j) {
    if (seen.insert(theirs[j]).second) plan.result.push_back({j, true});
  }
  if (plan.result.size() > at) plan.taken.push_back({o1, 0, at, plan.result.size() - at});
}

bool same_range(const EntryList& a, std::size_t a0, std::size_t a1, const EntryList& b,
                std::size_t b0, std::size_t b1) noexcept {
  if (a1 - a0 != b1 - b0) return false;
  for (std::size_t i = 0; i < a1 - a0; ++i) {
    if (!same_entry(a[a0 + i], b[b0 + i])) return false;
  }
  return true;
}

// The three-way merge: a walk over the base, region by region.
MergePlan three_way(const EntryList& base, const EntryList& ours, const EntryList& theirs,
                    const KeyedHash& hash) {
  const std::vector<Hunk> ho = side_hunks(base, ours, hash);
  const std::vector<Hunk> ht = side_hunks(base, theirs, hash);
  MergePlan plan;
  plan.result.reserve(std::max(ours.size(), theirs.size()));
  // Outside its hunks, a side holds base entry b at b + delta.
  std::ptrdiff_t delta_o = 0;
  std::ptrdiff_t delta_t = 0;
  const auto shifted = [](std::size_t b, std::ptrdiff_t delta) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(b) + delta);
  };
  const auto step = [](const Hunk& h, std::ptrdiff_t& delta) {
    delta += static_cast<std::ptrdiff_t>(h.s1 - h.s0) - static_cast<std::ptrdiff_t>(h.b1 - h.b0);
  };
  // a comes before b: it starts earlier, or at the same entry as an
  // insertion there before b's replacement of that entry.
  const auto before = [](const Hunk& a, const Hunk& b) {
    return a.b0 < b.b0 || (a.b0 == b.b0 && a.insertion() && !b.insertion());
  };
  std::size_t done = 0;  // base entries [0, done) are dealt with
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < ho.size() || j < ht.size()) {
    const bool ours_first = j == ht.size() || (i < ho.size() && !before(ht[j], ho[i]));
    const Hunk& first = ours_first ? ho[i] : ht[j];
    const std::size_t g0 = first.b0;
    std::size_t g1 = first.b1;
    put_range(plan, shifted(done, delta_o), shifted(g0, delta_o), false);
    const std::size_t o0 = shifted(g0, delta_o);
    const std::size_t t0 = shifted(g0, delta_t);
    bool in_ours = false;
    bool in_theirs = false;
    const auto take_ours = [&] {
      step(ho[i], delta_o);
      g1 = std::max(g1, ho[i].b1);
      in_ours = true;
      ++i;
    };
    const auto take_theirs = [&] {
      step(ht[j], delta_t);
      g1 = std::max(g1, ht[j].b1);
      in_theirs = true;
      ++j;
    };
    if (ours_first) {
      take_ours();
    } else {
      take_theirs();
    }
    if (g0 == g1) {
      // An insertion: only the other side's insertion at the same place
      // meets it (anything of the same side lies past a shared entry).
      if (in_ours && j < ht.size() && ht[j].insertion() && ht[j].b0 == g0) take_theirs();
    } else {
      // Whatever starts inside the region overlaps it.
      for (;;) {
        if (i < ho.size() && ho[i].b0 < g1) {
          take_ours();
        } else if (j < ht.size() && ht[j].b0 < g1) {
          take_theirs();
        } else {
          break;
        }
      }
    }
    const std::size_t o1 = shifted(g1, delta_o);
    const std::size_t t1 = shifted(g1, delta_t);
    if (!in_theirs || (in_ours && g0 != g1 && same_range(ours, o0, o1, theirs, t0, t1))) {
      // Changed here only, or the same way on both sides.
      put_range(plan, o0, o1, false);
    } else if (!in_ours) {
      plan.taken.push_back({o0, o1 - o0, plan.result.size(), t1 - t0});
      put_range(plan, t0, t1, true);
    } else if (g0 == g1) {
      put_range(plan, o0, o1, false);
      put_unseen(plan, ours, o0, o1, theirs, t0, t1, hash);
    } else {
      plan.conflicts.push_back({plan.result.size(), o1 - o0, t1 - t0, g0, g1 - g0});
      put_range(plan, o0, o1, false);
      put_range(plan, t0, t1, true);
    }
    done = g1;
  }
  put_range(plan, shifted(done, delta_o), ours.size(), false);
  return plan;
}

}  // namespace

bool MergePlan::keeps_ours(std::size_t ours_size) const noexcept {
  if (result.size() != ours_size) return false;
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (result[i].theirs || result[i].index != i) return false;
  }
  return true;
}

MergePlan plan_merge(const EntryList* base, const EntryList& ours, const EntryList& theirs) {
  const KeyedHash hash;
  if (base) return three_way(*base, ours, theirs, hash);
  MergePlan plan;
  plan.result.reserve(ours.size() + theirs.size());
  put_range(plan, 0, ours.size(), false);
  put_unseen(plan, ours, 0, ours.size(), theirs, 0, theirs.size(), hash);
  return plan;
}

EntryList merged_entries(const MergePlan& plan, const EntryList& ours, const EntryList& theirs) {
  std::size_t bytes = 0;
  for (const MergeRef r : plan.result) {
    const Entry e = r.theirs ? theirs[r.index] : ours[r.index];
    bytes += e.name.size() + e.user.size() + e.phrase.size();
  }
  EntryList out;
  out.reserve(plan.result.size(), bytes);
  for (const MergeRef r : plan.result) {
    const Entry e = r.theirs ? theirs[r.index] : ours[r.index];
    out.push_back(e.name, e.user, e.phrase);
  }
  return out;
}

}  // namespace moltenbox
