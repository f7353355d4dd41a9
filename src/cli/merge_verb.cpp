#include "cli/merge_verb.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "manager/manager.hpp"
#include "manager/merge.hpp"
#include "manager/vault_format.hpp"
#include "resource/backup_copy.hpp"
#include "resource/resource_file.hpp"
#include "secure/secure.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kProgram = "moltenbox-cli: ";

// A copy's entries and the password they were read under.
struct Copy {
  EntryList entries;
  Secret key;
};

[[noreturn]] void cannot_merge(const std::string& problem) {
  throw Refusal{std::string(kCannotMerge) + ": " + problem + std::string(kNothingChanged)};
}

// What reading a vault under a key gave.
struct Loaded {
  bool ok = false;
  bool malformed = false;  // no key would do
  std::string problem;
};

// Reads vault's entries under key into out, as a session reads res's: only
// as far as its records go. A file of no bytes holds no entries (git hands
// a driver such a base when there is none).
Loaded load(BackupVault& vault, const Secret& key, EntryList& out) {
  Loaded r;
  if (vault.size() > 0) {
    try {
      read_vault(
          vault.size(),
          [&vault](std::uint64_t offset, std::size_t n) { return vault.window(offset, n); },
          ValueCipher(key), out);
    } catch (const FatalError& e) {
      r.malformed = e.message() == kSerializeFailed;
      r.problem = e.what();
      return r;
    }
  }
  if (!vault.unchanged()) {
    r.malformed = true;
    r.problem = "it changed while it was read";
    return r;
  }
  r.ok = true;
  return r;
}

// Whether password opens the copy's account: its verifier accepts it, and
// its account file deciphers under it to a name, which for a copy without
// a verifier must be user (that file alone vouches for little).
bool opens(const BackupCopy& copy, const Secret& password, std::string_view user) {
  if (password.empty()) return false;
  if (copy.verifier && !Auth::verifier_matches(*copy.verifier, password)) return false;
  const std::optional<Secret> name = ValueCipher(password).decrypt_if_utf8(copy.account);
  return name && !name->empty() && (copy.verifier || *name == user);
}

// A copy to merge from, opened before any password is asked: the files
// of a folder, or a lone vault file.
struct Source {
  std::string shown;  // the folder or the file, as messages name it
  std::optional<BackupCopy> folder;
  std::optional<BackupVault> file;
};

Source folder_source(Context& c, const std::string& dir) {
  BackupRead read = read_res_copy(dir);
  // The problem may quote a name found in the folder.
  if (!read.copy) cannot_merge(c.out.for_error(Outside{read.problem}));
  return {dir, std::move(read.copy), std::nullopt};
}

Source file_source(const std::string& path) {
  if (resource_known_absent(path)) cannot_merge("there is no file " + path);
  return {path, std::nullopt, open_vault_copy(path)};
}

// The password that opens a folder's copy: the first of keys that opens
// its account, else one asked (what, prompt).
Secret folder_key(Context& c, const Source& source, const std::vector<const Secret*>& keys,
                  std::string_view what, std::string_view prompt, std::string_view user) {
  const BackupCopy& copy = *source.folder;
  try {
    const auto known = std::find_if(keys.begin(), keys.end(),
                                    [&](const Secret* k) { return opens(copy, *k, user); });
    if (known != keys.end()) return **known;
    Secret asked = c.prompter.password_of(what, prompt);
    if (!opens(copy, asked, user)) cannot_merge("that password does not open " + source.shown);
    return asked;
  } catch (const FatalError& e) {
    cannot_merge("the account of " + source.shown + ": " + e.what());
  }
}

// A folder's entries under key (none without a vault).
EntryList folder_entries(Source& source, const Secret& key) {
  EntryList out;
  if (source.folder->vault) {
    const Loaded got = load(*source.folder->vault, key, out);
    if (!got.ok) {
      cannot_merge(source.shown + "/manager.dat does not load under its password: " + got.problem);
    }
  }
  return out;
}

