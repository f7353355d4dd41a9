#include "cli/find_verb.hpp"

#include <vector>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "cli/output.hpp"
#include "manager/finder.hpp"
#include "manager/manager.hpp"

namespace moltenbox {

std::string terminal_safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escaped = [&out](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      escaped(b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // A C1 control: both of its bytes.
      escaped(b);
      escaped(static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

Refusal no_entry_named(const EntryList& entries, std::string_view name) {
  std::string text = std::string(kNoEntryNamed) + terminal_safe(name) + "\"";
  const std::vector<std::size_t> near = nearest_names(entries, name);
  for (std::size_t i = 0; i < near.size(); ++i) {
    text += i == 0 ? std::string(kDidYouMean) : i + 1 == near.size() ? " or " : ", ";
    text += "\"" + terminal_safe(entries[near[i]].name) + "\"";
  }
  if (!near.empty()) text += "?";
  return Refusal{text};
}

int cmd_find(Context& c, const Parsed& p) {
  if (p.args.size() != 1) throw UsageError{"find takes a PATTERN"};
  if (!is_utf8(p.args.front())) throw UsageError{"the pattern is not UTF-8"};
  // Trimmed as the view page trims a name.
  const std::string pattern(trim(p.args.front()));
  if (pattern.empty()) throw UsageError{"the pattern must not be empty (list shows every entry)"};
  const Auth auth = c.session.login();
  const Manager m = Manager::init(auth.key).first;
  const std::vector<Found> found = find_entries(m.passwords, pattern);
  if (found.empty()) throw Refusal{std::string(kNoEntryMatches) + terminal_safe(pattern) + "\""};
  Secret line;
  for (const Found& f : found) {
    put_list_line(line, f.position + 1, m.passwords[f.position]);
    c.out.print(line);
    wipe(line);
  }
  return 0;
}

}  // namespace moltenbox
