#include "cli/commands.hpp"

#include <array>

#include "cli/agent_verbs.hpp"
#include "cli/audit_verb.hpp"
#include "cli/backup_verbs.hpp"
#include "cli/clip_verb.hpp"
#include "cli/entry_verbs.hpp"
#include "cli/export_verb.hpp"
#include "cli/find_verb.hpp"
#include "cli/generate_verb.hpp"
#include "cli/import_verb.hpp"
#include "cli/init_verb.hpp"
#include "cli/merge_verb.hpp"
#include "cli/names_verb.hpp"
#include "cli/passwd_verb.hpp"
#include "cli/repair_verbs.hpp"
#include "cli/run.hpp"

namespace moltenbox {
namespace {

// One row a verb, in the order the overview lists them; its family's file
// beside it.
constexpr std::array kVerbs = {
    kInitVerb,         // init_verb
    kListVerb,         // entry_verbs
    kFindVerb,         // find_verb
    kShowVerb,         // entry_verbs
    kClipVerb,         // clip_verb
    kAddVerb,          // entry_verbs
    kEditVerb,         // entry_verbs
    kRemoveVerb,       // entry_verbs
    kPasswdVerb,       // passwd_verb
    kCheckVerb,        // repair_verbs
    kSalvageVerb,      // repair_verbs
    kBackupVerb,       // backup_verbs
    kRestoreVerb,      // backup_verbs
    kExportVerb,       // export_verb
    kImportVerb,       // import_verb
    kAuditVerb,        // audit_verb
    kMergeVerb,        // merge_verb
    kMergeDriverVerb,  // merge_verb
    kGenerateVerb,     // generate_verb
    kUnlockVerb,       // agent_verbs
    kLockVerb,         // agent_verbs
    kHelpVerb,         // run
};

// Verbs for other programs, not for people: run by name, and neither in
// the overview nor in the completions.
constexpr std::array kHiddenVerbs = {
    kCompleteNamesVerb,  // names_verb
};

}  // namespace

// The table is a constant with static storage, so the span stays valid for the whole run.
std::span<const Verb> verbs() noexcept { return kVerbs; }

const Verb* find_verb(std::string_view name) noexcept {
  for (const Verb& v : kVerbs) {
    if (v.name == name) return &v;
  }
  for (const Verb& v : kHiddenVerbs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace moltenbox
