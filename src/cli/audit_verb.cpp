/*
 * Logs in, loads the vault and audits its entries, then prints one report, as a table or as JSON,
 * and returns a status drawn from the same findings.
 */
#include "cli/audit_verb.hpp"

#include "base/limits.hpp"
#include "transfer/audit.hpp"

namespace moltenbox {

int cmd_audit(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"audit takes no arguments"};
  AuditOptions options;
  if (const auto n = p.get("min-length")) {
    options.min_length = parse_number(*n, kMaxLine, "--min-length");
  }
  const bool show = p.has("show-passphrases");
  const bool json = p.has("json");
  const Auth auth = c.prompter.login();
  const Manager m = load_vault(auth);
  // The audit and either report work on the entries already loaded in m.
  c.prompter.end_reading();
  const Audit audit = audit_entries(m.passwords, options);
  c.out.print(json ? audit_json(audit, m.passwords, show) : audit_table(audit, m.passwords, show));
  return audit_status(audit);
}

}  // namespace moltenbox
