#include "cli/transfer_verbs.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "cli/audit.hpp"
#include "cli/export.hpp"
#include "cli/import.hpp"
#include "cli/output.hpp"
#include "manager/manager.hpp"
#include "resource/resource_file.hpp"

namespace moltenbox {
namespace {

// Only the Manager of the pair that init returns is kept.
Manager load_vault(const Auth& auth) { return Manager::init(auth.key).first; }

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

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

int cmd_export(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"export takes no arguments"};
  const std::string format_name = p.get("format").value_or("csv");
  const std::optional<ExportFormat> format = export_format(format_name);
  if (!format) {
    throw UsageError{"--format takes csv, json or bitwarden, not \"" + format_name + "\""};
  }
  const std::optional<std::string> output = p.get("output");
  const bool force = p.has("force");
  if (force && !output) throw UsageError{"--force goes with --output"};
  // Closed, it was opened on /dev/null at the start: every entry would go
  // nowhere, and the run would say it went well.
  if (!output && c.output_closed) throw Refusal{std::string(kExportNoOutput)};
  if (output) {
    if (output->empty()) throw UsageError{"--output needs a file name"};
    // An export into res could replace the vault or the account with text.
    // What counts is the folder the file would land in, by its device and
    // inode, so that no name or link of the user's leads there either.
    if (leads_into(*output, "res")) throw Refusal{std::string(kExportIntoRes)};
    // Asked before the password; the rename itself checks again.
    if (!force && !resource_missing(*output)) {
      throw Refusal{*output + std::string(kExportThere)};
    }
  }
  const Auth auth = c.session.login();
  const Manager m = load_vault(auth);
  c.session.end_reading();
  const std::function<std::string_view()> next = export_pieces(m.passwords, *format);
  c.out.report("moltenbox-cli: " + std::string(kExportUnprotected));
  if (!output) {
    for (std::string_view piece = next(); !piece.empty(); piece = next()) c.out.print(piece);
    return 0;
  }
  // Checked again as the file is written: a link may have changed since,
  // and a file made since is refused by the rename itself.
  switch (ResourceFileBin::write_stream(*output, next,
                                        {.keep_existing = !force, .never_into = "res"})) {
    case Guarded::written:
      break;
    case Guarded::existing:
      throw Refusal{*output + std::string(kExportAppeared)};
    case Guarded::inside:
      throw Refusal{std::string(kExportIntoRes)};
    case Guarded::unsupported:
      throw Refusal{"the file system of " + *output + std::string(kExportCannotKeep)};
  }
  c.out.note("Exported ", count_text(m.passwords.size(), "entry", "entries"), " to ", *output,
             " as ", format_name, "\n");
  return 0;
}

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
  const Auth auth = c.session.login();
  Manager m = load_vault(auth);
  const bool dry = p.has("dry-run");
  if (!dry) c.session.confirm_key(auth, m.passwords);
  const KnownSkip skip = skip_known(m.passwords, read.entries);
  const std::size_t before = m.passwords.size();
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
  c.out.note(summary, "\n");
  return 0;
}

int cmd_audit(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"audit takes no arguments"};
  AuditOptions options;
  if (const auto n = p.get("min-length")) {
    options.min_length = parse_number(*n, kMaxLine, "--min-length");
  }
  const bool show = p.has("show-passphrases");
  const bool json = p.has("json");
  const Auth auth = c.session.login();
  const Manager m = load_vault(auth);
  c.session.end_reading();
  const Audit audit = audit_entries(m.passwords, options);
  c.out.print(json ? audit_json(audit, m.passwords, show) : audit_table(audit, m.passwords, show));
  return audit_status(audit);
}

}  // namespace moltenbox
