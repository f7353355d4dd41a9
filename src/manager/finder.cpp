#include "manager/finder.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "base/secret.hpp"
#include "base/text.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kLongestNearPattern = 32;

// The lower-case form of text: ASCII in place, as nearly every name is,
// the rest through ICU.
Secret lowered(std::string_view text) {
  if (!is_ascii(text)) return Secret(lower(text));
  Secret out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The code points of text, which is UTF-8, into out.
void decode(std::string_view text, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1Fu : n == 3 ? b & 0x0Fu : b & 0x07u;
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    out += c;
    i += n;
  }
}

// Whether the characters of pattern come in text in their order.
bool subsequence(std::u32string_view pattern, std::u32string_view text) {
  std::size_t at = 0;
  for (const char32_t c : text) {
    if (at < pattern.size() && pattern[at] == c) ++at;
  }
  return at == pattern.size();
}

// Buffers reused over a search, wiped at its end: they hold names.
struct Scratch {
  std::u32string pattern;
  std::u32string text;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    sodium_memzero(pattern.data(), pattern.size() * sizeof(char32_t));
    sodium_memzero(text.data(), text.size() * sizeof(char32_t));
  }
};

// match_entry with the pattern's code points already in scratch.pattern.
std::optional<Match> match_with(Scratch& scratch, std::string_view pattern, std::string_view name,
                                std::string_view user, bool by_user) {
  if (name == pattern) return Match{MatchRank::exact};
  if (name.starts_with(pattern)) return Match{MatchRank::prefix};
  // Whole UTF-8 sequences match whole ones only, so a match of the bytes
  // is one of the characters.
  if (name.find(pattern) != std::string_view::npos) return Match{MatchRank::substring};
  if (by_user && user.find(pattern) != std::string_view::npos) return Match{MatchRank::user};
  decode(name, scratch.text);
  if (subsequence(scratch.pattern, scratch.text)) return Match{MatchRank::subsequence};
  const std::size_t allowed = slips_allowed(scratch.pattern.size());
  if (allowed == 0) return std::nullopt;
  const std::size_t slips = prefix_slips(scratch.pattern, scratch.text, allowed);
  if (slips <= allowed) return Match{MatchRank::near, slips};
  return std::nullopt;
}

bool better(const Found& a, const Found& b) {
  if (a.match.rank != b.match.rank) return a.match.rank < b.match.rank;
  return a.match.edits < b.match.edits;
}

std::vector<Found> ranked(const EntryList& entries, std::string_view pattern, bool by_user) {
  const Secret p = lowered(pattern);
  Scratch scratch;
  decode(p, scratch.pattern);
  std::vector<Found> found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryList::Entry e = entries[i];
    const Secret name = lowered(e.name);
    const Secret user = by_user ? lowered(e.user) : Secret();
    if (const std::optional<Match> m = match_with(scratch, p, name, user, by_user)) {
      found.push_back({i, *m});
    }
  }
  // Stable: ties keep the list's order.
  std::stable_sort(found.begin(), found.end(), better);
  return found;
}

}  // namespace

std::size_t slips_allowed(std::size_t pattern_chars) noexcept {
  if (pattern_chars > kLongestNearPattern) return 0;
  return std::min<std::size_t>(3, (pattern_chars + 1) / 4);
}

std::size_t prefix_slips(std::u32string_view pattern, std::u32string_view text, std::size_t limit) {
  if (pattern.empty()) return 0;
  // A beginning longer than the pattern by more than limit is more than
  // limit slips away.
  text = text.substr(0, std::min(text.size(), pattern.size() + limit));
  const std::size_t n = text.size();
  // Rows i - 2, i - 1 and i of the table of slips between pattern[0, i)
  // and text[0, j).
  std::vector<std::size_t> before(n + 1);
  std::vector<std::size_t> last(n + 1);
  std::vector<std::size_t> row(n + 1);
  for (std::size_t j = 0; j <= n; ++j) last[j] = j;
  for (std::size_t i = 1; i <= pattern.size(); ++i) {
    row[0] = i;
    std::size_t lowest = row[0];
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t change = last[j - 1] + (pattern[i - 1] == text[j - 1] ? 0 : 1);
      std::size_t v = std::min({last[j] + 1, row[j - 1] + 1, change});
      if (i > 1 && j > 1 && pattern[i - 1] == text[j - 2] && pattern[i - 2] == text[j - 1]) {
        v = std::min(v, before[j - 2] + 1);
      }
      row[j] = v;
      lowest = std::min(lowest, v);
    }
    // Every later row is at least the least of this one.
    if (lowest > limit) return limit + 1;
    std::swap(before, last);
    std::swap(last, row);
  }
  return std::min(*std::min_element(last.begin(), last.end()), limit + 1);
}

std::optional<Match> match_entry(std::string_view pattern, std::string_view name,
                                 std::string_view user, bool by_user) {
  Scratch scratch;
  decode(pattern, scratch.pattern);
  return match_with(scratch, pattern, name, user, by_user);
}

std::vector<Found> find_entries(const EntryList& entries, std::string_view pattern) {
  return ranked(entries, pattern, true);
}

std::vector<std::size_t> nearest_names(const EntryList& entries, std::string_view name,
                                       std::size_t most) {
  std::vector<std::size_t> out;
  std::vector<Secret> offered;
  for (const Found& f : ranked(entries, name, false)) {
    if (out.size() == most) break;
    Secret form = lowered(entries[f.position].name);
    if (std::find(offered.begin(), offered.end(), form) != offered.end()) continue;
    offered.push_back(std::move(form));
    out.push_back(f.position);
  }
  return out;
}

}  // namespace moltenbox
