/*
 * Weighs each passphrase in two stages, then renders the result as a table or as JSON. The first
 * stage looks at one entry alone: its length, the zxcvbn estimate and the overlap with its own
 * name and user name. The second groups equal passphrases across the list and links their rows.
 * Both renderings skip rows without a finding and look fields up again through the row's index, so
 * they need the same list, in the same order, as the audit. Text that can hold a passphrase is
 * built in Secret, with room made before it is appended.
 */
#include "transfer/audit.hpp"

#include <zxcvbn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"
#include "transfer/json.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kMinContained = 3;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", the bytes C3 A9,
// counts as one. The text is not checked for being UTF-8.
std::size_t characters(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Text that is not UTF-8 is kept as it is, so it can still match byte for byte.
Secret folded(std::string_view text) { return is_utf8(text) ? Secret(lower(text)) : Secret(text); }

// phrase_lower must already have gone through folded; only field is folded here. Equality is
// tested first because equal texts also contain each other, and because it holds for short fields
// too: the name "al" is reported when it is the whole passphrase, but not inside "metal".
Overlap overlap(std::string_view phrase_lower, std::string_view field) {
  // Without this an empty passphrase would equal an empty name and be reported as being the name.
  if (field.empty()) return Overlap::none;
  const Secret f = folded(field);
  if (phrase_lower == f) return Overlap::equals;
  if (characters(field) >= kMinContained && phrase_lower.find(f) != std::string_view::npos) {
    return Overlap::contains;
  }
  return Overlap::none;
}

std::string_view pattern_word(ZxcTypeMatch_t type) noexcept {
  // MULTIPLE_MATCH is a flag set on top of the kind of match, so it is cleared before the kinds
  // are compared.
  switch (static_cast<int>(type) & ~static_cast<int>(MULTIPLE_MATCH)) {
    case DICTIONARY_MATCH:
      return "dictionary word";
    case DICT_LEET_MATCH:
      return "dictionary word with look-alike characters";
    case USER_MATCH:
      return "name or user name";
    case USER_LEET_MATCH:
      return "name or user name with look-alike characters";
    case REPEATS_MATCH:
      return "repeat";
    case SEQUENCE_MATCH:
      return "sequence";
    case SPATIAL_MATCH:
      return "keyboard pattern";
    case DATE_MATCH:
      return "date";
    case YEAR_MATCH:
      return "year";
    default:
      return {};  // characters without a pattern, or the uncounted tail of a long one
  }
}

struct Estimate {
  double bits = 0;
  std::string hint;
};

// zxcvbn's estimate of phrase with name and user as words of its own
// dictionary. It copies the passphrase into buffers of its own, which it
// frees without wiping: the library gives us no way to reach them.
Estimate estimate(std::string_view phrase, std::string_view name, std::string_view user) {
  const Secret p(phrase);  // NUL-terminated
  const Secret n(name);
  const Secret u(user);
  std::array<const char*, 3> words = {nullptr, nullptr, nullptr};
  std::size_t w = 0;
  // zxcvbn reads the words up to the first null pointer, so they are packed to the front: with no
  // name and the user "ann" the array is {"ann", null, null}. The third slot keeps a terminator
  // when both are given.
  if (!n.empty()) words[w++] = n.c_str();
  if (!u.empty()) words[w++] = u.c_str();
  ZxcMatch_t* info = nullptr;
  Estimate out;
  out.bits = ZxcvbnMatch(p.c_str(), words.data(), &info);
  for (const ZxcMatch_t* m = info; m != nullptr; m = m->Next) {
    const std::string_view word = pattern_word(m->Type);
    // Each kind is named once, however many parts of the passphrase match it: three repeats give
    // one "repeat".
    if (word.empty() || out.hint.find(word) != std::string::npos) continue;
    if (!out.hint.empty()) out.hint += ", ";
    out.hint += word;
  }
  // The list belongs to the library's allocator and is freed only after the walk; the hint holds
  // its own copy of the words.
  ZxcvbnFreeInfo(info);
  return out;
}

}  // namespace

