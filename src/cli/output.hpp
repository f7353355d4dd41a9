// What moltenbox-cli prints on standard output: lines for people, JSON for
// scripts. Pure: each function returns the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "manager/entries.hpp"
#include "manager/vault_check.hpp"
#include "transfer/json.hpp"

namespace moltenbox {

// The list's JSON line for entry number, "  {...}", without separator.
void put_list_json(std::string& out, std::size_t number, const EntryList::Entry& e,
                   JsonFor where = JsonFor::file);

// One entry in full as a JSON object and a line feed.
[[nodiscard]] Secret entry_json(std::size_t number, const EntryList::Entry& e,
                                JsonFor where = JsonFor::file);

// The names of entries that a shell's completion may offer, each once, in
// the list's order: every name but an empty one and one that holds a
// control character (C0, the tab included, DEL, C1) or is not UTF-8, which
// would act on a terminal or break a completion's lines. Quoting the rest
// for the shell is the completion's.
[[nodiscard]] std::vector<std::string_view> completion_names(const EntryList& entries);

// check's report: one line a problem, then a summary line.
[[nodiscard]] std::string check_report(const VaultInspection& report);
[[nodiscard]] std::string check_json(const VaultInspection& report);

// "record N at byte offset O: what" (or "byte offset O: what" for record 0).
[[nodiscard]] std::string problem_line(const VaultProblem& p);

// "1, 4 and 7" for the positions (from 0) given.
[[nodiscard]] std::string numbers_text(const std::vector<std::size_t>& positions);

}  // namespace moltenbox
