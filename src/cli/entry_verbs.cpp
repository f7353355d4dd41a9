/*
 * Runs the verbs that read or change entries, along one path: check what the command line alone
 * can tell, log in, load the vault, then print or change. Checking first means that a mistyped
 * command asks for no password. The reading verbs call end_reading once the vault is loaded. The
 * changing ones touch the entries in a single password_ call near the end, so a refusal before it
 * leaves them as they were. Positions count from 0 in the code and from 1 in what is printed.
 */
#include "cli/entry_verbs.hpp"

#include <sodium.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/messages.hpp"
#include "base/secret.hpp"
#include "cli/entry_choice.hpp"
#include "cli/output.hpp"
#include "cli/phrase_plan.hpp"
#include "transfer/json.hpp"

namespace moltenbox {
namespace {

// A save begun while the vault is read has its temporary file beside the
// vault until it is made: only when nothing waits for an answer after the
// load, so that a run ended at a prompt leaves no such file.
Records records_for(const Context& c, const PhrasePlan& plan) {
  // Either question is enough to hold the save back: the key confirmation and the passphrase both
  // come after the load in cmd_add and cmd_edit.
  return c.prompter.key_confirmation_asks() || phrase_may_wait(plan) ? Records::kept_until_asked
                                                                     : Records::kept;
}

}  // namespace

int cmd_list(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"list takes no arguments"};
  const Auth auth = c.prompter.login();
  const Manager m = load_vault(auth);
  c.prompter.end_reading();
  if (!p.has("json")) {
    // Straight from the vault into the output buffer, as the list page.
    char digits[24];
    std::size_t number = 0;
    for (const EntryList::Entry e : m.passwords) {
      // A 64-bit count has at most 20 digits, so the 24 bytes suffice and the error of to_chars is
      // not looked at.
      const auto end = std::to_chars(digits, digits + sizeof digits, ++number).ptr;
      c.out.print(std::string_view(digits, static_cast<std::size_t>(end - digits)), "\t",
                  Outside{e.name}, "\t", Outside{e.user}, "\n");
    }
    return 0;
  }
  const JsonFor json = json_for(c.out);
  // An empty vault prints "[" here and "]" after the loop, giving "[]" on one line; otherwise each
  // entry has a line of its own.
  c.out.print(m.passwords.empty() ? "[" : "[\n");
  Secret line;
  std::size_t number = 0;
  for (const EntryList::Entry e : m.passwords) {
    // Reserved before the row is written, so that line need not grow while it holds an entry's
    // text. The passphrase is given as empty, since the list leaves it out.
    reserve_wiped(line, 4 + entry_json_size({number, e.name, e.user, {}, false}, json));
    put_list_json(line, ++number, e, json);
    line += number == m.passwords.size() ? "\n" : ",\n";
    c.out.print(line);
    // Wiped before clear, which sets the size to 0 and would leave nothing for sodium_memzero to
    // cover.
    sodium_memzero(line.data(), line.size());
    line.clear();
  }
  c.out.print("]\n");
  return 0;
}

int cmd_show(Context& c, const Parsed& p) {
  const EntryChoice choice = entry_choice(p, 0);
  const auto field = p.get("field");
  if (field && *field != "name" && *field != "user" && *field != "passphrase") {
    throw UsageError{"--field takes name, user or passphrase, not \"" + *field + "\""};
  }
  if (field && p.has("json")) throw UsageError{"give either --field or --json"};
  const Auth auth = c.prompter.login();
  const Manager m = load_vault(auth);
  c.prompter.end_reading();
  const std::size_t i = choose(c, m, choice, Shared::first);
  const EntryList::Entry e = m.passwords[i];
  if (field) {
    // The check before the login let three names through, so whatever is neither name nor user is
    // passphrase.
    const std::string_view value = *field == "name" ? e.name : *field == "user" ? e.user : e.phrase;
    c.out.print(Outside{value}, "\n");
  } else if (p.has("json")) {
    c.out.print(entry_json(i + 1, e, json_for(c.out)));
  } else {
    c.out.print("Name:\t", Outside{e.name}, "\nUsername:\t", Outside{e.user}, "\nPassphrase:\t",
                Outside{e.phrase}, "\n");
  }
  return 0;
}