AuditRow audit_phrase(std::string_view phrase, std::string_view name, std::string_view user,
                      const AuditOptions& options) {
  AuditRow row;
  row.length = characters(phrase);
  row.short_phrase = row.length < options.min_length;
  Estimate est = estimate(phrase, name, user);
  row.bits = est.bits;
  // Compared before rounding: an estimate of 39.96 against a bound of 40 is weak, although it
  // prints as 40.0.
  row.weak = est.bits < options.weak_bits;
  row.hint = std::move(est.hint);
  const Secret folded_phrase = folded(phrase);
  row.name = overlap(folded_phrase, name);
  row.user = overlap(folded_phrase, user);
  return row;
}

Audit audit_entries(const EntryList& entries, const AuditOptions& options) {
  Audit audit{options, {}};
  audit.rows.resize(entries.size());
  // The keys are views, so no passphrase is copied, but the bytes they point to must stay in place
  // until the last loop is done.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_phrase;
  by_phrase.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryList::Entry e = entries[i];
    audit.rows[i] = audit_phrase(e.phrase, e.name, e.user, options);
    audit.rows[i].index = i;
    if (!e.phrase.empty()) by_phrase[e.phrase].push_back(i);
  }
  // The map's order does not matter: a group writes only to its own rows, and its indices were
  // added in ascending order. If entries 0, 2 and 5 share a passphrase, row 2 gets {0, 5}.
  for (const auto& [phrase, group] : by_phrase) {
    if (group.size() < 2) continue;
    for (const std::size_t i : group) {
      std::vector<std::size_t>& others = audit.rows[i].reused_with;
      others.reserve(group.size() - 1);
      for (const std::size_t j : group) {
        if (j != i) others.push_back(j);
      }
    }
  }
  return audit;
}

bool found_anything(const Audit& audit) noexcept {
  return std::any_of(audit.rows.begin(), audit.rows.end(),
                     [](const AuditRow& r) { return r.any(); });
}

int audit_status(const Audit& audit) noexcept { return found_anything(audit) ? 1 : 0; }

