// moltenbox-cli's verbs on the entries: list, show, add, edit and remove, as
// entries of the verb table (see commands.hpp).
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// list [--json]: every entry's number, name and user name; never a
// passphrase.
[[nodiscard]] int cmd_list(Context& c, const Parsed& p);

// show (NAME | --number N): one entry with its passphrase, or one field.
[[nodiscard]] int cmd_show(Context& c, const Parsed& p);

// add NAME USER: a new entry at the end, its passphrase typed, read from a
// descriptor or generated.
[[nodiscard]] int cmd_add(Context& c, const Parsed& p);

// edit (NAME | --number N): a new name, user name or passphrase.
[[nodiscard]] int cmd_edit(Context& c, const Parsed& p);

// remove (NAME | --number N) [--yes]: asked first at a terminal.
[[nodiscard]] int cmd_remove(Context& c, const Parsed& p);

// A row is the long name, the one-letter form or 0 for none, and whether a value follows: json
// here is a bare --json, while number below can be given as -n 3.
inline constexpr std::array kListOptions = {KnownOption{"json", 0, false}};
// The table cannot say that two options exclude each other: cmd_show itself refuses --field
// together with --json, and entry_choice a NAME together with --number.
inline constexpr std::array kShowOptions = {
    KnownOption{"number", 'n', true}, KnownOption{"field", 0, true}, KnownOption{"json", 0, false}};
// cmd_add reads only duplicate by itself; the others say where the passphrase comes from and are
// left to phrase_plan. A new one of those belongs in edit's table too.
inline constexpr std::array kAddOptions = {
    KnownOption{"passphrase-fd", 0, true}, KnownOption{"generate", 0, true},
    KnownOption{"numbers", 0, false},      KnownOption{"special", 0, false},
    KnownOption{"words", 0, true},         KnownOption{"separator", 0, true},
    KnownOption{"duplicate", 0, false}};
// Unlike add, edit has a bare passphrase option: without any passphrase option it keeps the old
// one, so being asked for a new one must be requested. The two verbs differ in the flag they pass
// to phrase_plan, true for add and false for edit.
inline constexpr std::array kEditOptions = {
    KnownOption{"number", 'n', true},      KnownOption{"name", 0, true},
    KnownOption{"user", 0, true},          KnownOption{"passphrase", 0, false},
    KnownOption{"passphrase-fd", 0, true}, KnownOption{"generate", 0, true},
    KnownOption{"numbers", 0, false},      KnownOption{"special", 0, false},
    KnownOption{"words", 0, true},         KnownOption{"separator", 0, true}};
// cmd_remove settles the matter of yes before the login, through confirmation, so a run that could
// never be confirmed stops before any password is asked.
inline constexpr std::array kRemoveOptions = {KnownOption{"number", 'n', true},
                                              KnownOption{"yes", 0, false}};

// list and show end their records with VerbLock::reader, as they change no entry. The three verbs
// that do change entries leave that field out and take the default of Verb.
inline constexpr Verb kListVerb{
    "list",
    "list [--json]",
    "List every entry: number, name and user name",
    "Prints one line per entry in file order: its number, a tab, its name, a tab and its\n"
    "user name. Passphrases are never listed. --json prints a JSON array of the\n"
    "entries, each the object of show --json without its passphrase.\n",
    kListOptions,
    cmd_list,
    VerbLock::reader};

// The rule for a shared name stated here is the Shared::first that cmd_show passes to choose; edit
// and remove pass Shared::refused. Text and argument have to change together.
inline constexpr Verb kShowVerb{
    "show",
    "show (NAME | --number N) [--field name|user|passphrase] [--json]",
    "Show one entry with its passphrase",
    "NAME is matched as the view page matches it (the same Unicode lower-case form);\n"
    "of several entries with that name the first is shown and standard error names the\n"
    "others. --number N (-n N) takes the entry of that number in the list. --field\n"
    "prints that field alone and a line feed; --json prints the entry as one JSON\n"
    "object, as export writes it: {\"number\": 1, \"name\": ..., \"user\": ...,\n"
    "\"passphrase\": ...}.\n",
    kShowOptions,
    cmd_show,
    VerbLock::reader};

// cmd_add wants exactly two arguments, so an empty user name has to be written as "" and cannot be
// left out.
inline constexpr Verb kAddVerb{
    "add",
    "add NAME USER [--duplicate] [--passphrase-fd N | --generate SIZE [--numbers]"
    " [--special] | --words N [--separator S]]",
    "Add an entry at the end of the vault",
    "USER may be empty (\"\"), as on the create page. The passphrase is typed twice at\n"
    "the terminal, read as one line from descriptor N, or generated: SIZE characters\n"
    "(1 to 1048576) of letters, with digits for --numbers and punctuation for\n"
    "--special, as the generator page makes them, or N words of the EFF large word\n"
    "list with S between them, as generate makes them. A NAME that an entry has\n"
    "already (in the same lower-case form) is refused, since the view page shows only\n"
    "the first entry of a name, unless --duplicate is given.\n",
    kAddOptions,
    cmd_add};

// NAME finds the entry by its present name, and --name gives the one it gets. All the options look
// optional in the usage line, but cmd_edit refuses a run that names nothing to change.
inline constexpr Verb kEditVerb{
    "edit",
    "edit (NAME | --number N) [--name NEW] [--user NEW] [--passphrase | --passphrase-fd N |"
    " --generate SIZE [--numbers] [--special] | --words N [--separator S]]",
    "Change an entry's name, user name or passphrase",
    "--user NEW is the entry's new user name, and may be empty (--user=); the master\n"
    "user name goes before the command. --passphrase asks for the new passphrase\n"
    "twice at the terminal; --passphrase-fd, --generate and --words as for add. A\n"
    "name that several entries share is refused with their numbers: choose one with\n"
    "--number.\n",
    kEditOptions,
    cmd_edit};

// The question is asked after the entry has been found, so it can show the number, name and user
// name; with --yes the closing note is the first to name what went.
inline constexpr Verb kRemoveVerb{
    "remove",
    "remove (NAME | --number N) [--yes]",
    "Remove an entry",
    "A name that several entries share is refused with their numbers: choose one with\n"
    "--number. At a terminal the entry is named and \"yes\" asked before it goes;\n"
    "--yes skips the question, and without a terminal on standard input it is needed.\n",
    kRemoveOptions,
    cmd_remove};

}  // namespace moltenbox