// The entries of a lone vault file, under the first of keys they load
// under, else under a password asked: with no account to check it, a
// password is right when every field deciphers to UTF-8 text.
Copy file_copy(Context& c, Source& source, const std::vector<const Secret*>& keys,
               std::string_view what, std::string_view prompt) {
  BackupVault& vault = *source.file;
  Copy out;
  Loaded got;
  for (const Secret* key : keys) {
    got = load(vault, *key, out.entries);
    if (got.ok) {
      out.key = *key;
      return out;
    }
    out.entries = EntryList{};
    if (got.malformed) break;
  }
  if (!got.malformed) {
    out.key = c.prompter.password_of(what, prompt);
    got = load(vault, out.key, out.entries);
    if (got.ok) return out;
  }
  cannot_merge(source.shown + " does not load as a vault" +
               (got.malformed ? "" : " under that password") + ": " + got.problem);
}

// A copy's password, and its entries once read: a lone file's are read
// to find the password, a folder's later, beside the others (a merge reads
// three vaults where a save reads one).
struct Opened {
  Secret key;
  std::optional<EntryList> entries;
};

Opened open_copy(Context& c, Source& source, const std::vector<const Secret*>& keys,
                 std::string_view what, std::string_view prompt, std::string_view user) {
  if (source.file) {
    Copy copy = file_copy(c, source, keys, what, prompt);
    return {std::move(copy.key), std::move(copy.entries)};
  }
  return {folder_key(c, source, keys, what, prompt, user), std::nullopt};
}

// The entries of a copy whose password is known, read on a thread of their
// own. No thread runs while the terminal is asked, so every signal finds
// the one that asks.
std::future<EntryList> entries_of(Source& source, Opened& opened) {
  if (opened.entries) {
    std::promise<EntryList> read;
    read.set_value(std::move(*opened.entries));
    return read.get_future();
  }
  return std::async(std::launch::async,
                    [&source, &opened] { return folder_entries(source, opened.key); });
}

// The result's entries where they lie, in ours and theirs.
EntryAt result_at(const MergePlan& plan, const EntryList& ours, const EntryList& theirs) {
  return [&plan, &ours, &theirs](std::size_t i) {
    const MergeRef r = plan.result[i];
    return r.theirs ? theirs[r.index] : ours[r.index];
  };
}

// "7" or "7-9", for the entries [from, to) numbered from 1.
std::string numbers(std::size_t from, std::size_t to) {
  return to - from == 1 ? std::to_string(from + 1)
                        : std::to_string(from + 1) + "-" + std::to_string(to);
}

// Each conflict on standard error: where its entries are in the result,
// and whose version each is.
void name_conflicts(Context& c, const MergePlan& plan, std::string_view ours,
                    std::string_view theirs) {
  for (const MergeConflict& k : plan.conflicts) {
    const std::size_t end = k.at + k.ours + k.theirs;
    std::string line(kProgram);
    line.append(kMergeConflict)
        .append(end - k.at == 1 ? "entry " : "entries ")
        .append(numbers(k.at, end))
        .append(": ");
    if (k.ours == 0) {
      line.append("removed in ").append(ours).append(", kept as ").append(theirs).append(" has it");
    } else if (k.theirs == 0) {
      line.append("removed in ").append(theirs).append(", kept as ").append(ours).append(" has it");
    } else {
      line.append(numbers(k.at, k.at + k.ours)).append(" as ").append(ours).append(" has it, ");
      line.append(numbers(k.at + k.ours, end)).append(" as ").append(theirs).append(" has it");
    }
    c.out.report(line);
  }
}

// One line of what the merge changes against ours: the entry's kind and
// number (after the merge; for a removed entry, before it).
struct ListedChange {
  std::string_view kind;
  std::size_t number = 0;
  EntryList::Entry entry;
};

