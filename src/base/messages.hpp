// Every text the two programs say about a failure, in one place, each with
// who raises it.
//
// A fatal stop (base/fatal.hpp) writes "message: cause" to standard error
// and exits with 101; the messages below are its first part, fixed texts
// that users and scripts match on. Causes that more than one file gives,
// or that the manual pages quote, follow them; the others are written where
// they arise, beside the values they name. moltenbox-cli's own messages
// (usage errors and refusals, after "moltenbox-cli: ") come last.
//
// The lists at the end say which messages reach the user of each program:
// a test holds them against the DIAGNOSTICS of moltenbox.1 and
// moltenbox-cli.1, both ways.
#pragma once

#include <array>
#include <string_view>

namespace moltenbox {

// --- Fatal stops: the message ---

// resource/session_lock: another run holds the lock on res (moltenbox-cli
// refuses then with kSessionHolds), or the lock could not be taken.
inline constexpr std::string_view kVaultInUse = "Vault is open in another session";
// resource/path_rules, resource/session_lock, resource/transaction: the
// folder (always res) is not one to use; the folder's name follows.
inline constexpr std::string_view kCannotUse = "Cannot use ";
// interface/screens (every page but the generator's), cli/prompter (the
// terminal): a line of input could not be read.
inline constexpr std::string_view kLineReadFailed = "Failed to read line";
// interface/screens: the same on the generator page, which has always
// written it with a full stop.
inline constexpr std::string_view kGeneratorLineReadFailed = "Failed to read line.";
// resource/path_rules, resource/resource_file, resource/tracked_file: a file
// could not be opened or read whole.
inline constexpr std::string_view kFileReadFailed = "Failed to read file.";
// resource/path_rules, resource/resource_file, resource/tracked_file,
// manager: a file is not a regular file, or reading it into memory failed.
inline constexpr std::string_view kBufferFailed = "Failed to buffer file.";
// resource (durable_replace, transaction, backup_copy, tracked_file,
// path_rules), manager, cli/passwd_verb: a file could not be written.
inline constexpr std::string_view kWriteFailed = "Failed writing to file";
// secure, auth: a stored value is not strict Base64.
inline constexpr std::string_view kDecodeFailed = "(0) Decryption Failed";
// secure: a stored value deciphers to bytes that are not UTF-8.
inline constexpr std::string_view kUtf8Failed = "(1) Decryption Failed";
// manager/vault_format: the vault file is malformed.
inline constexpr std::string_view kSerializeFailed = "Failed to serialize manager";
// auth: the verifier cannot be checked.
inline constexpr std::string_view kVerifyFailed = "Failed to verify password";
// auth: registration could not compute the verifier.
inline constexpr std::string_view kHashFailed = "Failed to hash password";
// base/sodium: libsodium cannot start (no random source).
inline constexpr std::string_view kSodiumFailed = "Failed to initialise libsodium";
// base/text: ICU could not lower-case a name.
inline constexpr std::string_view kCaseMapFailed = "Failed to lower-case text";
// main/stages, cli/run: memory ran out; written alone, without a cause.
inline constexpr std::string_view kOutOfMemory = "Out of memory";
// interface/console: a write to standard output failed.
inline constexpr std::string_view kOutputFailed = "Failed writing to standard output";
// main, cli/main: a closed standard descriptor that /dev/null cannot stand
// in for.
inline constexpr std::string_view kNoDevNull = "Failed to open /dev/null";
// secure: a value enciphered or deciphered under an empty key. No caller
// does that (a master password is never empty), so no user sees it.
inline constexpr std::string_view kEncryptFailed = "Encryption Failed";
inline constexpr std::string_view kDecryptFailed = "Decryption Failed";

// --- Causes that several raisers share or the manuals quote ---

// interface/line_reader, interface/console: no line feed within 1 MiB.
inline constexpr std::string_view kLineTooLong = "line too long";
// interface/console, resource/resource_file: text that is not UTF-8.
inline constexpr std::string_view kNotUtf8Stream = "stream did not contain valid UTF-8";
// resource/path_rules, resource/durable_replace.
inline constexpr std::string_view kNotRegular = "not a regular file";
// manager, cli/passwd_verb: a save over a vault another program wrote.
inline constexpr std::string_view kVaultChanged =
    "the vault file changed since this session loaded it";
// resource/transaction: res/.moltenbox-commit is not a journal of ours: its
// lines are not those a change writes, it is a link or not a regular file,
// it is larger than any change writes, or it cannot be read ("...: cannot
// be read: REASON; move it away").
inline constexpr std::string_view kForeignJournal =
    "its change journal .moltenbox-commit is not one this program wrote; move it away";
inline constexpr std::string_view kJournalLink =
    "its change journal .moltenbox-commit is a symbolic link, which this program never makes; "
    "move it away";
inline constexpr std::string_view kJournalNotRegular =
    "its change journal .moltenbox-commit is not a regular file; move it away";
inline constexpr std::string_view kJournalTooLarge =
    "its change journal .moltenbox-commit is larger than any this program writes; move it away";
inline constexpr std::string_view kJournalUnreadable =
    "its change journal .moltenbox-commit cannot be read: ";
inline constexpr std::string_view kMoveItAway = "; move it away";
// resource/transaction: "res/auth.dat changed since this session began;
// nothing was changed", after "Failed writing to file: ".
inline constexpr std::string_view kChangedMeanwhile =
    " changed since this session began; nothing was changed";
// base/sodium.
inline constexpr std::string_view kNoRandomSource = "no random source";

// --- moltenbox-cli's own messages, after "moltenbox-cli: " ---

// cli/prompter, cli/backup_verbs (restore): the password or user name is not
// the account's. The interactive program shows the same words on its login
// screen.
inline constexpr std::string_view kInvalidCredentials = "Invalid Credentials";
// cli/entry_choice, cli/find_verb: nothing matches the entry asked for ("no entry named
// \"NAME\"", "no entry number N (the vault holds ...)").
inline constexpr std::string_view kNoEntryNamed = "no entry named \"";
inline constexpr std::string_view kNoEntryNumber = "no entry number ";
// cli/find_verb: the names nearest to one that matches no entry, after
// kNoEntryNamed ("no entry named \"X\"; did you mean \"Y\" or \"Z\"?"),
// and a find that matches none ("no entry matches \"X\"").
inline constexpr std::string_view kDidYouMean = "; did you mean ";
inline constexpr std::string_view kNoEntryMatches = "no entry matches \"";
// cli/entry_verbs: an add of a name an entry has ("entry 2 already has the
// name \"NAME\": ...").
inline constexpr std::string_view kAlreadyNamed = " already has the name \"";
inline constexpr std::string_view kDuplicateRefused =
    "\": the view page would never show a second one (--duplicate adds it all the same)";
// cli/entry_choice: "entries 1 and 3 share the name \"NAME\"".
inline constexpr std::string_view kShareTheName = " share the name \"";
// cli/prompter: "descriptor N gave no line for the WHAT".
inline constexpr std::string_view kGaveNoLine = " gave no line for the ";
// cli/prompter: a password is needed and there is no terminal.
inline constexpr std::string_view kNoTerminalForPassword =
    "no terminal to ask for the master password (use --password-fd)";
// cli/backup_verbs: "cannot restore: PROBLEM; nothing was changed" (and
// "cannot restore from DIR: ...").
inline constexpr std::string_view kCannotRestore = "cannot restore";
inline constexpr std::string_view kNothingChanged = "; nothing was changed";
// cli/backup_verbs: "DIR is there already: a backup goes into a new folder".
inline constexpr std::string_view kThereAlready =
    " is there already: a backup goes into a new folder";
// cli/backup_verbs: a backup folder that would lie in res, by any path.
inline constexpr std::string_view kBackupIntoRes = "a backup is never made inside res";
// cli/backup_verbs: "cannot restore: DIR has no manifest, ...; nothing was
// changed".
inline constexpr std::string_view kNoManifest =
    " has no manifest, so nothing shows that its files are whole and belong together "
    "(--without-manifest restores it all the same)";

// cli/prompter: an account without a verifier, a password from a
// descriptor, and a command that would encipher entries under it.
inline constexpr std::string_view kUnverifiedPassword =
    "this account has no verifier, so a password from a descriptor cannot be checked before "
    "entries are enciphered under it: run moltenbox-cli --user NAME passwd at a terminal, which "
    "checks it with you and adds a verifier, or give --unverified-password-ok if the password "
    "is surely right; nothing was changed";
// cli/prompter: the same at the terminal, when the names shown under the
// password were not confirmed.
inline constexpr std::string_view kNotConfirmed = "not confirmed; nothing was changed";

// cli/entry_verbs: a remove without --yes whose standard input is no
// terminal to ask at.
inline constexpr std::string_view kNoTerminalToConfirm =
    "no terminal to ask before the entry is removed for good (use --yes)";
// cli/passwd_verb: "the new master password is weak (FINDINGS); it is set
// all the same, as a descriptor gave it", the findings as audit words them.
inline constexpr std::string_view kWeakPassword = "the new master password is weak (";
inline constexpr std::string_view kWeakPasswordSet =
    "); it is set all the same, as a descriptor gave it";

// cli/prompter, cli/backup_verbs (backup): "res holds no account: run
// moltenbox-cli init first", "...: nothing to back up".
inline constexpr std::string_view kNoAccount = "res holds no account";
inline constexpr std::string_view kRunInit = ": run moltenbox-cli init first";
// cli/init_verb: what init will not register over, and what it will not
// register ("...; nothing was changed").
inline constexpr std::string_view kAccountThere = "res holds an account already";
inline constexpr std::string_view kVaultWithoutAccount =
    "res holds a vault but no account: put its account back from a backup";
inline constexpr std::string_view kEmptyAccountAnswer =
    "the user name and the password must not be empty";
// cli/init_verb: a user name is needed and there is no terminal.
inline constexpr std::string_view kNoTerminalForUser =
    "no terminal to ask for the user name (use --user NAME)";
// cli/init_verb: "cannot make res: REASON".
inline constexpr std::string_view kCannotMakeRes = "cannot make res: ";
// cli/run: -C names a folder that cannot be entered ("cannot change to
// DIR: REASON").
inline constexpr std::string_view kCannotChangeTo = "cannot change to ";
// cli/run: the variable that names the folder of res, as -C does, and
// its value when it is not absolute ("MOLTENBOX_DIR must name ..."). A
// folder it names that cannot be entered: "cannot change to DIR
// (MOLTENBOX_DIR): REASON".
inline constexpr std::string_view kDirVariable = "MOLTENBOX_DIR";
inline constexpr std::string_view kDirNotAbsolute =
    " must name a folder by its absolute path (-C takes a relative one)";
// cli/run: the working directory cannot be told, to name the files of
// the command line from it ("...: REASON").
inline constexpr std::string_view kNoWorkingFolder = "cannot tell the working directory: ";
// cli/run: a global option given both before the command and after it
// ("option --password-fd is given both before and after the command").
inline constexpr std::string_view kGivenBeforeAndAfter =
    " is given both before and after the command";
// cli/run: a change refused because a session holds res: "a session
// holds the vault (process 4242): quit that session, or wait until its
// change is done, then try again" (without the process when it cannot be
// told).
inline constexpr std::string_view kSessionHolds = "a session holds the vault";
inline constexpr std::string_view kSessionHoldsAdvice =
    "quit that session, or wait until its change is done, then try again";
// cli/export_verb: every export says so on standard error.
inline constexpr std::string_view kExportUnprotected =
    "the export is not enciphered: whoever can read it has every passphrase";
// cli/export_verb: an export whose file would land in res, by any path.
inline constexpr std::string_view kExportIntoRes = "an export is never written into res";
// cli/export_verb: "FILE is there already (--force writes over it)".
inline constexpr std::string_view kExportThere = " is there already (--force writes over it)";
// cli/export_verb: a file made at FILE while the export was written.
inline constexpr std::string_view kExportAppeared =
    " appeared meanwhile; nothing was written over it";
// cli/export_verb: "the file system of FILE cannot make a file ...".
inline constexpr std::string_view kExportCannotKeep =
    " cannot make a file without the risk of replacing one; nothing was written (--force writes "
    "over any file there)";
// cli/import_verb: "there is no file FILE; nothing was imported", "FILE
// line N: WHAT; nothing was imported".
inline constexpr std::string_view kNothingImported = "; nothing was imported";
// cli/agent_verbs: unlock could not hand the password to the agent ("...:
// the agent did not start", ": cannot use the agent's folder F: WHY").
inline constexpr std::string_view kAgentNotGiven =
    "the master password was not handed to the agent";
// cli/import_verb: "cannot import FILE: WHY; nothing was imported", for a
// FILE that is no regular file or cannot be opened.
inline constexpr std::string_view kCannotImport = "cannot import ";
// cli/export_verb: an export to a standard output that was closed when
// the program started (it would write every entry to /dev/null).
inline constexpr std::string_view kExportNoOutput =
    "standard output was closed at the start; nothing was exported (use --output FILE)";
// cli/clip_verb: nowhere to copy to.
inline constexpr std::string_view kNoClipboard =
    "no clipboard: no Wayland display with wl-copy and wl-paste, no X display with xclip or "
    "xsel, and no terminal for OSC 52";
// cli/clip_verb: "xclip failed (exit status 1): WHAT IT SAID; nothing was
// copied", "entry 3 has no user name; nothing was copied", and the same
// after a process to clear the clipboard could not be started.
inline constexpr std::string_view kNothingCopied = "; nothing was copied";

// cli/merge_verb: "cannot merge: PROBLEM; nothing was changed".
inline constexpr std::string_view kCannotMerge = "cannot merge";
// cli/merge_verb: "conflict at entries 7-9: 7 as res has it, 8-9 as OTHER
// has it" (both versions kept, ours first).
inline constexpr std::string_view kMergeConflict = "conflict at ";
// cli/merge_verb: merge-driver found no master password ("...: WHY").
inline constexpr std::string_view kDriverNoPassword =
    "merge-driver has no master password (moltenbox-cli unlock hands it to the agent, which "
    "gives it to git's merges)";

// --- Which reach the user ---

// The fatal stops of the interactive program (moltenbox.1, DIAGNOSTICS).
inline constexpr std::array kProgramStops = {
    kVaultInUse,     kCannotUse,       kLineReadFailed, kGeneratorLineReadFailed,
    kFileReadFailed, kBufferFailed,    kWriteFailed,    kDecodeFailed,
    kUtf8Failed,     kSerializeFailed, kVerifyFailed,   kHashFailed,
    kSodiumFailed,   kCaseMapFailed,   kOutOfMemory,    kOutputFailed,
    kNoDevNull};

// The fatal stops of moltenbox-cli (moltenbox-cli.1, DIAGNOSTICS).
inline constexpr std::array kCliStops = {
    kVaultInUse,    kCannotUse,   kLineReadFailed,  kFileReadFailed, kBufferFailed, kWriteFailed,
    kDecodeFailed,  kUtf8Failed,  kSerializeFailed, kVerifyFailed,   kHashFailed,   kSodiumFailed,
    kCaseMapFailed, kOutOfMemory, kOutputFailed,    kNoDevNull};

// moltenbox-cli's own messages that its manual names.
inline constexpr std::array kCliMessages = {
    kInvalidCredentials,  kNoEntryNamed,        kNoEntryNumber,
    kShareTheName,        kGaveNoLine,          kNoTerminalForPassword,
    kCannotRestore,       kNothingChanged,      kThereAlready,
    kBackupIntoRes,       kNoManifest,          kNoAccount,
    kCannotChangeTo,      kExportUnprotected,   kExportIntoRes,
    kExportThere,         kExportAppeared,      kExportCannotKeep,
    kNothingImported,     kUnverifiedPassword,  kNotConfirmed,
    kAgentNotGiven,       kSessionHolds,        kSessionHoldsAdvice,
    kCannotImport,        kExportNoOutput,      kDidYouMean,
    kNoEntryMatches,      kAlreadyNamed,        kDuplicateRefused,
    kNoClipboard,         kNothingCopied,       kRunInit,
    kAccountThere,        kVaultWithoutAccount, kEmptyAccountAnswer,
    kCannotMakeRes,       kNoTerminalForUser,   kCannotMerge,
    kMergeConflict,       kDriverNoPassword,    kNoTerminalToConfirm,
    kWeakPassword,        kWeakPasswordSet,     kDirNotAbsolute,
    kGivenBeforeAndAfter, kNoWorkingFolder};

}  // namespace moltenbox
