/*
 * Finds entries by a pattern and builds the refusal for a name that matches no entry. Both rely on
 * the manager's finder for matching, and failures leave as thrown UsageError or Refusal.
 */
#include "cli/find_verb.hpp"

#include <string>
#include <vector>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "manager/finder.hpp"
#include "manager/manager.hpp"

namespace moltenbox {

Refusal no_entry_named(const Console& out, const EntryList& entries, std::string_view name) {
  std::string text(kNoEntryNamed);
  text.append(name).append("\"");
  const std::vector<std::size_t> near = nearest_names(entries, name);
  for (std::size_t i = 0; i < near.size(); ++i) {
    // The first name is tested for first, so a lone suggestion never gets " or ". Three names are
    // joined as "A", "B" or "C".
    text.append(i == 0 ? kDidYouMean : i + 1 == near.size() ? " or " : ", ");
    text.append("\"").append(out.for_error(Outside{entries[near[i]].name})).append("\"");
  }
  if (!near.empty()) text += "?";
  return Refusal{text};
}

int cmd_find(Context& c, const Parsed& p) {
  if (p.args.size() != 1) throw UsageError{"find takes a PATTERN"};
  if (!is_utf8(p.args.front())) throw UsageError{"the pattern is not UTF-8"};
  // Trimmed as the view page trims a name.
  const std::string pattern(trim(p.args.front()));
  // Tested after trimming, so a pattern of blanks alone is refused too, before login() is reached.
  if (pattern.empty()) throw UsageError{"the pattern must not be empty (list shows every entry)"};
  const Auth auth = c.prompter.login();
  const Manager m = Manager::init(auth.key).first;
  c.prompter.end_reading();
  const std::vector<Found> found = find_entries(m.passwords, pattern);
  if (found.empty()) throw Refusal{std::string(kNoEntryMatches) + pattern + "\""};
  // As list prints an entry.
  for (const Found& f : found) {
    const EntryList::Entry e = m.passwords[f.position];
    // Positions count from 0, printed numbers from 1.
    c.out.print(std::to_string(f.position + 1), "\t", Outside{e.name}, "\t", Outside{e.user}, "\n");
  }
  return 0;
}

}  // namespace moltenbox
