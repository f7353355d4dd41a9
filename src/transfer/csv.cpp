#include "transfer/csv.hpp"

#include <csv.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "base/secret.hpp"
#include "base/text.hpp"

namespace moltenbox {
namespace {

// libcsv keeps each field in one buffer that it grows with realloc and drops
// with free. Ours never lets a copy go unwiped, and grows by doubling: libcsv
// itself asks for a fixed block more each time, which is quadratic for a
// field of a megabyte. The capacity sits in a header before the bytes.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t& capacity_of(void* bytes) noexcept {
  return *static_cast<std::size_t*>(static_cast<void*>(static_cast<char*>(bytes) - kHeader));
}

void wiping_free(void* bytes) {
  if (bytes == nullptr) return;
  char* const block = static_cast<char*>(bytes) - kHeader;
  sodium_memzero(bytes, capacity_of(bytes));
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): libcsv's own contract
}

void* wiping_realloc(void* bytes, std::size_t size) {
  const std::size_t had = bytes == nullptr ? 0 : capacity_of(bytes);
  if (size <= had) return bytes;
  std::size_t capacity = had > size / 2 ? 2 * had : size;
  if (capacity > SIZE_MAX - kHeader) capacity = size;
  if (size > SIZE_MAX - kHeader) return nullptr;
  char* const block = static_cast<char*>(std::malloc(kHeader + capacity));  // NOLINT
  if (block == nullptr) return nullptr;
  char* const fresh = block + kHeader;
  capacity_of(fresh) = capacity;
  if (had > 0) std::memcpy(fresh, bytes, had);
  wiping_free(bytes);
  return fresh;
}

int never_space(unsigned char) { return 0; }

class Parser {
 public:
  Parser() {
    if (csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
    csv_set_space_func(&parser_, never_space);
    csv_set_realloc_func(&parser_, wiping_realloc);
    csv_set_free_func(&parser_, wiping_free);
    csv_set_blk_size(&parser_, 4096);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { csv_free(&parser_); }
  csv_parser* get() noexcept { return &parser_; }

 private:
  csv_parser parser_{};
};

// What the libcsv callbacks share with the reading loop.
struct State {
  CsvRecords* records;
  std::size_t max_field;
  std::size_t index = 0;  // of the next field in the current record
  bool stopped = false;
  bool too_long = false;
  bool called = false;      // a callback ran during the current line
  bool ended_last = false;  // the last callback was the end of a record
};

void take_field(State& s, std::string_view value) {
  s.called = true;
  s.ended_last = false;
  if (s.stopped) return;
  if (value.size() > s.max_field) {
    s.stopped = s.too_long = true;
    return;
  }
  if (!s.records->field(s.index++, value)) s.stopped = true;
}

void on_field(void* bytes, std::size_t size, void* data) {
  take_field(*static_cast<State*>(data),
             std::string_view(static_cast<const char*>(bytes), bytes == nullptr ? 0 : size));
}

void on_end(int, void* data) {
  auto& s = *static_cast<State*>(data);
  s.called = true;
  s.ended_last = true;
  if (s.stopped) return;
  const std::size_t fields = s.index;
  s.index = 0;
  if (!s.records->end(fields)) s.stopped = true;
}

// The record of a line (its line break cut off) that holds no CR but the
// one before its LF, or nothing: a blank line holds no record, and a lone CR
// ends a record where libcsv sees it.
std::optional<std::string_view> one_line_record(std::string_view piece) noexcept {
  if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
  if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  if (piece.empty()) return std::nullopt;
  if (std::memchr(piece.data(), '\r', piece.size()) != nullptr) return std::nullopt;
  return piece;
}

// The fields of a quoted record split here before any is handed out, so
// that a record this reader cannot take goes to libcsv whole.
constexpr std::size_t kQuickFields = 64;
struct QuickRecord {
  std::array<std::string_view, kQuickFields> fields;
  std::size_t count = 0;
};

// Splits a one-line record without quotes as libcsv would: exactly the
// bytes between the commas. False for too many fields.
bool split_plain(std::string_view record, QuickRecord& out) noexcept {
  out.count = 0;
  for (;;) {
    if (out.count == kQuickFields) return false;
    const void* comma = std::memchr(record.data(), ',', record.size());
    if (comma == nullptr) break;
    const auto n = static_cast<std::size_t>(static_cast<const char*>(comma) - record.data());
    out.fields[out.count++] = record.substr(0, n);
    record.remove_prefix(n + 1);
  }
  out.fields[out.count++] = record;
  return true;
}

// Splits a one-line record with quotes as RFC 4180 has them: a quoted field
// is all of its field, and a quote inside it is doubled. A field with a
// doubled quote is unescaped into scratch, which must have record.size()
// bytes of room, so that the views into it stay valid. False, with nothing
// taken, for anything else (a quote inside an unquoted field, text after a
// closing quote, a quote never closed on the line, too many fields): libcsv
// then reads the record, and reports what is wrong with it.
bool split_quoted(std::string_view record, Secret& scratch, QuickRecord& out) noexcept {
  out.count = 0;
  scratch.clear();
  const std::size_t size = record.size();
  std::size_t at = 0;
  for (;;) {
    if (out.count == kQuickFields) return false;
    std::string_view field;
    if (at < size && record[at] == '"') {
      std::size_t from = at + 1;
      std::size_t quote = record.find('"', from);
      if (quote == std::string_view::npos) return false;
      if (quote + 1 < size && record[quote + 1] == '"') {
        const std::size_t start = scratch.size();
        do {
          scratch.append(record.substr(from, quote + 1 - from));
          from = quote + 2;
          quote = record.find('"', from);
          if (quote == std::string_view::npos) return false;
        } while (quote + 1 < size && record[quote + 1] == '"');
        scratch.append(record.substr(from, quote - from));
        field = std::string_view(scratch).substr(start);
      } else {
        field = record.substr(from, quote - from);
      }
      at = quote + 1;
      if (at < size && record[at] != ',') return false;
    } else {
      const std::size_t comma = record.find(',', at);
      const std::size_t end = comma == std::string_view::npos ? size : comma;
      field = record.substr(at, end - at);
      if (field.find('"') != std::string_view::npos) return false;
      at = end;
    }
    out.fields[out.count++] = field;
    if (at == size) return true;
    ++at;  // the comma
  }
}

// Hands a split record out: whole when no field is over the bound, else
// field by field, so that what comes before the long field is told first.
void take_quick(State& s, const QuickRecord& record) {
  const std::span<const std::string_view> fields(record.fields.data(), record.count);
  for (const std::string_view f : fields) {
    if (f.size() > s.max_field) {
      for (const std::string_view g : fields) take_field(s, g);
      on_end(0, &s);
      return;
    }
  }
  s.called = true;
  s.ended_last = true;
  if (!s.records->record(fields)) s.stopped = true;
}

bool is_blank(std::string_view line) noexcept {
  return line.find_first_not_of("\r\n") == std::string_view::npos;
}

CsvStop parse_failure(csv_parser* p, std::size_t line) {
  if (csv_error(p) == CSV_ENOMEM || csv_error(p) == CSV_ETOOBIG) throw std::bad_alloc();
  return {CsvStop::Kind::malformed, line};
}

}  // namespace

bool CsvRecords::record(std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!field(i, fields[i])) return false;
  }
  return end(fields.size());
}

