/*
 * Prints completion names only when held_login yields a login without a prompt, returning
 * kRefusedStatus otherwise; reading ends once the vault is loaded, before printing starts.
 */
#include "cli/names_verb.hpp"

#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace moltenbox {

int cmd_complete_names(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"__complete-names takes no arguments"};
  const std::optional<Auth> auth = c.prompter.held_login();
  if (!auth) return kRefusedStatus;
  const Manager m = load_vault(*auth);
  c.prompter.end_reading();
  for (const std::string_view name : completion_names(m.passwords)) c.out.print(name, "\n");
  return 0;
}

}  // namespace moltenbox
