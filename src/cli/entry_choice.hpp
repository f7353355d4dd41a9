// Choosing an entry on the command line: a name as the view page matches
// it, or --number. For the verbs that work on one entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cli/verb.hpp"

namespace moltenbox {

// The entry's argument (a name) or --number, checked before any prompt.
struct EntryChoice {
  std::optional<std::string> name;
  std::size_t number = 0;  // from 1, when no name
};

// The choice that p gives, with extra_args arguments beside it. UsageError
// for both or neither, a number out of range, a name that is not UTF-8.
[[nodiscard]] EntryChoice entry_choice(const Parsed& p, std::size_t extra_args);

// Whether a name that several entries share is refused or the first taken.
enum class Shared { first, refused };

// The position (from 0) of the chosen entry; Refusal when there is none. A
// name several entries share: the first, with a line on standard error, or
// a Refusal when refused.
[[nodiscard]] std::size_t choose(Context& c, const Manager& m, const EntryChoice& choice,
                                 Shared shared);

}  // namespace moltenbox