struct CsvReader::Impl {
  Impl(std::size_t max_field, CsvRecords& records, std::size_t block_size)
      : state{&records, max_field}, block(std::max<std::size_t>(block_size, 4)) {}

  // Reads one line, its LF included (the last line may have none); utf8
  // says the line is known to be UTF-8 already. False once stopped.
  bool take_line(std::string_view piece, bool utf8);
  // Adds bytes to the line that the last piece left open; ends says that
  // they end it. False once stopped.
  bool continue_line(std::string_view bytes, bool ends);
  // Reads the blocks of a long line that bytes, its next bytes, make whole
  // (all of them when ends says the line ends with them); returns how many
  // bytes were read, or npos once stopped.
  std::size_t take_blocks(std::string_view bytes, bool utf8, bool ends);
  // Hands bytes of the current line to libcsv. False once stopped.
  bool parse_slow(std::string_view bytes);
  [[nodiscard]] bool open() const noexcept { return long_line || !carry.empty(); }
  [[nodiscard]] CsvStop stopped_at(std::size_t at) const noexcept {
    return {state.too_long ? CsvStop::Kind::field_too_long : CsvStop::Kind::stopped, at};
  }

  Parser parser;
  State state;
  std::size_t block;
  Secret scratch;  // the unescaped fields of a quoted record
  Secret carry;    // the start of a line (of a long line's block) that a later piece ends
  QuickRecord quick;
  std::optional<CsvStop> stop;
  bool between = true;     // no record goes on from the last line
  bool long_line = false;  // the current line is read a block at a time
  std::size_t record_line = 1;
  std::size_t line = 0;
};

