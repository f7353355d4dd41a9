// Import: the entries of a whole file's bytes. Pure: values in, values out.
// Which of them a vault already holds is skip_known (manager/entries.hpp).
//
// A file is our JSON when its first character (after an optional UTF-8
// byte order mark and white space) is "{" or "[", else CSV, whose header
// line names its layout (see layouts.hpp). Rows are taken in file order.
// Only the three columns a layout takes become the entry, and every other
// field is dropped and counted per column. The name and the user name are
// trimmed of white space, as the create page keeps its answers (the view
// page could not find a name with a space at its end); the passphrase is
// kept byte for byte, white space included.
//
// The import stops at the first of these, with its line (1-based): a line
// that is not UTF-8, quoting that breaks RFC 4180, a row with fewer or more
// fields than the header (more means a field's comma or quote went astray:
// its columns cannot be trusted), a name that is empty or only white space,
// a name or user name that holds a line feed once trimmed (the program
// reads a name as one line and could not find it) or any other control
// character but the tab (C0, DEL, C1: on a terminal they could rewrite what
// list shows), a field longer than the line bound. For a line that is not
// UTF-8 the line is that line; otherwise it is where the row (for JSON, the
// value) begins. A passphrase may hold line breaks and any other character:
// the program only shows it.
//
// The bound is the program's line bound, the longest answer it reads: no
// field it holds can be longer. It bounds each field, not each line of the
// file, since a row of three fields at the bound is one line three times as
// long, and an export of such an entry must import again.
//
// The file is read as it comes, and what is held of it is bounded whatever
// it holds: the entries read so far (their three fields, about 24 bytes
// each more) and a fixed amount, a few MiB. A field is refused as it
// passes the bound, not when it ends, so a file without a line feed costs
// no more than any other. CSV: a line of up to kCsvBlock bytes is held
// whole, a longer one a block at a time (see csv.hpp), and a header field
// longer than every layout's column names is not kept. JSON: each string's
// bytes are counted as they come, escapes as the bytes they stand for;
// any other token (a number, a literal) is cut at the bound, and white
// space between tokens beyond a few KiB is passed over unseen by the
// parser. So a line that is not UTF-8 is found when the reading reaches it
// (each line, or each block of a long line, is checked before any of it
// is read): a fault earlier in the file is told first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.hpp"
#include "manager/entries.hpp"
#include "transfer/layouts.hpp"

namespace moltenbox {

enum class ImportStop {
  none,
  no_header,        // nothing but a byte order mark, white space or empty lines
  unknown_layout,   // a header line no layout has
  not_utf8,         // a line that is not UTF-8
  field_too_long,   // a field over the bound
  malformed,        // CSV quoting or JSON syntax
  too_few_fields,   // a row with fewer fields than the header
  too_many_fields,  // a row with more fields than the header
  empty_name,       // a name empty or only white space
  line_feed,        // a name or user name holding a LF
  control,          // a name or user name holding another control character but the tab
  wrong_shape,      // JSON: a value where the layout has none (key names it)
  unknown_key,      // JSON: a key the layout has not
  repeated_key,     // JSON: a key twice in one object
  missing_key,      // JSON: an entry without one of its three keys
};

// A short description of stop for a message, e.g. "a row has too few
// fields".
[[nodiscard]] std::string_view describe(ImportStop stop) noexcept;

struct ImportError {
  ImportStop stop = ImportStop::none;
  std::size_t line = 0;
  std::size_t expected = 0;  // fields in the header, for too_few/too_many
  std::size_t found = 0;     // fields in the row (too_many: the first extra)
  std::string key;           // the JSON key concerned, if any
};

struct DroppedColumn {
  std::string column;
  std::size_t fields = 0;  // rows whose field there held something
};

struct Imported {
  ImportError error;
  const Layout* layout = nullptr;  // set once the layout is known
  EntryList entries;               // empty unless ok()
  // Per dropped column that lost anything, in header order. A field that is
  // empty or holds its column's default is not counted.
  std::vector<DroppedColumn> dropped;

  [[nodiscard]] bool ok() const noexcept { return error.stop == ImportStop::none; }
  [[nodiscard]] std::size_t dropped_fields() const noexcept;
};

// The entries of file, or where and why it cannot be read. max_field is the
// bound; the program's own is kMaxLine.
[[nodiscard]] Imported import_entries(std::string_view file, std::size_t max_field = kMaxLine);

// import_entries of a file of about size bytes that comes a piece at a
// time: next() gives the next piece, valid until it is called again, and an
// empty one at the end. It is not called again once the file cannot be
// imported. size only says how much room to make for the entries at first
// (never more than a fixed amount).
[[nodiscard]] Imported import_pieces(const std::function<std::string_view()>& next,
                                     std::uint64_t size, std::size_t max_field = kMaxLine);

}  // namespace moltenbox
