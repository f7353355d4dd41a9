#include "cli/import_verb.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "resource/backup_copy.hpp"
#include "resource/resource_file.hpp"
#include "transfer/import.hpp"

namespace moltenbox {
namespace {

// A refusal, before the password, of a file that import cannot read: what
// it is, by its name, rather than a fatal stop that names neither.
void refuse_unreadable(const std::string& path) {
  const ReadLook look = look_before_reading(path);
  std::string why;
  switch (look.kind) {
    case ReadLook::Kind::regular:
      return;
    case ReadLook::Kind::missing:
      throw Refusal{"there is no file " + path + std::string(kNothingImported)};
    case ReadLook::Kind::directory:
      why = "it is a directory";
      break;
    case ReadLook::Kind::fifo:
      why = "it is a FIFO or a pipe, not a regular file";
      break;
    case ReadLook::Kind::socket:
      why = "it is a socket, not a regular file";
      break;
    case ReadLook::Kind::device:
      why = "it is a device, not a regular file";
      break;
    case ReadLook::Kind::refused:
      why = look.refusal;
      break;
    case ReadLook::Kind::error:
      why = std::strerror(look.error);
      break;
  }
  throw Refusal{std::string(kCannotImport) + path + ": " + why + std::string(kNothingImported)};
}

}  // namespace

int cmd_import(Context& c, const Parsed& p) {
  if (p.args.size() != 1) throw UsageError{"import takes the FILE to read"};
  const std::string& path = p.args.front();
  refuse_unreadable(path);
  Imported read;
  {
    PieceReader file(path);
    read = import_pieces([&file] { return file.next(); }, file.size());
  }
  if (!read.ok()) {
    std::string why(describe(read.error.stop));
    if (read.error.stop == ImportStop::too_few_fields) {
      why += " (" + count_text(read.error.found, "field", "fields") + "; the header has " +
             std::to_string(read.error.expected) + ")";
    } else if (read.error.stop == ImportStop::too_many_fields) {
      why += " (the header has " + std::to_string(read.error.expected) + ")";
    }
    if (!read.error.key.empty()) why += " (\"" + c.out.for_error(Outside{read.error.key}) + "\")";
    throw Refusal{path + " line " + std::to_string(read.error.line) + ": " + why +
                  std::string(kNothingImported)};
  }
  const Auth auth = c.prompter.login();
  Manager m = load_vault(auth);
  const bool dry = p.has("dry-run");
  if (!dry) c.prompter.confirm_key(auth, m.passwords);
  const KnownSkip skip = skip_known(m.passwords, read.entries);
  const std::size_t before = m.passwords.size();
  // Entries to lose are there only when the vault holds some.
  const bool keep = !dry && !skip.fresh.empty() && before > 0;
  if (!dry && !skip.fresh.empty() && confirmation(p) == Confirmation::ask) {
    c.prompter.confirm_change(
        [&](Console& tty) {
          tty.print(count_text(skip.fresh.size(), "entry", "entries"), " from ", Outside{path},
                    " will be added to the vault of ", count_text(before, "entry", "entries"));
          if (skip.skipped() > 0) {
            tty.print(" (", std::to_string(skip.skipped()), " skipped as there already)");
          }
          tty.print(keep ? "; the vault as it is now is kept beside it under a dated name.\n"
                         : ".\n");
        },
        "Import them?", "no terminal to ask before the entries are added (use --yes)");
  }
  std::string kept;
  if (keep) {
    // The link is the session's own: the save still refuses another writer.
    kept = m.file.keep_linked(
        [] { return keep_dated_copy(kVaultPath, kBeforeImportCopy, local_stamp()); });
  }
  if (dry) {
    // The lines list would show once imported.
    for (std::size_t k = 0; k < skip.fresh.size(); ++k) {
      const EntryList::Entry e = read.entries[skip.fresh[k]];
      c.out.print(std::to_string(before + k + 1), "\t", Outside{e.name}, "\t", Outside{e.user},
                  "\n");
    }
  } else if (!skip.fresh.empty()) {
    if (m.passwords.empty() && skip.skipped() == 0) {
      // Into an empty vault, every entry: the list as it was read.
      m.passwords = std::move(read.entries);
    } else {
      std::size_t bytes = 0;
      for (const std::size_t i : skip.fresh) {
        const EntryList::Entry e = read.entries[i];
        bytes += e.name.size() + e.user.size() + e.phrase.size();
      }
      m.passwords.reserve(skip.fresh.size(), bytes);
      for (const std::size_t i : skip.fresh) {
        const EntryList::Entry e = read.entries[i];
        m.passwords.push_back(e.name, e.user, e.phrase);
      }
    }
    m.save();  // one save: a failure before it leaves the file as it was
  }
  std::string summary = (dry ? "Would import " : "Imported ") +
                        count_text(skip.fresh.size(), "entry", "entries") + " from " + path + " (" +
                        std::string(read.layout->source) + " " +
                        (read.layout->header.empty() ? "JSON" : "CSV") + ")";
  if (skip.skipped() > 0) {
    summary += "; skipped ";
    if (skip.in_vault > 0) summary += std::to_string(skip.in_vault) + " already in the vault";
    if (skip.in_vault > 0 && skip.repeated > 0) summary += ", ";
    if (skip.repeated > 0) summary += std::to_string(skip.repeated) + " repeated in the file";
  }
  if (const std::size_t dropped = read.dropped_fields(); dropped > 0) {
    summary += "; dropped " + count_text(dropped, "field", "fields") + " the vault cannot hold (";
    for (std::size_t k = 0; k < read.dropped.size(); ++k) {
      if (k > 0) summary += ", ";
      summary += read.dropped[k].column + " " + std::to_string(read.dropped[k].fields);
    }
    summary += ")";
  }
  if (!kept.empty())
    summary += "; the vault it replaced is kept as " + kept + " beside res/manager.dat";
  c.out.note(summary, "\n");
  return 0;
}

}  // namespace moltenbox
