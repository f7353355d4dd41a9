// CSV as RFC 4180 writes it: records of fields separated by commas, each
// record ending with a line break; a field that holds a comma, a quote or a
// line break is enclosed in quotes, and a quote inside it is doubled.
//
// Reading goes through libcsv in strict mode, with its trimming of spaces
// turned off (a space is part of a field, as the RFC says) and with an
// allocator that wipes its buffers, since fields are passphrases. A record
// that lies on one line and is well-formed is split by hand instead, to the
// same fields, since that is nearly every record and libcsv takes a byte at
// a time; everything else (line breaks inside quotes, a lone CR, a quote out
// of place, a line longer than a block) goes to libcsv, which says what is
// wrong with it. Writing is
// ours: a field is quoted only when it must be, and also when it begins or
// ends with a space or a tab, so that readers that trim (libcsv does by
// default, and so do spreadsheets) still read it back byte for byte.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace moltenbox {

// The line break the writer ends every record with, as the RFC asks.
inline constexpr std::string_view kCsvLineEnd = "\r\n";

// What read_csv hands its records to. Each call returns false to stop the
// reading there.
class CsvRecords {
 public:
  virtual ~CsvRecords() = default;
  // One field of the current record, its index counted from 0 in it. The
  // bytes are the reader's: copy what must live on.
  virtual bool field(std::size_t index, std::string_view value) = 0;
  // The end of a record of fields fields.
  virtual bool end(std::size_t fields) = 0;
  // A whole record at once, for a record that lies on one line of at most
  // kCsvBlock bytes (so that no field holds a line break), is split before
  // any of its fields is handed out, and has no field over the bound; the
  // same as field() for each in turn and then end(), which is what it does
  // unless overridden. The bytes are the reader's, as for field().
  virtual bool record(std::span<const std::string_view> fields);
};

struct CsvStop {
  enum class Kind {
    none,            // read to the end
    stopped,         // a call of the CsvRecords returned false
    not_utf8,        // a line that is not well-formed UTF-8
    field_too_long,  // a field longer than the bound
    malformed,       // a quote where the RFC allows none, or a quoted field never closed
  };
  Kind kind = Kind::none;
  // 1-based. For not_utf8 the line itself; otherwise the line on which the
  // current record begins.
  std::size_t line = 0;
};

// The longest line that is held whole before it is read, its line break
// included. A longer line is read a block at a time: blocks of this many
// bytes, less the start of a character that a block's end cuts (which
// begins the next block), the last ending with the line.
inline constexpr std::size_t kCsvBlock = 64 * 1024;

// Reads the records of text in order. Lines end with LF or CR LF; empty
// lines between records hold no record and are skipped; the last record
// needs no line break. Every line of at most kCsvBlock bytes is checked to
// be UTF-8 before its fields are handed out, a longer one block by block;
// every field is checked to be at most max_field bytes as read (line breaks
// inside it included), and a field that grows past that stops the reading
// within a line or block of where it does, before the field ends. So no
// more than a block, one field at the bound and a block more are ever held,
// however long a line is.
[[nodiscard]] CsvStop read_csv(std::string_view text, std::size_t max_field, CsvRecords& records);

// read_csv of a text that comes a piece at a time, however the pieces are
// cut: the same calls of records, the same stop and the same line numbers.
// The pieces need not outlive feed(); the start of a line that a piece
// leaves open is kept (in wiped memory, a block at most) until a later
// piece ends it or makes it a block. block is kCsvBlock but in tests.
class CsvReader {
 public:
  CsvReader(std::size_t max_field, CsvRecords& records, std::size_t block = kCsvBlock);
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader();

  // Reads the lines that piece ends. False once the reading has stopped:
  // finish() then says why.
  bool feed(std::string_view piece);
  // The end of the text.
  [[nodiscard]] CsvStop finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How many bytes at the end of text begin a character that text cuts short
// (0 to 3): where a block of a long line ends instead, so that each block
// can be checked to be UTF-8 alone.
[[nodiscard]] std::size_t utf8_cut(std::string_view text) noexcept;

// How put_csv_field writes a field, found in one look at its bytes: the
// bytes it takes in all, more than the field's own exactly when it is
// quoted, and how many quotes inside it are doubled then. Two words, so
// that it comes back in registers.
struct CsvShape {
  std::size_t size = 0;
  std::size_t quotes = 0;
};
[[nodiscard]] CsvShape csv_shape(std::string_view field) noexcept;

// The bytes put_csv_field appends for field.
[[nodiscard]] std::size_t csv_field_size(std::string_view field) noexcept;

// Appends field to out, quoted when it holds a comma, a quote, a CR or a LF,
// or begins or ends with a space or a tab. Appends without reallocating when
// out has csv_field_size(field) bytes to spare.
void put_csv_field(std::string& out, std::string_view field);

// Writes field as put_csv_field appends it to the shape.size bytes at to,
// shape being csv_shape(field), for a writer that sized the record first;
// returns their end.
char* write_csv_field(char* to, std::string_view field, const CsvShape& shape) noexcept;

}  // namespace moltenbox
