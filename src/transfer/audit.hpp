// Audit: what is wrong with each entry's passphrase. Pure: values in, values
// out, and two renderings as strings.
//
// The findings, per entry:
// - reused: the same passphrase, byte for byte, on other entries (which
//   ones). An empty passphrase is no passphrase and is never counted reused;
//   it is short and weak instead.
// - short: fewer characters (code points) than AuditOptions::min_length.
// - weak: zxcvbn (libzxcvbn) estimates fewer bits than
//   AuditOptions::weak_bits. It is given the entry's name and user name as
//   words of its own dictionary. The hint names the kinds of pattern it
//   found ("dictionary word", "sequence", "keyboard pattern", ...). zxcvbn
//   looks at the first 100 characters and stops at a NUL byte.
// - name / user: the passphrase equals or contains the entry's name or user
//   name, compared after Unicode lower-casing. Containing is checked only for
//   a name or user name of 3 characters or more: a shorter one is inside
//   many good passphrases by chance.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "manager/entries.hpp"

namespace moltenbox {

struct AuditOptions {
  std::size_t min_length = 12;
  // Below 40 bits, about 10^12 guesses: hours for one graphics card against a
  // fast hash, which is how leaked site databases are attacked.
  double weak_bits = 40.0;
};

enum class Overlap { none, contains, equals };

struct AuditRow {
  std::size_t index = 0;                 // into the entry list
  std::vector<std::size_t> reused_with;  // the other entries' indices, ascending
  std::size_t length = 0;                // in characters
  bool short_phrase = false;
  double bits = 0;  // zxcvbn's estimate
  bool weak = false;
  std::string hint;  // for every row; empty when zxcvbn found no pattern
  Overlap name = Overlap::none;
  Overlap user = Overlap::none;

  [[nodiscard]] bool any() const noexcept {
    return !reused_with.empty() || short_phrase || weak || name != Overlap::none ||
           user != Overlap::none;
  }
};

struct Audit {
  AuditOptions options;
  std::vector<AuditRow> rows;  // one per entry, in list order
};

// The findings for one passphrase of an entry named name, for user, as
// audit_entries gives each row (reused_with empty: that is a finding of
// the whole list): a new master password is weighed this way too.
[[nodiscard]] AuditRow audit_phrase(std::string_view phrase, std::string_view name,
                                    std::string_view user, const AuditOptions& options = {});

// A row's findings in words, as the table shows them: "short: 8 characters,
// under 12; weak: 21.4 bits (dictionary word)".
[[nodiscard]] std::string findings_text(const AuditRow& row, const AuditOptions& options);

// The findings for every entry of entries.
[[nodiscard]] Audit audit_entries(const EntryList& entries, const AuditOptions& options = {});

// True when any entry has a finding.
[[nodiscard]] bool found_anything(const Audit& audit) noexcept;

// The exit status of an audit: 1 when it found anything, else 0.
[[nodiscard]] int audit_status(const Audit& audit) noexcept;

// The audit as a plain table of the entries with findings (number, name,
// user name, findings; the passphrase too when show_phrases), one line each,
// columns padded by characters, then a line of totals. Control characters
// in a field show as U+FFFD, so a field cannot break the table or drive the
// terminal. entries must be the list audited.
[[nodiscard]] Secret audit_table(const Audit& audit, const EntryList& entries, bool show_phrases);

// The audit as JSON: {"entries":N,"min_length":…,"weak_bits":…,"findings":[…]}
// with an object per entry with findings: "number" (from 1), "name",
// "user", ("passphrase" when show_phrases), "reused_with" (numbers),
// "length", "short", "bits", "weak", "hint", "name_in_passphrase" and
// "user_in_passphrase" ("none", "contains" or "equals").
[[nodiscard]] Secret audit_json(const Audit& audit, const EntryList& entries, bool show_phrases);

}  // namespace moltenbox
