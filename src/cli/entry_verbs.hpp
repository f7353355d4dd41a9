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

inline constexpr std::array kListOptions = {KnownOption{"json", 0, false}};
inline constexpr std::array kShowOptions = {
    KnownOption{"number", 'n', true}, KnownOption{"field", 0, true}, KnownOption{"json", 0, false}};
inline constexpr std::array kAddOptions = {
    KnownOption{"passphrase-fd", 0, true}, KnownOption{"generate", 0, true},
    KnownOption{"numbers", 0, false},      KnownOption{"special", 0, false},
    KnownOption{"words", 0, true},         KnownOption{"separator", 0, true},
    KnownOption{"duplicate", 0, false}};
inline constexpr std::array kEditOptions = {
    KnownOption{"number", 'n', true},      KnownOption{"name", 0, true},
    KnownOption{"user", 0, true},          KnownOption{"passphrase", 0, false},
    KnownOption{"passphrase-fd", 0, true}, KnownOption{"generate", 0, true},
    KnownOption{"numbers", 0, false},      KnownOption{"special", 0, false},
    KnownOption{"words", 0, true},         KnownOption{"separator", 0, true}};
inline constexpr std::array kRemoveOptions = {KnownOption{"number", 'n', true},
                                              KnownOption{"yes", 0, false}};

inline constexpr Verb kListVerb{
    "list",
    "list [--json]",
    "List every entry: number, name and user name",
    "Prints one line per entry in file order: its number, a tab, its name, a tab and its\n"
    "user name. Passphrases are never listed. --json prints a JSON array of objects\n"
    "with the members number, name and user.\n",
    kListOptions,
    cmd_list,
    VerbLock::reader};

inline constexpr Verb kShowVerb{
    "show",
    "show (NAME | --number N) [--field name|user|passphrase] [--json]",
    "Show one entry with its passphrase",
    "NAME is matched as the view page matches it (the same Unicode lower-case form);\n"
    "of several entries with that name the first is shown and standard error names the\n"
    "others. --number N (-n N) takes the entry of that number in the list. --field\n"
    "prints that field alone and a line feed; --json prints a JSON object with the\n"
    "members number, name, user and passphrase.\n",
    kShowOptions,
    cmd_show,
    VerbLock::reader};

inline constexpr Verb kAddVerb{
    "add",
    "add NAME USER [--duplicate] [--passphrase-fd N | --generate SIZE [--numbers]"
    " [--special] | --words N [--separator S]]",
    "Add an entry at the end of the vault",
    "The passphrase is typed twice at the terminal, read as one line from descriptor N,\n"
    "or generated: SIZE characters (1 to 1048576) of letters, with digits for --numbers\n"
    "and punctuation for --special, as the generator page makes them, or N words of the\n"
    "EFF large word list with S between them, as generate makes them. A NAME that an\n"
    "entry has already (in the same lower-case form) is refused, since the view page\n"
    "shows only the first entry of a name, unless --duplicate is given.\n",
    kAddOptions,
    cmd_add};

inline constexpr Verb kEditVerb{
    "edit",
    "edit (NAME | --number N) [--name NEW] [--user NEW] [--passphrase | --passphrase-fd N |"
    " --generate SIZE [--numbers] [--special] | --words N [--separator S]]",
    "Change an entry's name, user name or passphrase",
    "--passphrase asks for the new passphrase twice at the terminal; --passphrase-fd,\n"
    "--generate and --words as for add. A name that several entries share is refused\n"
    "with their numbers: choose one with --number.\n",
    kEditOptions,
    cmd_edit};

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
