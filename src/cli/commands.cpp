#include "cli/commands.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "base/fatal.hpp"
#include "base/hardening.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "cli/agent_verbs.hpp"
#include "cli/backup_check.hpp"
#include "cli/clip_verb.hpp"
#include "cli/find_verb.hpp"
#include "cli/generate_verb.hpp"
#include "cli/json.hpp"
#include "cli/merge_verb.hpp"
#include "cli/output.hpp"
#include "cli/transfer_verbs.hpp"
#include "manager/manager.hpp"
#include "manager/vault_check.hpp"
#include "resource/backup_copy.hpp"
#include "resource/change_lock.hpp"
#include "resource/resource_file.hpp"
#include "resource/session_lock.hpp"
#include "resource/transaction.hpp"
#include "secure/secure.hpp"

#ifndef MOLTENBOX_VERSION
#define MOLTENBOX_VERSION "unknown"
#endif

namespace moltenbox {
namespace {

constexpr std::string_view kProgram = "moltenbox-cli";
constexpr std::string_view kGlobalUsage =
    "moltenbox-cli [-C DIR] [--password-fd N] [--user NAME] COMMAND [OPTIONS] [ARGS]";
constexpr std::string_view kPhraseHint =
    "no terminal to ask for the passphrase (use --passphrase-fd N, --generate SIZE or --words N)";
constexpr std::string_view kNewPasswordHint =
    "no terminal to ask for the new master password (use --new-password-fd N)";

// The files of res, in the order a change lists them.
constexpr std::initializer_list<std::string_view> kFiles = {kAccountPath, kVerifierPath,
                                                            kVaultPath};

void warn(Context& c, std::string_view text) {
  c.out.report(std::string(kProgram) + ": " + std::string(text));
}

Manager load_vault(const Auth& auth) { return Manager::init(auth.key).first; }

// JSON shown at a terminal escapes the controls that JSON itself allows raw.
JsonFor json_for(const Console& out) {
  return out.at_terminal() ? JsonFor::terminal : JsonFor::file;
}

}  // namespace

// ---------------------------------------------------------------------------
// Choosing an entry: a name as the view page matches it, or --number.

EntryChoice entry_choice(const Parsed& p, std::size_t extra_args) {
  EntryChoice choice;
  if (const auto n = p.get("number")) {
    if (p.args.size() != extra_args) throw UsageError{"give either a NAME or --number, not both"};
    choice.number = parse_number(*n, 0xFFFFFFFFFFFFUL, "--number");
    if (choice.number == 0) throw UsageError{"--number counts from 1"};
    return choice;
  }
  if (p.args.size() != extra_args + 1) throw UsageError{"give the entry: a NAME or --number N"};
  if (!is_utf8(p.args.front())) throw UsageError{"the name is not UTF-8"};
  // The view page trims the name typed.
  choice.name = std::string(trim(p.args.front()));
  return choice;
}

std::size_t choose(Context& c, const Manager& m, const EntryChoice& choice, bool exclusive) {
  if (!choice.name) {
    if (choice.number > m.passwords.size()) {
      throw Refusal{std::string(kNoEntryNumber) + std::to_string(choice.number) +
                    " (the vault holds " + std::to_string(m.passwords.size()) + ")"};
    }
    return choice.number - 1;
  }
  const std::vector<std::size_t> found = m.password_find(*choice.name);
  if (found.empty()) throw no_entry_named(c.out, m.passwords, *choice.name);
  if (found.size() > 1) {
    const std::string shared =
        "entries " + numbers_text(found) + std::string(kShareTheName) + *choice.name + "\"";
    if (exclusive) throw Refusal{shared + "; choose one with --number"};
    warn(c, shared + "; showing " + std::to_string(found.front() + 1) +
                " (choose another with --number)");
  }
  return found.front();
}

namespace {

// ---------------------------------------------------------------------------
// Where a new passphrase comes from: checked before any prompt, taken after
// the login.

struct PhrasePlan {
  enum class From { none, typed, fd, generated } from = From::none;
  int fd = -1;
  Generation generation;
};

int descriptor(const Parsed& p, std::string_view option) {
  return parse_descriptor(*p.get(option), option);
}

PhrasePlan phrase_plan(const Parsed& p, bool typed_by_default) {
  PhrasePlan plan;
  const int sources = int{p.has("passphrase")} + int{p.has("passphrase-fd")} +
                      int{p.has("generate")} + int{p.has("words")};
  if (sources > 1) {
    throw UsageError{"choose one of --passphrase, --passphrase-fd, --generate and --words"};
  }
  const std::optional<Generation> generation = generation_asked(p, p.get("generate"), "--generate");
  if (p.has("passphrase-fd")) {
    plan.from = PhrasePlan::From::fd;
    plan.fd = descriptor(p, "passphrase-fd");
  } else if (generation) {
    plan.from = PhrasePlan::From::generated;
    plan.generation = *generation;
  } else if (p.has("passphrase") || typed_by_default) {
    plan.from = PhrasePlan::From::typed;
  }
  return plan;
}

Secret take_phrase(Context& c, const PhrasePlan& plan) {
  Secret phrase;
  switch (plan.from) {
    case PhrasePlan::From::none:
      return phrase;
    case PhrasePlan::From::generated:
      return generate(plan.generation);
    case PhrasePlan::From::fd:
      phrase = c.session.line_from(plan.fd, "passphrase", "Passphrase: ", "Confirm passphrase: ");
      break;
    case PhrasePlan::From::typed:
      phrase = c.session.ask_new_secret("Passphrase: ", "Confirm passphrase: ", kPhraseHint);
      break;
  }
  if (phrase.empty()) throw UsageError{"the passphrase must not be empty"};
  return phrase;
}

// ---------------------------------------------------------------------------
// The verbs.

int cmd_list(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"list takes no arguments"};
  const Auth auth = c.session.login();
  const Manager m = load_vault(auth);
  c.session.end_reading();
  if (!p.has("json")) {
    // Straight from the vault into the output buffer, as the list page.
    char digits[24];
    std::size_t number = 0;
    for (const EntryList::Entry e : m.passwords) {
      const auto end = std::to_chars(digits, digits + sizeof digits, ++number).ptr;
      c.out.print(std::string_view(digits, static_cast<std::size_t>(end - digits)), "\t",
                  Outside{e.name}, "\t", Outside{e.user}, "\n");
    }
    return 0;
  }
  const JsonFor json = json_for(c.out);
  c.out.print(m.passwords.empty() ? "[" : "[\n");
  Secret line;
  std::size_t number = 0;
  for (const EntryList::Entry e : m.passwords) {
    reserve_wiped(line, 64 + json_string_size(e.name, json) + json_string_size(e.user, json));
    put_list_json(line, ++number, e, json);
    line += number == m.passwords.size() ? "\n" : ",\n";
    c.out.print(line);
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
  const Auth auth = c.session.login();
  const Manager m = load_vault(auth);
  c.session.end_reading();
  const std::size_t i = choose(c, m, choice, false);
  const EntryList::Entry e = m.passwords[i];
  if (field) {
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
  const std::string user = entry_text(p.args[1], "the user name");
  const PhrasePlan plan = phrase_plan(p, true);
  const Auth auth = c.session.login();
  Manager m = load_vault(auth);
  // The view page shows the first entry of a name: a second would be out
  // of its reach for good.
  if (const std::vector<std::size_t> same = m.password_find(name);
      !same.empty() && !p.has("duplicate")) {
    throw Refusal{"entry " + std::to_string(same.front() + 1) + std::string(kAlreadyNamed) +
                  c.out.for_error(Outside{m.passwords[same.front()].name}) +
                  std::string(kDuplicateRefused)};
  }
  c.session.confirm_key(auth, m.passwords);
  Secret phrase = take_phrase(c, plan);
  m.password_create(Secret(name), Secret(user), std::move(phrase));
  c.out.note("Added entry ", std::to_string(m.passwords.size()), ": ",
             c.out.for_error(Outside{name}), "\n");
  return 0;
}

int cmd_edit(Context& c, const Parsed& p) {
  const EntryChoice choice = entry_choice(p, 0);
  std::optional<std::string> name;
  std::optional<std::string> user;
  if (const auto n = p.get("name")) name = entry_text(*n, "the new name");
  if (const auto u = p.get("user")) user = entry_text(*u, "the new user name");
  const PhrasePlan plan = phrase_plan(p, false);
  if (!name && !user && plan.from == PhrasePlan::From::none) {
    throw UsageError{"say what to change: --name, --user or a new passphrase"};
  }
  const Auth auth = c.session.login();
  Manager m = load_vault(auth);
  c.session.confirm_key(auth, m.passwords);
  const std::size_t i = choose(c, m, choice, true);
  const Secret phrase = take_phrase(c, plan);
  const EntryList::Entry old = m.passwords[i];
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
  const Auth auth = c.session.login();
  Manager m = load_vault(auth);
  const std::size_t i = choose(c, m, choice, true);
  const Secret name(m.passwords[i].name);
  m.password_remove(i);
  c.out.note("Removed entry ", std::to_string(i + 1), ": ", c.out.for_error(Outside{name}), "\n");
  return 0;
}

int cmd_passwd(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"passwd takes no arguments"};
  std::optional<std::string> new_user;
  if (const auto u = p.get("new-user")) new_user = account_name(*u, "the new user name");
  const std::optional<int> fd = p.has("new-password-fd")
                                    ? std::optional<int>(descriptor(p, "new-password-fd"))
                                    : std::nullopt;
  const Auth auth = c.session.login();
  auto [m, loaded] = Manager::init(auth.key);
  // What the vault holds now is enciphered under the new password: under
  // a mistyped old one it would be garbage for good.
  c.session.confirm_key(auth, m.passwords);
  Secret password =
      fd ? c.session.line_from(*fd, "new master password",
                               "New password: ", "Confirm new password: ")
         : c.session.ask_new_secret("New password: ", "Confirm new password: ", kNewPasswordHint);
  if (password.empty()) throw UsageError{"the new master password must not be empty"};
  const std::string username = new_user ? *new_user : auth.username;
  // Everything under the new password, staged beside the old files; the
  // journal makes the three one step.
  Change change;
  change.stage(kVerifierPath, Auth::make_verifier(password));
  change.stage(kAccountPath, Secure::encrypt(username, password));
  const ValueCipher cipher(password);
  if (loaded) {
    change.stage(kVaultPath, vault_pieces(m.passwords, cipher));
    if (!m.file.unchanged_since_open()) {
      fatal(kWriteFailed, kVaultChanged);
    }
  }
  {
    // Readers see the old three files or the new ones.
    const ChangeLock write = ChangeLock::for_writing();
    change.commit();
  }
  c.out.note("Changed the master password of ", username, " (", std::to_string(m.passwords.size()),
             " entries enciphered again)\n");
  return 0;
}

// The vault file's bytes, or nothing when there is none.
std::optional<ResourceFileBin> vault_bytes() {
  if (!ResourceFileBin::exists(kVaultPath)) return std::nullopt;
  return ResourceFileBin::read(kVaultPath);
}

int cmd_check(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"check takes no arguments"};
  const Auth auth = c.session.login();
  if (resource_missing(kVerifierPath)) {
    warn(c,
         "res/auth.hash is missing: any password that begins like this one logs in "
         "(moltenbox-cli passwd adds a verifier)");
  }
  const auto file = vault_bytes();
  c.session.end_reading();
  const VaultInspection report =
      file ? inspect_vault(file->content, ValueCipher(auth.key)) : VaultInspection{};
  c.out.print(p.has("json") ? check_json(report) : check_report(report));
  return report.sound() ? 0 : kRefusedStatus;
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

int cmd_salvage(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"salvage takes no arguments"};
  const Auth auth = c.session.login();
  const auto file = vault_bytes();
  if (!file) {
    c.out.note("There is no vault file: nothing to salvage\n");
    return 0;
  }
  EntryList kept;
  const VaultInspection report = inspect_vault(file->content, ValueCipher(auth.key), &kept);
  if (report.sound()) {
    c.out.note("The vault is sound: nothing to salvage\n");
    return 0;
  }
  const std::string damaged = keep_damaged_copy(kVaultPath, timestamp());
  // The damaged file is known now by its second name as well; the save
  // replaces the first.
  Manager m{std::move(kept), Secret(auth.key), TrackedFile::open(kVaultPath)};
  m.save();
  for (const VaultProblem& problem : report.problems) {
    c.out.note("lost: ", problem_line(problem), "\n");
  }
  c.out.note("Salvaged ", std::to_string(report.readable), " of ", std::to_string(report.count),
             " entries; the damaged file is kept as ", damaged, " beside res/manager.dat\n");
  return 0;
}

int cmd_backup(Context& c, const Parsed& p) {
  if (p.args.size() != 1) throw UsageError{"backup takes the new folder DIR"};
  const std::string& dir = p.args.front();
  c.session.begin_reading();
  // Only a file that is not there is no account; a failed look is a read
  // error, which the copy reports.
  if (resource_missing(kAccountPath))
    throw Refusal{std::string(kNoAccount) + ": nothing to back up"};
  // A folder in res would be taken for a file of the vault's (a folder at
  // the journal's name stops every later run).
  const BackupMade made = make_backup(dir, kFiles, "res");
  switch (made.refused) {
    case BackupMade::Refused::no:
      break;
    case BackupMade::Refused::there_already:
      throw Refusal{dir + std::string(kThereAlready)};
    case BackupMade::Refused::inside:
      throw Refusal{std::string(kBackupIntoRes)};
    case BackupMade::Refused::cannot_make:
      throw Refusal{"cannot make " + dir + ": " + std::strerror(made.error) +
                    "; nothing was changed"};
  }
  std::string names;
  for (const std::string& n : made.names) names += (names.empty() ? "" : ", ") + n;
  c.out.note("Backed up ", names, " to ", dir, "\n");
  if (resource_missing(kVerifierPath)) {
    warn(c,
         "this account has no verifier (res/auth.hash), so restore refuses the copy; "
         "moltenbox-cli passwd adds one");
  }
  return 0;
}

int cmd_restore(Context& c, const Parsed& p) {
  if (p.args.size() != 1) throw UsageError{"restore takes the backup folder DIR"};
  const std::string& dir = p.args.front();
  // Every file against the manifest before the password is asked.
  BackupRead read = read_backup(dir, p.has("without-manifest"));
  if (read.unlisted) {
    throw Refusal{std::string(kCannotRestore) + ": " + dir + std::string(kNoManifest) +
                  std::string(kNothingChanged)};
  }
  if (!read.copy)
    throw Refusal{std::string(kCannotRestore) + ": " + read.problem + std::string(kNothingChanged)};
  // The user name too: nothing else ties the account file to the verifier.
  const std::string username =
      c.session.user_name("restore needs the backup's user name too (use --user NAME)");
  const Secret password = c.session.master_password();
  const BackupCheck check = check_backup(*read.copy, username, password);
  if (check.result == BackupCheck::Result::refused)
    throw Refusal{std::string(kInvalidCredentials), true};
  if (check.result == BackupCheck::Result::mismatch) {
    throw Refusal{std::string(kCannotRestore) + " from " + dir + ": " + check.problem +
                  std::string(kNothingChanged)};
  }
  Change change;
  change.stage(kVerifierPath, *read.copy->verifier);
  change.stage(kAccountPath, read.copy->account);
  // The entries as loaded, written as every save writes them: only what the
  // records hold, never a tail the load did not read.
  const ValueCipher cipher(password);
  if (read.copy->vault) {
    change.stage(kVaultPath, vault_pieces(check.entries, cipher));
  } else {
    change.stage_removal(kVaultPath);
  }
  {
    // Readers see the old three files or the new ones.
    const ChangeLock write = ChangeLock::for_writing();
    change.commit();
  }
  c.out.note("Restored res from ", dir, ": the account of ",
             c.out.for_error(Outside{check.username}), ", ", std::to_string(check.entries.size()),
             " entries\n");
  return 0;
}

int cmd_help(Context& c, const Parsed& p);

// ---------------------------------------------------------------------------
// The table.

constexpr std::array kJsonOptions = {KnownOption{"json", 0, false}};
constexpr std::array kShowOptions = {KnownOption{"number", 'n', true},
                                     KnownOption{"field", 0, true}, KnownOption{"json", 0, false}};
constexpr std::array kAddOptions = {
    KnownOption{"passphrase-fd", 0, true}, KnownOption{"generate", 0, true},
    KnownOption{"numbers", 0, false},      KnownOption{"special", 0, false},
    KnownOption{"words", 0, true},         KnownOption{"separator", 0, true},
    KnownOption{"duplicate", 0, false}};
constexpr std::array kEditOptions = {
    KnownOption{"number", 'n', true},      KnownOption{"name", 0, true},
    KnownOption{"user", 0, true},          KnownOption{"passphrase", 0, false},
    KnownOption{"passphrase-fd", 0, true}, KnownOption{"generate", 0, true},
    KnownOption{"numbers", 0, false},      KnownOption{"special", 0, false},
    KnownOption{"words", 0, true},         KnownOption{"separator", 0, true}};
constexpr std::array kNumberOptions = {KnownOption{"number", 'n', true}};
constexpr std::array kPasswdOptions = {KnownOption{"new-password-fd", 0, true},
                                       KnownOption{"new-user", 0, true}};
constexpr std::array kRestoreOptions = {KnownOption{"without-manifest", 0, false}};

constexpr std::array kVerbs = {
    Verb{"list", "list [--json]", "List every entry: number, name and user name",
         "Prints one line per entry in file order: its number, a tab, its name, a tab and its\n"
         "user name. Passphrases are never listed. --json prints a JSON array of objects\n"
         "with the members number, name and user.\n",
         kJsonOptions, cmd_list, true, true},
    kFindVerb,
    Verb{"show", "show (NAME | --number N) [--field name|user|passphrase] [--json]",
         "Show one entry with its passphrase",
         "NAME is matched as the view page matches it (the same Unicode lower-case form);\n"
         "of several entries with that name the first is shown and standard error names the\n"
         "others. --number N (-n N) takes the entry of that number in the list. --field\n"
         "prints that field alone and a line feed; --json prints a JSON object with the\n"
         "members number, name, user and passphrase.\n",
         kShowOptions, cmd_show, true, true},
    kClipVerb,
    Verb{"add",
         "add NAME USER [--duplicate] [--passphrase-fd N | --generate SIZE [--numbers]"
         " [--special] | --words N [--separator S]]",
         "Add an entry at the end of the vault",
         "The passphrase is typed twice at the terminal, read as one line from descriptor N,\n"
         "or generated: SIZE characters (1 to 1048576) of letters, with digits for --numbers\n"
         "and punctuation for --special, as the generator page makes them, or N words of the\n"
         "EFF large word list with S between them, as generate makes them. A NAME that an\n"
         "entry has already (in the same lower-case form) is refused, since the view page\n"
         "shows only the first entry of a name, unless --duplicate is given.\n",
         kAddOptions, cmd_add},
    Verb{"edit",
         "edit (NAME | --number N) [--name NEW] [--user NEW] [--passphrase | --passphrase-fd N |"
         " --generate SIZE [--numbers] [--special] | --words N [--separator S]]",
         "Change an entry's name, user name or passphrase",
         "--passphrase asks for the new passphrase twice at the terminal; --passphrase-fd,\n"
         "--generate and --words as for add. A name that several entries share is refused\n"
         "with their numbers: choose one with --number.\n",
         kEditOptions, cmd_edit},
    Verb{"remove", "remove (NAME | --number N)", "Remove an entry",
         "A name that several entries share is refused with their numbers: choose one with\n"
         "--number.\n",
         kNumberOptions, cmd_remove},
    Verb{"passwd", "passwd [--new-password-fd N] [--new-user NAME]",
         "Change the master password (and the user name)",
         "The new master password is typed twice at the terminal or read as one line from\n"
         "descriptor N. The account file, a new verifier and every field of the vault are\n"
         "written under it in one step: a crash at any moment leaves the old account and\n"
         "vault or the new ones, never a mix.\n",
         kPasswdOptions, cmd_passwd},
    Verb{"check", "check [--json]", "Check every file and every record of the vault",
         "Reads the account and every record and field of the vault, and prints each problem\n"
         "with the record's number and byte offset. Exit status 0 when the vault is sound,\n"
         "1 when it is not.\n",
         kJsonOptions, cmd_check, true, true},
    Verb{"salvage",
         "salvage",
         "Keep every entry of a damaged vault that can still be read",
         "Writes a new vault of every entry whose three fields can still be read, prints the\n"
         "records lost, and keeps the damaged file beside it as\n"
         "manager.dat.damaged-YYYYMMDD-HHMMSS.\n",
         {},
         cmd_salvage},
    Verb{"backup",
         "backup DIR",
         "Copy the whole of res into the new folder DIR",
         "DIR must not exist, nor lie in res. The account file, the verifier and the vault\n"
         "are copied with mode 0600 into a folder of mode 0700 beside DIR, each synced to\n"
         "disk, then a manifest of their sizes and SHA-256; the folder takes the name DIR\n"
         "only then, so that DIR is a whole backup or nothing. No password is asked:\n"
         "nothing is deciphered.\n",
         {},
         cmd_backup,
         true,
         true},
    Verb{"restore", "restore DIR [--without-manifest]",
         "Put the whole of res back from a backup folder",
         "The user name and password asked are the backup's. The copy is checked first (its\n"
         "files are those its manifest lists, its verifier accepts the password, its account\n"
         "file holds the user name under it, its vault loads under it); then its files\n"
         "replace those of res in one step. A folder without a manifest (not made by backup)\n"
         "is refused unless --without-manifest is given: nothing then shows that its vault\n"
         "is the account's own.\n",
         kRestoreOptions, cmd_restore},
    kExportVerb,
    kImportVerb,
    kAuditVerb,
    kMergeVerb,
    kMergeDriverVerb,
    kGenerateVerb,
    kUnlockVerb,
    kLockVerb,
    Verb{"help", "help [COMMAND]", "Show the help of a command", "", {}, cmd_help, false},
};

void print_overview(Console& out) {
  out.print("usage: ", kGlobalUsage, "\n       moltenbox-cli --help | --version\n",
            "       moltenbox-cli COMMAND --help\n\n",
            "Keeps the MOLTENBOX vault in res of the working directory without the menu.\n\n",
            "Options before the command:\n", "  -C DIR            change to DIR first\n",
            "  --password-fd N   read the master password as one line from descriptor N\n",
            "  --user NAME       the master user name (for an account without a verifier)\n",
            "  --unverified-password-ok\n",
            "                    on an account without a verifier, encipher entries under a\n",
            "                    password from a descriptor that cannot be checked\n",
            "  --no-agent        ask the master password even when the agent holds it\n\n",
            "Commands:\n");
  for (const Verb& v : kVerbs) {
    std::string name(v.name);
    name.resize(std::max<std::size_t>(10, name.size() + 2), ' ');
    out.print("  ", name, v.summary, "\n");
  }
  out.print(
      "\nExit status: 0 done, 1 refused, damaged or in conflict, 2 usage error, 101 fatal stop.\n");
}

void print_verb_help(Console& out, const Verb& v) {
  out.print("usage: moltenbox-cli ", v.usage, "\n\n", v.summary, ".\n", v.help);
}

int cmd_help(Context& c, const Parsed& p) {
  if (p.args.empty()) {
    print_overview(c.out);
    return 0;
  }
  const Verb* v = p.args.size() == 1 ? find_verb(p.args.front()) : nullptr;
  if (!v) throw UsageError{"no command called \"" + p.args.front() + "\""};
  print_verb_help(c.out, *v);
  return 0;
}

// The global options, up to the command.
struct Globals {
  std::optional<std::string> dir;
  std::optional<int> password_fd;
  std::optional<std::string> user;
  bool unverified_ok = false;
  bool help = false;
  bool version = false;
  bool no_agent = false;
  int command = 0;  // argv's index of the command
};

constexpr std::array kGlobalOptions = {
    KnownOption{"", 'C', true},        KnownOption{"password-fd", 0, true},
    KnownOption{"user", 0, true},      KnownOption{"unverified-password-ok", 0, false},
    KnownOption{"no-agent", 0, false}, KnownOption{"help", 'h', false},
    KnownOption{"version", 0, false}};

Globals parse_globals(int argc, char** argv) {
  const Parsed p = parse_leading_options(
      std::span<char* const>(argv, static_cast<std::size_t>(argc)), kGlobalOptions);
  Globals g;
  g.dir = p.get("C");
  if (const auto fd = p.get("password-fd")) g.password_fd = parse_descriptor(*fd, "password-fd");
  g.user = p.get("user");
  g.unverified_ok = p.has("unverified-password-ok");
  g.help = p.has("help");
  g.version = p.has("version");
  g.no_agent = p.has("no-agent");
  g.command = argc - static_cast<int>(p.args.size());
  return g;
}

// A descriptor given for --NAME must be open when the program starts. The
// message names the option alone: a secret typed in the number's place
// must not be shown.
void check_descriptor(const std::string& value, std::string_view option) {
  if (::fcntl(parse_descriptor(value, option), F_GETFD) < 0) {
    throw UsageError{"--" + std::string(option) + " names a descriptor that is not open"};
  }
}

// Why a run cannot go on now: another session holds res.
std::string session_holds(pid_t holder) {
  std::string text(kSessionHolds);
  if (holder > 0) text += " (process " + std::to_string(holder) + ")";
  return text + ": " + std::string(kSessionHoldsAdvice);
}

int usage_failure(Console& out, const UsageError& e, const Verb* verb) {
  out.report(std::string(kProgram) + ": " + e.message + "\nusage: moltenbox-cli " +
             std::string(verb ? verb->usage : kGlobalUsage.substr(14)));
  return kUsageStatus;
}

}  // namespace

