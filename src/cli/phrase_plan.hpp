// Where a new passphrase comes from: typed at the terminal, read from a
// descriptor or generated. Checked before any prompt, taken after the login.
#pragma once

#include <cstdint>

#include "base/secret.hpp"
#include "cli/generate_verb.hpp"
#include "cli/verb.hpp"

namespace moltenbox {

struct PhrasePlan {
  enum class From { none, typed, fd, generated } from = From::none;
  int fd = -1;
  Generation generation;
};

// The plan of --passphrase, --passphrase-fd N, --generate SIZE with
// --numbers and --special, and --words N with --separator S; typed when
// none is given and typed_by_default.
// UsageError for more than one source or a size out of range.
[[nodiscard]] PhrasePlan phrase_plan(const Parsed& p, bool typed_by_default);

// The passphrase that plan says (empty for From::none); UsageError for an
// empty one.
[[nodiscard]] Secret take_phrase(Context& c, const PhrasePlan& plan);

// Whether take_phrase may wait for someone: a passphrase typed at the
// terminal, or read from a descriptor that is not a regular file.
[[nodiscard]] bool phrase_may_wait(const PhrasePlan& plan) noexcept;

}  // namespace moltenbox
