/*
 * Turns a NAME or --number into one position in the vault, in two stages. entry_choice needs only
 * the command line, so callers can run it before the login; choose needs the loaded vault and
 * resolves what the first stage returned.
 */
#include "cli/entry_choice.hpp"

#include <string>
#include <vector>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "cli/find_verb.hpp"
#include "cli/output.hpp"

namespace moltenbox {

EntryChoice entry_choice(const Parsed& p, std::size_t extra_args) {
  EntryChoice choice;
  if (const auto n = p.get("number")) {
    if (p.args.size() != extra_args) throw UsageError{"give either a NAME or --number, not both"};
    choice.number = parse_number(*n, 0xFFFFFFFFFFFFUL, "--number");
    if (choice.number == 0) throw UsageError{"--number counts from 1"};
    return choice;
  }
  // The entry's name comes first and the extra arguments after it, so this check also makes
  // front() below valid.
  if (p.args.size() != extra_args + 1) throw UsageError{"give the entry: a NAME or --number N"};
  if (!is_utf8(p.args.front())) throw UsageError{"the name is not UTF-8"};
  // The view page trims the name typed.
  choice.name = std::string(trim(p.args.front()));
  return choice;
}

std::size_t choose(Context& c, const Manager& m, const EntryChoice& choice, Shared shared) {
  if (!choice.name) {
    if (choice.number > m.passwords.size()) {
      throw Refusal{std::string(kNoEntryNumber) + std::to_string(choice.number) +
                    " (the vault holds " + std::to_string(m.passwords.size()) + ")"};
    }
    // entry_choice has refused 0, so this cannot wrap: with 3 entries, --number 3 gives position 2
    // and 4 is refused above.
    return choice.number - 1;
  }
  const std::vector<std::size_t> found = m.password_find(*choice.name);
  if (found.empty()) throw no_entry_named(c.out, m.passwords, *choice.name);
  if (found.size() > 1) {
    const std::string sharing =
        "entries " + numbers_text(found) + std::string(kShareTheName) + *choice.name + "\"";
    if (shared == Shared::refused) throw Refusal{sharing + "; choose one with --number"};
    warn(c, sharing + "; showing " + std::to_string(found.front() + 1) +
                " (choose another with --number)");
  }
  return found.front();
}

}  // namespace moltenbox
