// moltenbox-cli's verb table: every verb, one row each. A verb lives in its
// family's file (entry_verbs, find_verb, clip_verb, passwd_verb,
// repair_verbs, backup_verbs, export_verb, import_verb, audit_verb,
// generate_verb, merge_verb, agent_verbs, names_verb), with its record (see
// verb.hpp) beside its code; adding one is a new row here.
#pragma once

#include <span>
#include <string_view>

#include "cli/verb.hpp"

namespace moltenbox {

// Every verb, in the order the overview lists them.
[[nodiscard]] std::span<const Verb> verbs() noexcept;

// The verb called name, or nullptr; besides those of verbs(), the hidden
// one that the shells' completions run (names_verb.hpp).
[[nodiscard]] const Verb* find_verb(std::string_view name) noexcept;

}  // namespace moltenbox