bool CsvReader::Impl::take_line(std::string_view piece, bool utf8) {
  ++line;
  if (piece.size() > block) return take_blocks(piece, utf8, true) != std::string_view::npos;
  if (!utf8 && !is_utf8(piece)) {
    stop = CsvStop{CsvStop::Kind::not_utf8, line};
    return false;
  }
  if (between) {
    record_line = line;
    if (const std::optional<std::string_view> record = one_line_record(piece)) {
      // libcsv's state machine, a few branches a byte, would be most of the
      // time of a large import; a record on one line is split here instead,
      // to the same fields: at its commas when it has no quote, as nearly
      // every record of a browser's export, else by the quotes.
      bool split = false;
      if (std::memchr(record->data(), '"', record->size()) == nullptr) {
        split = split_plain(*record, quick);
      } else {
        reserve_wiped(scratch, record->size());
        split = split_quoted(*record, scratch, quick);
      }
      if (split) {
        take_quick(state, quick);
        if (!state.stopped) return true;
        stop = stopped_at(record_line);
        return false;
      }
    }
  }
  return parse_slow(piece);
}

bool CsvReader::Impl::parse_slow(std::string_view bytes) {
  // libcsv is fed up to each CR as well, since a lone CR ends a record too:
  // a record can begin after it on the same line and go on past the line's
  // end, and the next line is then no record of its own.
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t cr = rest.find('\r');
    const std::string_view part = rest.substr(0, cr == std::string_view::npos ? cr : cr + 1);
    rest.remove_prefix(part.size());
    if (between) record_line = line;
    state.called = false;
    const std::size_t used =
        csv_parse(parser.get(), part.data(), part.size(), on_field, on_end, &state);
    if (state.stopped) {
      stop = stopped_at(record_line);
      return false;
    }
    if (used != part.size()) {
      stop = parse_failure(parser.get(), record_line);
      return false;
    }
    // The field libcsv is still gathering: over the bound already, it is
    // refused now, not once it ends, so that a field without end (a file
    // without a line feed, a quote never closed) is never held.
    if (parser.get()->entry_pos > state.max_field) {
      state.stopped = state.too_long = true;
      stop = stopped_at(record_line);
      return false;
    }
    between = state.called ? state.ended_last : between && is_blank(part);
  }
  return true;
}

std::size_t CsvReader::Impl::take_blocks(std::string_view bytes, bool utf8, bool ends) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::string_view b = bytes.substr(at, block);
    if (!ends || at + b.size() < bytes.size()) {
      if (b.size() < block) break;  // not whole yet
      b.remove_suffix(utf8_cut(b));
    }
    if (!utf8 && !is_utf8(b)) {
      stop = CsvStop{CsvStop::Kind::not_utf8, line};
      return std::string_view::npos;
    }
    if (!parse_slow(b)) return std::string_view::npos;
    at += b.size();
  }
  return at;
}

bool CsvReader::Impl::continue_line(std::string_view bytes, bool ends) {
  if (!long_line) {
    if (carry.size() + bytes.size() <= block) {
      make_room_wiped(carry, bytes.size());
      carry.append(bytes);
      if (!ends) return true;
      const bool went_on = take_line(carry, false);
      carry.clear();
      return went_on;
    }
    // Longer than a block: read as a long line from its start, which is
    // in carry.
    ++line;
    long_line = true;
  }
  for (;;) {
    const std::size_t take = std::min(bytes.size(), block - carry.size());
    make_room_wiped(carry, take);
    carry.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    const bool last = ends && bytes.empty();
    const std::size_t used = take_blocks(carry, false, last);
    if (used == std::string_view::npos) return false;
    carry.erase(0, used);
    if (bytes.empty()) {
      if (last) long_line = false;
      return true;
    }
  }
}

CsvReader::CsvReader(std::size_t max_field, CsvRecords& records, std::size_t block)
    : impl_(std::make_unique<Impl>(max_field, records, block)) {}

CsvReader::~CsvReader() = default;

bool CsvReader::feed(std::string_view piece) {
  Impl& r = *impl_;
  if (r.stop) return false;
  // libcsv does not count lines, so it is fed one line at a time: whatever
  // it reports while a line is fed belongs to that line, and a record begins
  // on the line after the one where the last record ended. A line that a
  // piece leaves open waits in carry for the piece that ends it, or is read
  // a block at a time once it is longer than a block.
  if (r.open()) {
    const std::size_t lf = piece.find('\n');
    const std::size_t end = lf == std::string_view::npos ? piece.size() : lf + 1;
    if (!r.continue_line(piece.substr(0, end), lf != std::string_view::npos)) return false;
    if (lf == std::string_view::npos) return true;
    piece.remove_prefix(end);
  }
  const std::size_t last = piece.rfind('\n');
  if (last != std::string_view::npos) {
    // The whole lines at once, which is quicker than line by line; only
    // lines that fail are checked line by line, to say where.
    const std::string_view lines = piece.substr(0, last + 1);
    const bool utf8 = is_utf8(lines);
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t stop = lines.find('\n', at) + 1;
      if (!r.take_line(lines.substr(at, stop - at), utf8)) return false;
      at = stop;
    }
    piece.remove_prefix(last + 1);
  }
  return piece.empty() || r.continue_line(piece, false);
}

