/*
 * Turns an entry list into file bytes through a closure that the caller calls until it returns an
 * empty view. For the CSV formats, a plan made once from the layout says what each column draws
 * from an entry, and rows are then measured and written into one shared buffer; for JSON, each
 * entry is an object between a fixed opening and closing. The closure's state carries the position
 * from call to call, and each call wipes and refills the buffer, so a returned piece must be used
 * before the next call.
 */
#include "transfer/export.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "transfer/csv.hpp"
#include "transfer/json.hpp"
#include "transfer/layouts.hpp"

namespace moltenbox {
namespace {

// What each column of a CSV layout holds for an entry: one of its fields,
// or a fixed value (a default, or nothing).
struct Column {
  enum class Source { name, user, passphrase, fixed } source;
  std::string_view fixed;
};

// The result runs parallel to columns(layout): index i means the same column in the names, the
// plan and the shapes. A column with no default is written empty.
std::vector<Column> plan(const Layout& layout) {
  std::vector<Column> out;
  for (const std::string_view c : columns(layout)) {
    if (c == layout.name) {
      out.push_back({Column::Source::name, {}});
    } else if (c == layout.user) {
      out.push_back({Column::Source::user, {}});
    } else if (c == layout.passphrase) {
      out.push_back({Column::Source::passphrase, {}});
    } else {
      out.push_back({Column::Source::fixed, default_of(layout, c).value_or("")});
    }
  }
  return out;
}

std::string_view value(const Column& c, const EntryList::Entry& e) noexcept {
  switch (c.source) {
    case Column::Source::name:
      return e.name;
    case Column::Source::user:
      return e.user;
    case Column::Source::passphrase:
      return e.phrase;
    case Column::Source::fixed:
      break;
  }
  return c.fixed;
}

constexpr std::string_view kJsonOpen = "{\"entries\": [";
constexpr std::string_view kJsonClose = "\n]}\n";
// With no entries this directly follows kJsonOpen, giving {"entries": []} on one line.
constexpr std::string_view kJsonCloseEmpty = "]}\n";

// An entry's object as list and show write it, after ",\n  " (the first
// after "\n  ").
EntryJson json_of(const EntryList::Entry& e, std::size_t position) noexcept {
  return {position + 1, e.name, e.user, e.phrase, true};
}

// The 4 is the length of ",\n  ". The first entry's "\n  " takes 3, so its size is one too many,
// which does no harm since it only makes room.
std::size_t json_entry_size(const EntryList::Entry& e, std::size_t position) noexcept {
  return 4 + entry_json_size(json_of(e, position));
}

void put_json_entry(Secret& out, const EntryList::Entry& e, std::size_t position) {
  out.append(position == 0 ? "\n  " : ",\n  ");
  put_entry_json(out, json_of(e, position));
}

}  // namespace

std::function<std::string_view()> export_pieces(const EntryList& entries, ExportFormat format) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  struct State {
    Secret buffer;
    std::size_t next = 0;
    bool started = false;
    bool closed = false;
    const Layout* layout = nullptr;  // CSV only
    std::vector<std::string_view> names;
    std::vector<Column> cols;
    std::vector<CsvShape> shapes;  // of the record being written
  };
  // Shared, because std::function may be copied: every copy continues from the same position.
  auto st = std::make_shared<State>();
  if (format != ExportFormat::json) {
    st->layout = layout_by_id(format == ExportFormat::csv ? "csv" : "bitwarden");
    st->names = columns(*st->layout);
    st->cols = plan(*st->layout);
    st->shapes.resize(st->cols.size());
  }
  reserve_wiped(st->buffer, kPiece + 4096);
  return [st, &entries]() -> std::string_view {
    State& s = *st;
    Secret& out = s.buffer;
    // Must come before clear(), which sets the size to 0 and would leave nothing to wipe.
    sodium_memzero(out.data(), out.size());
    out.clear();
    const bool json = s.layout == nullptr;
    if (!s.started) {
      s.started = true;
      if (json) {
        out.append(kJsonOpen);
      } else {
        for (std::size_t i = 0; i < s.names.size(); ++i) {
          // The 1 is for the comma; the line end's room is included so that the append after the
          // loop has it too.
          make_room_wiped(out, csv_field_size(s.names[i]) + 1 + kCsvLineEnd.size());
          if (i > 0) out.push_back(',');
          put_csv_field(out, s.names[i]);
        }
        out.append(kCsvLineEnd);
      }
    }
    // The size is tested before an entry is added, so entries are never split and a piece may pass
    // kPiece by part of one.
    for (; s.next < entries.size() && out.size() < kPiece; ++s.next) {
      const EntryList::Entry e = entries[s.next];
      if (json) {
        make_room_wiped(out, json_entry_size(e, s.next));
        put_json_entry(out, e, s.next);
      } else {
        // Each field looked at once, for the record's size and its bytes.
        std::size_t n = s.cols.size() - 1 + kCsvLineEnd.size();
        for (std::size_t i = 0; i < s.cols.size(); ++i) {
          s.shapes[i] = csv_shape(value(s.cols[i], e));
          n += s.shapes[i].size;
        }
        make_room_wiped(out, n);
        const std::size_t at = out.size();
        // Fields of 5, 3 and 8 bytes give n = 2 commas + 2 + 16 = 20. The writes below go through
        // a bare pointer, so n must match them exactly.
        out.resize(at + n);
        char* to = out.data() + at;
        for (std::size_t i = 0; i < s.cols.size(); ++i) {
          if (i > 0) *to++ = ',';
          to = write_csv_field(to, value(s.cols[i], e), s.shapes[i]);
        }
        std::memcpy(to, kCsvLineEnd.data(), kCsvLineEnd.size());
      }
    }
    // The flag keeps the closing from being written twice; the call after it adds nothing and
    // returns the empty piece that ends the export.
    if (s.next == entries.size() && json && !s.closed) {
      s.closed = true;
      const std::string_view close = entries.empty() ? kJsonCloseEmpty : kJsonClose;
      make_room_wiped(out, close.size());
      out.append(close);
    }
    return out;
  };
}

std::optional<ExportFormat> export_format(std::string_view name) noexcept {
  if (name == "csv") return ExportFormat::csv;
  if (name == "json") return ExportFormat::json;
  if (name == "bitwarden") return ExportFormat::bitwarden;
  return std::nullopt;
}

}  // namespace moltenbox