// The changes in the result's order. An entry of theirs in the place of
// one of ours counts as that entry changed when the two still share a
// field (a new passphrase, a new name); else as one removed, one added.
std::vector<ListedChange> changes(const MergePlan& plan, const EntryList& ours,
                                  const EntryList& theirs) {
  std::vector<ListedChange> out;
  const auto result = [&](std::size_t i) {
    const MergeRef r = plan.result[i];
    return r.theirs ? theirs[r.index] : ours[r.index];
  };
  const auto alike = [](const EntryList::Entry& a, const EntryList::Entry& b) {
    return a.name == b.name || a.user == b.user || a.phrase == b.phrase;
  };
  std::size_t k = 0;
  const auto conflicts_before = [&](std::size_t at) {
    for (; k < plan.conflicts.size() && plan.conflicts[k].at < at; ++k) {
      const MergeConflict& x = plan.conflicts[k];
      for (std::size_t i = x.at; i < x.at + x.ours + x.theirs; ++i) {
        out.push_back({"conflict", i, result(i)});
      }
    }
  };
  for (const MergeTaken& t : plan.taken) {
    conflicts_before(t.at);
    std::vector<ListedChange> removed;
    for (std::size_t i = 0; i < std::max(t.ours, t.theirs); ++i) {
      const bool old = i < t.ours;
      const bool fresh = i < t.theirs;
      if (old && fresh && alike(ours[t.ours_at + i], result(t.at + i))) {
        out.push_back({"changed", t.at + i, result(t.at + i)});
        continue;
      }
      if (fresh) out.push_back({"added", t.at + i, result(t.at + i)});
      if (old) removed.push_back({"removed", t.ours_at + i, ours[t.ours_at + i]});
    }
    out.insert(out.end(), removed.begin(), removed.end());
  }
  conflicts_before(plan.result.size());
  return out;
}

std::string conflicts_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " conflict" : " conflicts");
}

// OTHER as given, or the res it holds.
std::string other_folder(const std::string& other) {
  if (!leads_to_folder(other)) {
    if (resource_known_absent(other)) cannot_merge("there is no " + other);
    cannot_merge(other + " is not a folder (a lone vault file goes with --vault)");
  }
  std::string res = other + "/res";
  if (resource_known_absent(other + "/auth.dat") && leads_to_folder(res)) return res;
  return other;
}

}  // namespace

int cmd_merge(Context& c, const Parsed& p) {
  const std::optional<std::string> vault = p.get("vault");
  if (vault ? !p.args.empty() : p.args.size() != 1) {
    throw UsageError{"give the other copy: a folder OTHER, or --vault FILE"};
  }
  if (vault && vault->empty()) throw UsageError{"--vault needs a file name"};
  const std::optional<std::string> base_path = p.get("base");
  if (base_path && base_path->empty()) throw UsageError{"--base needs a folder or a file"};
  const bool dry = p.has("dry-run");
  const std::string shown = vault ? *vault : p.args.front();
  // Every file opened, and a backup checked against its manifest, before
  // any password is asked.
  Source other = vault ? file_source(*vault) : folder_source(c, other_folder(shown));
  std::optional<Source> base_source;
  if (base_path) {
    base_source.emplace(leads_to_folder(*base_path) ? folder_source(c, other_folder(*base_path))
                                                    : file_source(*base_path));
  }

  const Auth auth = c.prompter.login();
  const std::vector<const Secret*> ours_key = {&auth.key};
  Opened other_copy = open_copy(c, other, ours_key, "password of the other copy",
                                "Password of the other copy: ", auth.username);
  std::optional<Opened> base_copy;
  if (base_source) {
    std::vector<const Secret*> keys = ours_key;
    if (other_copy.key != auth.key) keys.push_back(&other_copy.key);
    base_copy = open_copy(c, *base_source, keys, "password of the base",
                          "Password of the base: ", auth.username);
  }
  // Every password known: the vaults are read side by side.
  std::future<Manager> ours_read =
      std::async(std::launch::async, [&auth] { return Manager::init(auth.key).first; });
  std::future<EntryList> theirs_read = entries_of(other, other_copy);
  std::optional<std::future<EntryList>> base_read;
  if (base_copy) base_read = entries_of(*base_source, *base_copy);
  const Copy theirs{theirs_read.get(), std::move(other_copy.key)};
  std::optional<Copy> base;
  if (base_read) base.emplace(Copy{base_read->get(), std::move(base_copy->key)});
  Manager m = ours_read.get();
  if (!dry) c.prompter.confirm_key(auth, m.passwords);

  const MergePlan plan = plan_merge(base ? &base->entries : nullptr, m.passwords, theirs.entries);
  name_conflicts(c, plan, "res", shown);
  const std::vector<ListedChange> listed = changes(plan, m.passwords, theirs.entries);
  const auto of = [&listed](std::string_view kind) {
    return std::to_string(std::count_if(listed.begin(), listed.end(),
                                        [kind](const ListedChange& x) { return x.kind == kind; }));
  };
  const std::string counts = of("added") + " added, " + of("changed") + " changed, " +
                             of("removed") + " removed, " + conflicts_text(plan.conflicts.size());
  const std::size_t total = plan.result.size();
  if (dry) {
    for (const ListedChange& x : listed) {
      c.out.print(x.kind, "\t", std::to_string(x.number + 1), "\t", Outside{x.entry.name}, "\t",
                  Outside{x.entry.user}, "\n");
    }
    c.out.note("Would merge ", shown, ": ", counts, "; the vault would hold ",
               std::to_string(total), " entries\n");
  } else if (plan.keeps_ours(m.passwords.size())) {
    c.out.note("Nothing to merge from ", shown, ": ", conflicts_text(plan.conflicts.size()),
               "; the vault holds its ", std::to_string(total), " entries as they were\n");
  } else {
    // One save, straight from the two lists: a failure before it leaves
    // the file as it was.
    m.save(total, result_at(plan, m.passwords, theirs.entries));
    c.out.note("Merged ", shown, ": ", counts, "; the vault holds ", std::to_string(total),
               " entries\n");
  }
  return plan.conflicts.empty() ? 0 : kRefusedStatus;
}