int cmd_add(Context& c, const Parsed& p) {
  if (p.args.size() != 2) throw UsageError{"add takes a NAME and a USER"};
  const std::string name = entry_text(p.args[0], "the name");
  const std::string user = entry_user_text(p.args[1], "the user name");
  const PhrasePlan plan = phrase_plan(p, true);
  const Auth auth = c.prompter.login();
  Manager m = load_vault(auth, records_for(c, plan));
  // The view page shows the first entry of a name: a second would be out
  // of its reach for good.
  if (const std::vector<std::size_t> same = m.password_find(name);
      !same.empty() && !p.has("duplicate")) {
    throw Refusal{"entry " + std::to_string(same.front() + 1) + std::string(kAlreadyNamed) +
                  c.out.for_error(Outside{m.passwords[same.front()].name}) +
                  std::string(kDuplicateRefused)};
  }
  // Comes after the duplicate check, so that a refused name costs the user no further questions.
  c.prompter.confirm_key(auth, m.passwords);
  Secret phrase = take_phrase(c, plan);
  m.password_create(Secret(name), Secret(user), std::move(phrase));
  // The new entry is the last one, so the size after the change is its number: added to 4 entries,
  // it is entry 5.
  c.out.note("Added entry ", std::to_string(m.passwords.size()), ": ",
             c.out.for_error(Outside{name}), "\n");
  return 0;
}

int cmd_edit(Context& c, const Parsed& p) {
  const EntryChoice choice = entry_choice(p, 0);
  std::optional<std::string> name;
  std::optional<std::string> user;
  if (const auto n = p.get("name")) name = entry_text(*n, "the new name");
  if (const auto u = p.get("user")) user = entry_user_text(*u, "the new user name");
  const PhrasePlan plan = phrase_plan(p, false);
  // The optionals are tested, not their text: --user= gives an empty user name, which still counts
  // as a change.
  if (!name && !user && plan.from == PhrasePlan::From::none) {
    throw UsageError{"say what to change: --name, --user or a new passphrase"};
  }
  const Auth auth = c.prompter.login();
  Manager m = load_vault(auth, records_for(c, plan));
  c.prompter.confirm_key(auth, m.passwords);
  // Chosen before the passphrase is taken, so that a missing or shared name is refused before
  // anyone types a new one.
  const std::size_t i = choose(c, m, choice, Shared::refused);
  const Secret phrase = take_phrase(c, plan);
  const EntryList::Entry old = m.passwords[i];
  // Each field not asked for is filled from the old entry, because password_replace takes all
  // three. They are copies, so the call is not handed text out of the entry it replaces.
  const Secret new_name(name ? std::string_view(*name) : old.name);
  const Secret new_user(user ? std::string_view(*user) : old.user);
  const Secret new_phrase(plan.from == PhrasePlan::From::none ? old.phrase
                                                              : std::string_view(phrase));
  m.password_replace(i, new_name, new_user, new_phrase);
  c.out.note("Changed entry ", std::to_string(i + 1), ": ", c.out.for_error(Outside{new_name}),
             "\n");
  return 0;
}

int cmd_remove(Context& c, const Parsed& p) {
  const EntryChoice choice = entry_choice(p, 0);
  // Nothing keeps a removed entry: with nobody to ask, only --yes says
  // that the right one was named.
  const Confirmation confirm = confirmation(p);
  if (confirm == Confirmation::no_terminal) throw UsageError{std::string(kNoTerminalToConfirm)};
  const Auth auth = c.prompter.login();
  Manager m =
      load_vault(auth, confirm == Confirmation::ask ? Records::kept_until_asked : Records::kept);
  const std::size_t i = choose(c, m, choice, Shared::refused);
  // A copy, because the entry is gone by the time the closing note names it.
  const Secret name(m.passwords[i].name);
  if (confirm == Confirmation::ask) {
    const EntryList::Entry e = m.passwords[i];
    // The removal below runs whenever this call returns, so an answer other than yes has to leave
    // by an exception.
    c.prompter.confirm_change(
        [&](Console& tty) {
          tty.print("Entry ", std::to_string(i + 1), ", ", Outside{e.name}, " (", Outside{e.user},
                    "), will be removed for good.\n");
        },
        "Remove it?", kNoTerminalToConfirm);
  }
  m.password_remove(i);
  c.out.note("Removed entry ", std::to_string(i + 1), ": ", c.out.for_error(Outside{name}), "\n");
  return 0;
}

}  // namespace moltenbox