CsvStop CsvReader::finish() {
  Impl& r = *impl_;
  if (r.stop) return *r.stop;
  if (r.open() && !r.continue_line({}, true)) return *r.stop;
  r.carry.clear();
  if (csv_fini(r.parser.get(), on_field, on_end, &r.state) != 0) {
    r.stop = parse_failure(r.parser.get(), r.record_line);
    return *r.stop;
  }
  if (r.state.stopped) r.stop = r.stopped_at(r.record_line);
  return r.stop.value_or(CsvStop{});
}

CsvStop read_csv(std::string_view text, std::size_t max_field, CsvRecords& records) {
  CsvReader reader(max_field, records);
  static_cast<void>(reader.feed(text));
  return reader.finish();
}

std::size_t utf8_cut(std::string_view text) noexcept {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(n, 4); ++back) {
    const auto b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

namespace {

bool edge_space(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;

// The bytes of w equal to c, each marked by its high bit. Exact byte by
// byte (no carry crosses from one byte into the next), so the marks can be
// counted.
constexpr std::uint64_t bytes_equal(std::uint64_t w, char c) noexcept {
  const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Eight bytes from at, the first in the lowest byte whatever the machine.
std::uint64_t load_word(const char* at) noexcept {
  std::uint64_t w;
  std::memcpy(&w, at, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

}  // namespace

CsvShape csv_shape(std::string_view field) noexcept {
  CsvShape s;
  const std::size_t n = field.size();
  s.size = n;
  if (n == 0) return s;
  // Eight bytes at a time and without branches: the specials fall at random
  // in a passphrase, and a mispredicted branch a byte costs more than the
  // whole scan. Each word's marks are masked to the bytes not seen before.
  std::uint64_t special = 0;
  std::uint64_t quote_marks = 0;  // a 0/1 count in each byte, summed below
  const auto look = [&](std::uint64_t w, std::uint64_t fresh) {
    const std::uint64_t q = bytes_equal(w, '"') & fresh;
    special |= (q | bytes_equal(w, ',') | bytes_equal(w, '\r') | bytes_equal(w, '\n')) & fresh;
    quote_marks += q >> 7;
  };
  const auto sum = [&] {
    // The bytes' total, in the top byte: exact while it stays below 256,
    // which at most 31 words of eight marks keep it.
    s.quotes += static_cast<std::size_t>((quote_marks * kOnes) >> 56);
    quote_marks = 0;
  };
  if (n < 8) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      w |= std::uint64_t{static_cast<unsigned char>(field[i])} << (8 * i);
    look(w, ~std::uint64_t{0});
  } else {
    std::size_t at = 0;
    for (std::size_t words = 30; at + 8 <= n; at += 8) {
      look(load_word(field.data() + at), ~std::uint64_t{0});
      if (--words == 0) {
        sum();
        words = 30;
      }
    }
    if (at < n) {
      // The last eight bytes, of which only the top n - at are new.
      look(load_word(field.data() + n - 8), ~std::uint64_t{0} << (8 * (8 - (n - at))));
    }
  }
  sum();
  if (special != 0 || edge_space(field.front()) || edge_space(field.back())) {
    s.size += s.quotes + 2;
  } else {
    s.quotes = 0;
  }
  return s;
}

std::size_t csv_field_size(std::string_view field) noexcept { return csv_shape(field).size; }

void put_csv_field(std::string& out, std::string_view field) {
  const CsvShape shape = csv_shape(field);
  const std::size_t at = out.size();
  out.resize(at + shape.size);
  write_csv_field(out.data() + at, field, shape);
}

char* write_csv_field(char* to, std::string_view field, const CsvShape& shape) noexcept {
  if (shape.size == field.size()) {
    std::memcpy(to, field.data(), field.size());
    return to + field.size();
  }
  *to++ = '"';
  for (std::size_t left = shape.quotes;; --left) {
    const void* quote = left == 0 ? nullptr : std::memchr(field.data(), '"', field.size());
    if (quote == nullptr) {
      std::memcpy(to, field.data(), field.size());
      to += field.size();
      break;
    }
    const auto n = static_cast<std::size_t>(static_cast<const char*>(quote) - field.data()) + 1;
    std::memcpy(to, field.data(), n);
    to += n;
    *to++ = '"';
    field.remove_prefix(n);
  }
  *to++ = '"';
  return to;
}

}  // namespace moltenbox
