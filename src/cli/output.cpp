/*
 * Builds the text that commands print: JSON for entries, reports on a vault's condition,
 * completion names and lists of entry numbers. The functions return or append to strings and print
 * nothing themselves. check_report puts problem_line's text before its verdict, while check_json
 * writes the same inspection as one object.
 */
#include "cli/output.hpp"

#include <charconv>
#include <unordered_set>

#include "base/text.hpp"
#include "transfer/json.hpp"

namespace moltenbox {
namespace {

void put_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room here.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void put_list_json(std::string& out, std::size_t number, const EntryList::Entry& e, JsonFor where) {
  out += "  ";
  // The phrase is passed empty with its flag false, so a listing carries no passphrase.
  put_entry_json(out, {number, e.name, e.user, {}, false}, where);
}

Secret entry_json(std::size_t number, const EntryList::Entry& e, JsonFor where) {
  const EntryJson shown{number, e.name, e.user, e.phrase, true};
  Secret out;
  // Room for the whole text and its line feed is reserved before the passphrase is written; keep
  // the + 1 in step with what is appended.
  reserve_wiped(out, entry_json_size(shown, where) + 1);
  put_entry_json(out, shown, where);
  out += '\n';
  return out;
}

std::vector<std::string_view> completion_names(const EntryList& entries) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  for (const EntryList::Entry e : entries) {
    if (e.name.empty() || needs_escape(e.name) || e.name.find('\t') != std::string_view::npos) {
      continue;
    }
    // insert reports true only for a name not seen before, so duplicates drop out and the first
    // occurrence sets the order.
    if (seen.insert(e.name).second) out.push_back(e.name);
  }
  return out;
}

std::string problem_line(const VaultProblem& p) {
  std::string out;
  // A record of 0 means the problem belongs to no numbered record, so only the offset is given.
  if (p.record > 0) {
    out += "record ";
    put_number(out, p.record);
    out += " at byte offset ";
  } else {
    out += "byte offset ";
  }
  put_number(out, p.offset);
  out += ": ";
  out += p.what;
  return out;
}

std::string check_report(const VaultInspection& report) {
  std::string out;
  for (const VaultProblem& p : report.problems) out += problem_line(p) + "\n";
  if (report.sound()) {
    out += "sound: " + std::to_string(report.count) + " entries\n";
  } else {
    out += "damaged: " + std::to_string(report.readable) + " of " + std::to_string(report.count) +
           " entries can be read (moltenbox-cli salvage keeps them)\n";
  }
  return out;
}

std::string check_json(const VaultInspection& report) {
  std::string out = "{\"sound\": ";
  out += report.sound() ? "true" : "false";
  out += ", \"entries\": " + std::to_string(report.count);
  out += ", \"readable\": " + std::to_string(report.readable);
  out += ", \"problems\": [";
  bool first = true;
  for (const VaultProblem& p : report.problems) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "  {\"record\": " + std::to_string(p.record) +
           ", \"offset\": " + std::to_string(p.offset) + ", \"problem\": ";
    put_json_string(out, p.what);
    out += '}';
  }
  // With no problems, first is still true and the array closes at once as "[]".
  out += first ? "]}\n" : "\n]}\n";
  return out;
}

std::string numbers_text(const std::vector<std::size_t>& positions) {
  std::string out;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Positions count from 0 and are shown from 1: {0, 1, 4} gives "1, 2 and 5", and an empty list
    // gives an empty string.
    if (i > 0) out += i + 1 == positions.size() ? " and " : ", ";
    out += std::to_string(positions[i] + 1);
  }
  return out;
}

}  // namespace moltenbox
