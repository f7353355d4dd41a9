// Two copies of a vault's entries merged into one, with or without the last
// copy they had in common (the base), as diff3 merges the lines of a text.
// Pure: lists in, a plan and a list out.
//
// Contract:
// - An entry is its three fields, nothing more: two entries are the same
//   when name, user name and passphrase are equal byte for byte. A list is a
//   sequence of such values, as a text is a sequence of lines.
// - With a base, each side's changes are the hunks of a shortest edit of
//   the base into it (Myers' O(ND) diff over whole entries): a run of base
//   entries, possibly none, that the side replaced with a run of its own,
//   possibly none. Hunks of the two sides that share a base entry, or where
//   one side's insertion falls strictly inside the other's run, make one
//   region; other hunks stand alone, so that changes to neighbouring
//   entries both go through. A region changed on one side only is taken
//   from it; one changed the same way on both is taken once; where both
//   sides only inserted at the same place, ours come first, then those of
//   theirs that ours did not insert as well; otherwise it is a conflict:
//   ours' version of the region, then theirs', both kept.
// - Without a base it is a union: ours whole, then each entry of theirs
//   that is in ours nowhere and not already taken, in theirs' order.
// - Either way, when one side equals the base (or, without one, theirs
//   holds nothing ours lacks) the result is the other side, entry for
//   entry.
// - The plaintext stays in the EntryLists given and made; what the plan
//   holds is positions. Entries are compared in a time that depends on
//   their lengths alone (as sodium_memcmp compares, but a word at a time),
//   and hashed only under a key drawn for the merge.
#pragma once

#include <cstddef>
#include <vector>

#include "manager/entries.hpp"

namespace moltenbox {

// One entry of the result: entry index of ours, or of theirs.
struct MergeRef {
  std::size_t index = 0;
  bool theirs = false;
  bool operator==(const MergeRef&) const = default;
};

// A run of ours that the result replaces with a run of theirs: ours'
// entries [ours_at, ours_at + ours) give way to the result's [at, at +
// theirs), all of them theirs. ours is 0 for entries theirs added, theirs
// 0 for entries theirs removed.
struct MergeTaken {
  std::size_t ours_at = 0;
  std::size_t ours = 0;
  std::size_t at = 0;
  std::size_t theirs = 0;
  bool operator==(const MergeTaken&) const = default;
};

// A region the two sides changed differently: the result's entries [at,
// at + ours) are ours' version of it, the next theirs entries theirs'
// version. The base held it as its entries [base_at, base_at + base).
struct MergeConflict {
  std::size_t at = 0;
  std::size_t ours = 0;
  std::size_t theirs = 0;
  std::size_t base_at = 0;
  std::size_t base = 0;
  bool operator==(const MergeConflict&) const = default;
};

struct MergePlan {
  std::vector<MergeRef> result;          // every entry of the merge, in order
  std::vector<MergeTaken> taken;         // in the result's order
  std::vector<MergeConflict> conflicts;  // in the result's order

  // True when the result is ours, entry for entry: nothing to write.
  [[nodiscard]] bool keeps_ours(std::size_t ours_size) const noexcept;
};

// The merge of ours and theirs, three-way over base when there is one.
// Throws std::bad_alloc when its tables do not fit in memory.
[[nodiscard]] MergePlan plan_merge(const EntryList* base, const EntryList& ours,
                                   const EntryList& theirs);

// The entries plan.result names, copied out of ours and theirs.
[[nodiscard]] EntryList merged_entries(const MergePlan& plan, const EntryList& ours,
                                       const EntryList& theirs);

}  // namespace moltenbox