namespace {

std::string bits_text(double bits) {
  std::array<char, 32> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%.1f", bits);
  return {buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0};
}

std::string_view overlap_word(Overlap o) noexcept {
  switch (o) {
    case Overlap::none:
      return "none";
    case Overlap::contains:
      return "contains";
    case Overlap::equals:
      return "equals";
  }
  return "none";
}

// text with every C0 control character and DEL as U+FFFD.
Secret shown(std::string_view text) {
  Secret out;
  reserve_wiped(out, text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Testing single bytes is enough, since the bytes of a multi-byte UTF-8 character are all 0x80
    // or above.
    if (b < 0x20 || b == 0x7F) {
      make_room_wiped(out, 3);
      out.append("\xEF\xBF\xBD");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string findings_text(const AuditRow& r, const AuditOptions& options) {
  std::string out;
  const auto add = [&](std::string_view piece) {
    if (!out.empty()) out += "; ";
    out += piece;
  };
  if (!r.reused_with.empty()) {
    std::string s = "reused by";
    // Indices are printed from 1, matching the table's first column: {0, 4} gives "reused by #1,
    // #5".
    for (std::size_t k = 0; k < r.reused_with.size(); ++k) {
      s += k == 0 ? " #" : ", #";
      s += std::to_string(r.reused_with[k] + 1);
    }
    add(s);
  }
  if (r.short_phrase) {
    add("short: " + std::to_string(r.length) + " characters, under " +
        std::to_string(options.min_length));
  }
  if (r.weak) {
    std::string s = "weak: " + bits_text(r.bits) + " bits";
    if (!r.hint.empty()) s += " (" + r.hint + ")";
    add(s);
  }
  if (r.name == Overlap::equals) add("is the name");
  if (r.name == Overlap::contains) add("contains the name");
  if (r.user == Overlap::equals) add("is the user name");
  if (r.user == Overlap::contains) add("contains the user name");
  return out;
}

Secret audit_table(const Audit& audit, const EntryList& entries, bool show_phrases) {
  std::vector<std::array<Secret, 5>> lines;  // number, name, user, passphrase, findings
  lines.push_back(
      {Secret("#"), Secret("name"), Secret("user"), Secret("passphrase"), Secret("findings")});
  for (const AuditRow& r : audit.rows) {
    if (!r.any()) continue;
    const EntryList::Entry e = entries[r.index];
    lines.push_back({Secret(std::to_string(r.index + 1)), shown(e.name), shown(e.user),
                     show_phrases ? shown(e.phrase) : Secret(),
                     Secret(findings_text(r, audit.options))});
  }
  // The heading line is not a finding.
  const std::size_t found = lines.size() - 1;
  const std::string total = std::to_string(audit.rows.size());
  if (found == 0) return Secret("no findings in " + total + " entries\n");

  std::array<std::size_t, 5> width{};
  for (const auto& l : lines) {
    // The headings are measured too, so a column is at least as wide as its title and the padding
    // below cannot go under zero.
    for (std::size_t c = 0; c < l.size(); ++c) width[c] = std::max(width[c], characters(l[c]));
  }
  Secret out;
  for (const auto& l : lines) {
    for (std::size_t c = 0; c < l.size(); ++c) {
      if (c == 3 && !show_phrases) continue;
      const Secret& cell = l[c];
      // An upper bound for the cell and its padding. The last column is not padded, so its share
      // also covers the line feed.
      make_room_wiped(out, cell.size() + width[c] + 2);
      out.append(cell);
      if (c + 1 < l.size()) out.append(width[c] - characters(cell) + 2, ' ');
    }
    out.push_back('\n');
  }
  const std::string summary = std::to_string(found) + " of " + total + " entries have findings\n";
  make_room_wiped(out, summary.size());
  out.append(summary);
  return out;
}

Secret audit_json(const Audit& audit, const EntryList& entries, bool show_phrases) {
  Secret out;
  const auto put = [&](std::string_view text) {
    make_room_wiped(out, text.size());
    out.append(text);
  };
  // Escaping can lengthen the text, so the room is taken from the escaped size, not from
  // text.size().
  const auto put_string = [&](std::string_view text) {
    make_room_wiped(out, json_string_size(text));
    put_json_string(out, text);
  };
  put("{\"entries\":" + std::to_string(audit.rows.size()) +
      ",\"min_length\":" + std::to_string(audit.options.min_length) +
      ",\"weak_bits\":" + bits_text(audit.options.weak_bits) + ",\"findings\":[");
  bool first = true;
  for (const AuditRow& r : audit.rows) {
    if (!r.any()) continue;
    const EntryList::Entry e = entries[r.index];
    // The comma goes before every object but the first, so none trails.
    put(first ? "\n{\"number\":" : ",\n{\"number\":");
    first = false;
    put(std::to_string(r.index + 1));
    put(",\"name\":");
    put_string(e.name);
    put(",\"user\":");
    put_string(e.user);
    if (show_phrases) {
      put(",\"passphrase\":");
      put_string(e.phrase);
    }
    put(",\"reused_with\":[");
    for (std::size_t k = 0; k < r.reused_with.size(); ++k) {
      if (k > 0) put(",");
      put(std::to_string(r.reused_with[k] + 1));
    }
    put("],\"length\":" + std::to_string(r.length));
    put(r.short_phrase ? ",\"short\":true" : ",\"short\":false");
    put(",\"bits\":" + bits_text(r.bits));
    put(r.weak ? ",\"weak\":true" : ",\"weak\":false");
    put(",\"hint\":");
    put_string(r.hint);
    put(",\"name_in_passphrase\":\"");
    put(overlap_word(r.name));
    put("\",\"user_in_passphrase\":\"");
    put(overlap_word(r.user));
    put("\"}");
  }
  // With no findings the array closes at once, as "[]".
  put(first ? "]}\n" : "\n]}\n");
  return out;
}

}  // namespace moltenbox
