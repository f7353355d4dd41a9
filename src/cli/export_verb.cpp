#include "cli/export_verb.hpp"

#include <functional>
#include <string>

#include "base/messages.hpp"
#include "resource/resource_file.hpp"
#include "transfer/export.hpp"

namespace moltenbox {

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
    if (!force && !resource_known_absent(*output)) {
      throw Refusal{*output + std::string(kExportThere)};
    }
  }
  const Auth auth = c.prompter.login();
  const Manager m = load_vault(auth);
  c.prompter.end_reading();
  const std::function<std::string_view()> next = export_pieces(m.passwords, *format);
  c.out.report("moltenbox-cli: " + std::string(kExportUnprotected));
  if (!output) {
    // A name or passphrase could hold a terminal's escapes; records end
    // with whole lines, so each piece is escaped line by line there.
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
      c.out.print(OutsideLines{piece});
    }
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

}  // namespace moltenbox
