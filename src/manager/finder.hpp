// Finding entries by a part of their name: how well an entry's name or user
// name matches a pattern, for find and for the names offered when a name
// matches no entry. Names are compared as the view page compares them, in
// their Unicode lower-case form. Pure: values in, values out; text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "manager/entries.hpp"

namespace moltenbox {

// How an entry matches, best first.
enum class MatchRank : std::uint8_t {
  exact,        // its name is the pattern
  prefix,       // its name begins with the pattern
  substring,    // its name holds the pattern
  user,         // its user name holds the pattern
  subsequence,  // the pattern's characters come in its name in their order
  near,         // a beginning of its name is a few typing slips from the pattern
};

struct Match {
  MatchRank rank;
  std::size_t edits = 0;  // for near: how many slips

  friend bool operator==(const Match&, const Match&) = default;
};

// The slips a pattern of that many characters may have and still be near
// a name: none up to 2 characters, then one more for every 4, at most 3.
// Patterns longer than 32 characters are never near.
[[nodiscard]] std::size_t slips_allowed(std::size_t pattern_chars) noexcept;

// The fewest single-character insertions, deletions, substitutions and
// swaps of two neighbours that turn pattern into some beginning of text
// (optimal string alignment), counted in code points; limit + 1 when it is
// more than limit.
[[nodiscard]] std::size_t prefix_slips(std::u32string_view pattern, std::u32string_view text,
                                       std::size_t limit);

// How an entry of that name and user name matches pattern, all three
// lower-cased already; nothing when it does not. The user name is not
// looked at when by_user is false.
[[nodiscard]] std::optional<Match> match_entry(std::string_view pattern, std::string_view name,
                                               std::string_view user, bool by_user = true);

struct Found {
  std::size_t position;  // in the list, from 0
  Match match;
};

// Every entry that matches pattern (as typed: it is lower-cased here), best
// first: by rank, then by fewer slips, then in list order.
[[nodiscard]] std::vector<Found> find_entries(const EntryList& entries, std::string_view pattern);

// The positions of at most most entries whose names come nearest to name,
// in the order of find_entries, user names left out: the names to offer
// for a name that matches none. Of several names with the same lower-case
// form only the first is offered, since only the first can be chosen by
// its name.
[[nodiscard]] std::vector<std::size_t> nearest_names(const EntryList& entries,
                                                     std::string_view name, std::size_t most = 3);

}  // namespace moltenbox