std::span<const Verb> verbs() noexcept { return kVerbs; }

const Verb* find_verb(std::string_view name) noexcept {
  for (const Verb& v : kVerbs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

int run_cli(Console& out, int argc, char** argv, bool output_closed) {
  const Verb* verb = nullptr;
  try {
    try {
      const Globals g = parse_globals(argc, argv);
      if (g.version) {
        out.print("moltenbox-cli ", MOLTENBOX_VERSION, "\n");
        out.flush();
        return 0;
      }
      if (g.help || g.command >= argc) {
        if (!g.help) throw UsageError{"no command given"};
        print_overview(out);
        out.flush();
        return 0;
      }
      verb = find_verb(argv[g.command]);
      if (!verb) throw UsageError{"no command called \"" + std::string(argv[g.command]) + "\""};
      const Parsed parsed = parse_options(
          std::span<char* const>(argv + g.command, static_cast<std::size_t>(argc - g.command)),
          verb->options);
      if (parsed.has("help")) {
        print_verb_help(out, *verb);
        out.flush();
        return 0;
      }
      // Checked before anything is opened here, which could take the number.
      for (const auto& [option, value] : parsed.options) {
        if (option.ends_with("-fd")) check_descriptor(value, option);
      }
      if (g.password_fd) check_descriptor(std::to_string(*g.password_fd), "password-fd");
      if (g.dir && ::chdir(g.dir->c_str()) != 0) {
        throw UsageError{std::string(kCannotChangeTo) + *g.dir + ": " + std::strerror(errno)};
      }
      harden_process();
      Session session(g.password_fd, g.user, g.unverified_ok);
      session.set_agent(!g.no_agent);
      Context context{out, session, output_closed};
      int status = 0;
      pid_t holder = 0;
      if (verb->reads_only) {
        // Beside any session: the files are held still from the login to
        // the end of the reading, then let go.
        std::optional<SessionLock> lock =
            SessionLock::try_acquire_reader("res", kFiles, {kVaultPath}, holder);
        if (!lock) throw Refusal{session_holds(holder)};
        session.reads_through(
            [&lock] {
              pid_t waited_for = 0;
              if (!lock->start_reading(kFiles, {kVaultPath}, waited_for))
                throw Refusal{session_holds(waited_for)};
            },
            [&lock] { lock->stop_reading(); });
        status = verb->run(context, parsed);
        session.end_reading();
      } else if (verb->locks) {
        // Held until the end: one session per vault, as the program. A
        // restore of an account without entries removes the vault.
        const std::optional<SessionLock> lock =
            SessionLock::try_acquire("res", kFiles, {kVaultPath}, holder);
        if (!lock) throw Refusal{session_holds(holder)};
        status = verb->run(context, parsed);
      } else {
        status = verb->run(context, parsed);
      }
      out.flush();
      return status;
    } catch (const UsageError& e) {
      return usage_failure(out, e, verb);
    } catch (const Refusal& e) {
      out.report(e.bare ? e.message : std::string(kProgram) + ": " + e.message);
      return kRefusedStatus;
    }
  } catch (const FatalError& e) {
    out.report(e.what());
  } catch (const std::bad_alloc&) {
    out.report(kOutOfMemory);
  } catch (const std::exception& e) {
    out.report(e.what());
  }
  return kFatalStatus;
}

}  // namespace moltenbox