int cmd_merge_driver(Context& c, const Parsed& p) {
  if (p.args.size() != 3) {
    throw UsageError{"merge-driver takes the files BASE OURS THEIRS (git's %O %A %B)"};
  }
  std::vector<Source> sources;
  sources.reserve(p.args.size());
  for (const std::string& path : p.args) sources.push_back(file_source(path));
  // The password cannot be typed under git: from the agent, or a
  // descriptor, or a terminal when git runs at one.
  const Auth auth = [&c] {
    try {
      return c.prompter.login();
    } catch (const UsageError& e) {
      throw Refusal{std::string(kDriverNoPassword) + ": " + e.message};
    }
  }();
  // Of res only the account was needed.
  c.prompter.end_reading();
  // All three under the one password. No check of the key is needed even
  // on an account without a verifier: the cipher is a XOR, so a field read
  // under a wrong key and written under it again is the same bytes.
  std::vector<std::future<EntryList>> loading;
  loading.reserve(sources.size());
  for (Source& source : sources) {
    loading.push_back(std::async(std::launch::async, [&source, &auth] {
      EntryList out;
      const Loaded got = load(*source.file, auth.key, out);
      if (!got.ok) {
        cannot_merge(source.shown + " does not load under the master password: " + got.problem);
      }
      return out;
    }));
  }
  std::vector<Copy> copies;
  copies.reserve(loading.size());
  for (std::future<EntryList>& entries : loading) copies.push_back({entries.get(), auth.key});
  // A base of no entries (git's empty file when the two sides added the
  // vault apart) merges as no base: each side's entries are insertions.
  const MergePlan plan = plan_merge(&copies[0].entries, copies[1].entries, copies[2].entries);
  name_conflicts(c, plan, "ours", "theirs");
  if (!plan.keeps_ours(copies[1].entries.size())) {
    const EntryAt at = result_at(plan, copies[1].entries, copies[2].entries);
    const ValueCipher cipher(auth.key);
    if (!sources[1].file->unchanged()) cannot_merge(p.args[1] + " changed while it was read");
    static_cast<void>(
        ResourceFileBin::write_stream(p.args[1], vault_pieces(plan.result.size(), at, cipher), {}));
  }
  return plan.conflicts.empty() ? 0 : kRefusedStatus;
}

}  // namespace moltenbox
